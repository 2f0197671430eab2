/*
 * Checks two things with Qt Test: how CommandLine::parse turns an argument list into an action
 * (Run, Help, Version or Error) plus error text, and in which order findConfigFile searches the
 * folder beside the executable, XDG_CONFIG_HOME and the home .config folder. The parse rows also
 * cover Qt's own options, which must pass through without being treated as this program's options.
 * handleCommandLine is checked from a raw argc/argv for the exit code each case gives. Each lookup
 * test builds its own temporary folders with touch, so the tests share no state and can run in any
 * order.
 */
#include "app/options.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestOptions : public QObject
{
    Q_OBJECT
private:
    // The lookup tests nest the config file two folders below a temporary root, so missing parents
    // are created first. A failed QVERIFY returns from this helper only, but it still marks the
    // calling test as failed. The tests never read the two-byte body; they only need the file to
    // exist.
    static void touch(const QString& strPath)
    {
        QVERIFY(QDir().mkpath(QFileInfo(strPath).path()));
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }

private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("action");
        // An empty list means no option was given, which is a plain Run.
        QTest::newRow("none") << QStringList() << int(CommandLine::Run);
        QTest::newRow("--help") << QStringList{"--help"} << int(CommandLine::Help);
        QTest::newRow("-h") << QStringList{"-h"} << int(CommandLine::Help);
        QTest::newRow("--version") << QStringList{"--version"} << int(CommandLine::Version);
        QTest::newRow("-v") << QStringList{"-v"} << int(CommandLine::Version);
        // Only the first recognised option decides the action, so --help after --version is never
        // reached.
        QTest::newRow("first wins") << QStringList{"--version", "--help"} << int(CommandLine::Version);
        QTest::newRow("unknown long") << QStringList{"--frobnicate"} << int(CommandLine::Error);
        QTest::newRow("unknown short") << QStringList{"-x"} << int(CommandLine::Error);
        // An unknown option is an Error even when a valid --help follows it.
        QTest::newRow("unknown before help") << QStringList{"--bad", "--help"} << int(CommandLine::Error);
        QTest::newRow("positional") << QStringList{"config.json"} << int(CommandLine::Error);
        QTest::newRow("lone dash") << QStringList{"-"} << int(CommandLine::Error);
        // --help takes no value, so the = form is not the help option and is rejected.
        QTest::newRow("help with value") << QStringList{"--help=1"} << int(CommandLine::Error);
        // Qt's own options are accepted and leave the action at Run, with one dash, with two
        // dashes, or with the value after =.
        QTest::newRow("qt platform") << QStringList{"-platform", "offscreen"} << int(CommandLine::Run);
        QTest::newRow("qt platform two dashes") << QStringList{"--platform", "xcb"} << int(CommandLine::Run);
        QTest::newRow("qt platform with =") << QStringList{"-platform=offscreen"} << int(CommandLine::Run);
        // -display consumes ":1" as its value, so the later --help is still seen and wins.
        QTest::newRow("qt display then help") << QStringList{"-display", ":1", "--help"} << int(CommandLine::Help);
        // -style takes the next argument as its value, so "--version" here is read as a style name
        // and the action stays Run.
        QTest::newRow("qt value not taken as option") << QStringList{"-style", "--version"} << int(CommandLine::Run);
        // A value-taking Qt option at the end of the list has nothing to consume, which is an
        // Error.
        QTest::newRow("qt option without value") << QStringList{"-platform"} << int(CommandLine::Error);
        QTest::newRow("qt flag") << QStringList{"-reverse"} << int(CommandLine::Run);
        QTest::newRow("qml debugger") << QStringList{"-qmljsdebugger=port:1234"} << int(CommandLine::Run);
    }
    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(int, action);
        const CommandLine line = CommandLine::parse(args);
        QCOMPARE(int(line.action), action);
        // Error text is present exactly when the action is Error, so each non-error row also
        // proves strError stays empty.
        QCOMPARE(line.strError.isEmpty(), action != int(CommandLine::Error));
    }

    void errorNamesTheArgument()
    {
        QVERIFY(CommandLine::parse({"--frobnicate"}).strError.contains("--frobnicate"));
    }

    void versionIsTheBuildsVersion()
    {
        // LOCALSERVICE_VERSION is pasted between the two literals, so the expected text is the
        // program name, a space, the version and a trailing newline.
        QCOMPARE(CommandLine::versionText(), QStringLiteral("localservice " LOCALSERVICE_VERSION "\n"));
    }

    void helpNamesOptionsAndConfig()
    {
        const QString text = CommandLine::helpText("localservice");
        QVERIFY(text.startsWith("Usage: localservice"));
        QVERIFY(text.contains("--help"));
        QVERIFY(text.contains("--version"));
        // Besides both options, the help must name the XDG_CONFIG_HOME location it searches.
        QVERIFY(text.contains("XDG_CONFIG_HOME"));
    }

    // The exit codes and streams the command line answers with, without Qt.
    void handleCommandLineExitCodes()
    {
        // Writable char arrays are needed because argv is char**, and string literals cannot bind
        // to a non-const char*.
        char prog[] = "localservice";
        char help[] = "--help";
        char version[] = "--version";
        char bad[] = "--bad";
        // Each argv ends with nullptr as main's argv does, and argc counts only the non-null
        // entries.
        char* helpArgv[] = {prog, help, nullptr};
        char* versionArgv[] = {prog, version, nullptr};
        char* badArgv[] = {prog, bad, nullptr};
        char* noArgv[] = {prog, nullptr};
        // Help and version exit with 0 and an unknown option with 2. No options gives -1, a value
        // distinct from every exit code here.
        QCOMPARE(handleCommandLine(2, helpArgv), 0);
        QCOMPARE(handleCommandLine(2, versionArgv), 0);
        QCOMPARE(handleCommandLine(2, badArgv), 2);
        QCOMPARE(handleCommandLine(1, noArgv), -1);
    }

    void besideTheExecutableComesFirst()
    {
        // With a file in both places, the one beside the executable is chosen. The home path
        // points to a folder that does not exist, so it cannot take part.
        QTemporaryDir app, xdg;
        touch(app.filePath("LocalServiceConfig.json"));
        touch(xdg.filePath("localservice/LocalServiceConfig.json"));
        // XDG_CONFIG_HOME is passed as bytes, as it would come from the environment, hence
        // QFile::encodeName.
        QCOMPARE(findConfigFile(app.path(), QFile::encodeName(xdg.path()), "/nonexistent"),
                 app.filePath("LocalServiceConfig.json"));
    }

    void xdgConfigHomeWhenNoneBeside()
    {
        QTemporaryDir app, xdg, home;
        touch(xdg.filePath("localservice/LocalServiceConfig.json"));
        touch(home.filePath(".config/localservice/LocalServiceConfig.json"));
        QCOMPARE(findConfigFile(app.path(), QFile::encodeName(xdg.path()), home.path()),
                 xdg.filePath("localservice/LocalServiceConfig.json"));
    }

    void homeConfigWhenXdgUnsetEmptyOrRelative_data()
    {
        QTest::addColumn<QByteArray>("xdg");
        // An XDG value that is unset or not absolute is passed over, and the home .config copy is
        // found instead.
        QTest::newRow("unset") << QByteArray();
        QTest::newRow("relative") << QByteArray("relative/config");
    }
    void homeConfigWhenXdgUnsetEmptyOrRelative()
    {
        QFETCH(QByteArray, xdg);
        QTemporaryDir app, home;
        touch(home.filePath(".config/localservice/LocalServiceConfig.json"));
        QCOMPARE(findConfigFile(app.path(), xdg, home.path()),
                 home.filePath(".config/localservice/LocalServiceConfig.json"));
    }

    void xdgSetButWithoutFileDoesNotFallBackToHome()
    {
        QTemporaryDir app, xdg, home;
        touch(home.filePath(".config/localservice/LocalServiceConfig.json"));
        // A set, absolute XDG_CONFIG_HOME decides on its own: with no file there, the home copy is
        // not used and the result is empty.
        QCOMPARE(findConfigFile(app.path(), QFile::encodeName(xdg.path()), home.path()), QString());
    }

    void noneGivesEmpty()
    {
        QTemporaryDir app, home;
        QCOMPARE(findConfigFile(app.path(), QByteArray(), home.path()), QString());
        // With no home path at all the result is still an empty QString.
        QCOMPARE(findConfigFile(app.path(), QByteArray(), QString()), QString());
    }

    void aFolderOfThatNameIsNotAConfig()
    {
        QTemporaryDir app, xdg;
        // A directory with the config file's name beside the executable is skipped, and the search
        // goes on to the XDG location.
        QVERIFY(QDir(app.path()).mkdir("LocalServiceConfig.json"));
        touch(xdg.filePath("localservice/LocalServiceConfig.json"));
        QCOMPARE(findConfigFile(app.path(), QFile::encodeName(xdg.path()), QString()),
                 xdg.filePath("localservice/LocalServiceConfig.json"));
    }
};

QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
