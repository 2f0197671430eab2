/*
 * Decides what the command line asks for, before Qt starts, and where the configuration lives.
 * handleCommandLine turns argv into strings and hands them to CommandLine::parse. It prints help,
 * version or an error itself, so only a Run result lets main go on to build QApplication. parse
 * accepts help, version and the Qt options listed here, and steps over the Qt options so that Qt
 * can take them later. findConfigFile takes every path as a parameter, and serviceConfigPath feeds
 * it this process's real values once the application object exists.
 */
#include "app/options.h"
#include "app/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {
// Options QGuiApplication and QApplication take out of argv themselves; the
// first group is followed by a value ("-platform offscreen" or "-platform=offscreen").
const char* const s_qtOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                            "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                            "display", "geometry", "style", "stylesheet"};
// These take no value. A form such as '-reverse=1' matches neither list and is reported as an
// unknown option.
const char* const s_qtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// Qt accepts its options with one dash or two.
QString optionName(const QString& strArg)
{
    // '--platform=offscreen' gives 'platform=offscreen' here, then 'platform' after the cut at
    // '='. A single-dash '-platform' loses one character.
    QString strName = strArg.mid(strArg.startsWith(QLatin1String("--")) ? 2 : 1);
    const int iEq = strName.indexOf(QLatin1Char('='));
    return iEq < 0 ? strName : strName.left(iEq);
}

// The array size is a template parameter, so the loop covers exactly the listed names without a
// separate count.
template <size_t N>
bool contains(const char* const (&names)[N], const QString& strName)
{
    for (const char* szName : names)
        if (strName == QLatin1String(szName))
            return true;
    return false;
}
} // namespace

CommandLine CommandLine::parse(const QStringList& listArgs)
{
    CommandLine result;
    for (int i = 0; i < listArgs.size(); ++i) {
        const QString& strArg = listArgs.at(i);
        // Arguments are checked left to right, so '--help --bogus' prints help, while '--bogus
        // --help' reports the bogus option.
        if (strArg == QLatin1String("--help") || strArg == QLatin1String("-h")) {
            result.action = Help;
            return result;
        }
        if (strArg == QLatin1String("--version") || strArg == QLatin1String("-v")) {
            result.action = Version;
            return result;
        }
        // No positional arguments are taken, and a lone '-' is too short to name an option.
        if (!strArg.startsWith(QLatin1Char('-')) || strArg.size() < 2) {
            result.action = Error;
            result.strError = QStringLiteral("unexpected argument '%1'").arg(strArg);
            return result;
        }
        const QString strName = optionName(strArg);
        const bool bHasValue = strArg.contains(QLatin1Char('='));
        // qmljsdebugger is accepted only in its '=' form; written with a separate value, it falls
        // through to the unknown-option error.
        if ((strName == QLatin1String("qmljsdebugger") && bHasValue) || (contains(s_qtFlags, strName) && !bHasValue))
            continue;
        if (contains(s_qtOptionsWithValue, strName)) {
            if (bHasValue)
                continue;
            // The next argument is consumed whatever it looks like, so '-platform -h' takes '-h'
            // as the platform name rather than as a request for help.
            if (i + 1 < listArgs.size()) {
                ++i;
                continue;
            }
            // A value option as the last argument, such as '-display' alone, has nothing left to
            // consume.
            result.action = Error;
            result.strError = QStringLiteral("option '%1' needs a value").arg(strArg);
            return result;
        }
        result.action = Error;
        result.strError = QStringLiteral("unknown option '%1'").arg(strArg);
        return result;
    }
    // No arguments at all, or only accepted Qt options, leave the default Run action.
    return result;
}

QString CommandLine::helpText(const QString& strProgram)
{
    return QStringLiteral(
               "Usage: %1 [options]\n"
               "Local plug-in service for the web pages of network cameras: listens on\n"
               "127.0.0.1 for the pages' commands and lays video windows over them.\n"
               "\n"
               "Options:\n"
               "  -h, --help       show this help and exit\n"
               "  -v, --version    show the version and exit\n"
               "  Qt's own options (-platform NAME, -display DISPLAY, ...) are passed to Qt.\n"
               "\n"
               "Configuration: LocalServiceConfig.json beside the executable, or else\n"
               "$XDG_CONFIG_HOME/localservice/LocalServiceConfig.json\n"
               "(~/.config/localservice/LocalServiceConfig.json); without one, defaults.\n"
               "Debug output goes to standard error.\n")
        .arg(strProgram);
}

QString CommandLine::versionText()
{
    // LOCALSERVICE_VERSION must expand to a string literal, because it is joined to the
    // neighbouring literals at compile time.
    return QStringLiteral("localservice " LOCALSERVICE_VERSION "\n");
}

QString findConfigFile(const QString& strAppDir, const QByteArray& baXdgConfigHome, const QString& strHome)
{
    const QString strName = QStringLiteral("LocalServiceConfig.json");
    const QString strBeside = QDir(strAppDir).filePath(strName);
    // A file beside the executable takes precedence over any per-user file, even when
    // XDG_CONFIG_HOME is set.
    if (QFileInfo(strBeside).isFile())
        return strBeside;
    // Relative values of XDG_CONFIG_HOME are invalid and ignored, as the base directory rules say.
    QString strConfigHome = QFile::decodeName(baXdgConfigHome);
    // With XDG_CONFIG_HOME set to 'cfg' and the home folder '/home/u', the search goes to
    // '/home/u/.config/localservice/LocalServiceConfig.json'. With no home folder either, there is
    // no user location and the defaults apply.
    if (strConfigHome.isEmpty() || QDir::isRelativePath(strConfigHome)) {
        if (strHome.isEmpty())
            return QString();
        strConfigHome = QDir(strHome).filePath(QStringLiteral(".config"));
    }
    const QString strUser = QDir(strConfigHome).filePath(QStringLiteral("localservice/") + strName);
    // Only a regular file counts, so a directory of that name also gives an empty path.
    return QFileInfo(strUser).isFile() ? strUser : QString();
}

int handleCommandLine(int argc, char* argv[])
{
    QStringList listArgs;
    for (int i = 1; i < argc; ++i)
        listArgs.append(QString::fromLocal8Bit(argv[i]));
    // Messages show only the file name of argv[0], or 'localservice' when argv is empty.
    const QString strProgram = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "localservice")).fileName();
    const CommandLine line = CommandLine::parse(listArgs);
    switch (line.action) {
    case CommandLine::Help:
        std::fputs(CommandLine::helpText(strProgram).toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Version:
        std::fputs(CommandLine::versionText().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Error:
        // Usage errors exit with 2 and point the user to --help.
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", qPrintable(strProgram), qPrintable(line.strError),
                     qPrintable(strProgram));
        return 2;
    case CommandLine::Run:
        break;
    }
    // -1 is not an exit code; it tells main to go on and start the service.
    return -1;
}

QString serviceConfigPath()
{
    const QString strPath =
        findConfigFile(QCoreApplication::applicationDirPath(), qgetenv("XDG_CONFIG_HOME"), QDir::homePath());
    qCDebug(lcApp) << "configuration:" << (strPath.isEmpty() ? QStringLiteral("none, defaults") : strPath);
    return strPath;
}
