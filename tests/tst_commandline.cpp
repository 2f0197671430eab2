// The real binary's command line and where it finds its configuration: the
// folder of the executable first (also when started through a symlink, as
// /usr/bin/localservice is), then $XDG_CONFIG_HOME/localservice/.
#include "support/serviceprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Result of one run; the exit code stays -1 when the run timed out or crashed.
struct Run {
    int iExitCode = -1;
    QString strOut;
    QString strErr;
};

// Runs the folder's executable to its end, with no display and no platform
// chosen: --help and friends must not need one.
Run runToEnd(const ServiceFolder& folder, const QStringList& args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(env);
    // setUpProcess only sets program and arguments, so the environment set here stays.
    folder.setUpProcess(process, args);
    process.start();
    Run run;
    // After 30 seconds the process is killed and the empty Run, with exit code -1, is returned.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    // A crash reports -1 rather than whatever exitCode holds.
    run.iExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.strOut = processText(process.readAllStandardOutput());
    run.strErr = processText(process.readAllStandardError());
    return run;
}

void writeFile(const QString& strPath, const QByteArray& baText)
{
    // QVERIFY returns from this helper on failure, so the calling test carries on; the failure is
    // still recorded.
    QVERIFY(QDir().mkpath(QFileInfo(strPath).path()));
    QFile file(strPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(baText);
}

void setXdgConfigHome(ServiceProcess& service, const QString& strDir)
{
    // Changes the environment the ServiceProcess constructor set up; it must be called before
    // start().
    QProcessEnvironment env = service.process().processEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), strDir);
    service.process().setProcessEnvironment(env);
}
} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void versionAnswersAndExits()
    {
        ServiceFolder folder;
        const Run run = runToEnd(folder, {QStringLiteral("--version")});
        QCOMPARE(run.iExitCode, 0);
        // Standard output must be exactly the name, the version and a newline; processText has
        // already turned a CRLF into LF.
        QCOMPARE(run.strOut, QStringLiteral("localservice " LOCALSERVICE_VERSION "\n"));
    }

    void helpAnswersAndExits()
    {
        ServiceFolder folder;
        const Run run = runToEnd(folder, {QStringLiteral("--help")});
        QCOMPARE(run.iExitCode, 0);
        QVERIFY2(run.strOut.startsWith(QLatin1String("Usage: localservice")), qPrintable(run.strOut));
        // Help goes to standard output only.
        QVERIFY(run.strErr.isEmpty());
    }

    void unknownOptionIsAnError()
    {
        ServiceFolder folder;
        const Run run = runToEnd(folder, {QStringLiteral("--no-such-option")});
        // Exit code 2 marks a usage error, and standard error must name the rejected option.
        QCOMPARE(run.iExitCode, 2);
        QVERIFY(run.strOut.isEmpty());
        QVERIFY2(run.strErr.contains(QLatin1String("--no-such-option")), qPrintable(run.strErr));
    }

    void readsTheConfigUnderXdgConfigHome()
    {
        ServiceFolder folder;
        // Without the folder's own file, the service must fall back to the XDG one.
        folder.removeConfig();
        QTemporaryDir xdg;
        const int start = ServiceFolder::findFreePortRange(3);
        const QString strConfig = xdg.filePath(QStringLiteral("localservice/LocalServiceConfig.json"));
        // The written range runs from start to start plus 3, for example 31000 to 31003, and the
        // service must listen on its first port.
        writeFile(strConfig, QJsonDocument(QJsonObject{{"ServicePortStart", start},
                                                       {"ServicePortEnd", start + 3},
                                                       {"SingleInstance", QUuid::createUuid().toString()}})
                                 .toJson());
        ServiceProcess service(folder);
        setXdgConfigHome(service, xdg.path());
        QVERIFY2(service.start(), qPrintable(service.failure()));
        QCOMPARE(service.port(), start);
        // The output must name the XDG file's full path.
        QVERIFY2(service.output().contains(strConfig), qPrintable(service.output()));
    }

    void configBesideTheExecutableComesFirst()
    {
        ServiceFolder folder;
        // freshConfig writes the folder's file with its own free range and the XDG file gets
        // another, so only the folder's start may be seen.
        const int start = folder.freshConfig().value(QStringLiteral("ServicePortStart")).toInt();
        QTemporaryDir xdg;
        const int other = ServiceFolder::findFreePortRange(3);
        writeFile(xdg.filePath(QStringLiteral("localservice/LocalServiceConfig.json")),
                  QJsonDocument(QJsonObject{{"ServicePortStart", other}, {"ServicePortEnd", other + 3}}).toJson());
        ServiceProcess service(folder);
        setXdgConfigHome(service, xdg.path());
        QVERIFY2(service.start(), qPrintable(service.failure()));
        QCOMPARE(service.port(), start);
    }

    // Started through a symlink elsewhere, as from /usr/bin: the configuration
    // (and the libraries) are found beside the real executable.
    void throughASymlinkTheRealFolderCounts()
    {
        if (ServiceFolder::testsWindowsBuild())
            QSKIP("symbolic links to the executable are a Linux installation's");
        ServiceFolder folder;
        const int start = folder.freshConfig().value(QStringLiteral("ServicePortStart")).toInt();
        QTemporaryDir linkDir;
        const QString strLink = linkDir.filePath(QStringLiteral("localservice"));
        // The link points at the copied executable in the folder.
        QVERIFY(QFile::link(QDir(folder.path()).filePath(QStringLiteral("localservice")), strLink));
        ServiceProcess service(folder);
        // Program and working directory both move to the link's folder, so only resolving the link
        // can lead the service to the folder's configuration.
        service.process().setProgram(strLink);
        service.process().setWorkingDirectory(linkDir.path());
        QVERIFY2(service.start(), qPrintable(service.failure()));
        // Listening on the folder's start shows that the folder's configuration was read.
        QCOMPARE(service.port(), start);
    }
};

// A guiless main: the test itself needs no display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
