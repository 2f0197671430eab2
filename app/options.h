#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the command line asks for. The service takes no options of its own
// besides --help and --version; Qt's own (-platform, -display, ...) pass
// through to QApplication.
struct CommandLine {
    enum Action { Run, Help, Version, Error };
    Action action = Run;
    QString strError;   // for Error: what was wrong, one line

    // argv without the program name.
    static CommandLine parse(const QStringList& listArgs);
    static QString helpText(const QString& strProgram);
    static QString versionText();
};

// Where the configuration is read from: LocalServiceConfig.json beside the
// executable when there is one, else $XDG_CONFIG_HOME/localservice/ (or
// ~/.config/localservice/ when XDG_CONFIG_HOME is unset, empty or relative).
// Returns the first that exists, or an empty string when none does (defaults).
QString findConfigFile(const QString& strAppDir, const QByteArray& baXdgConfigHome, const QString& strHome);

// Handles --help, --version and wrong arguments before Qt starts (so they
// answer without a display): prints and returns the exit code, 0 or 2; -1 when
// the service is to run.
int handleCommandLine(int argc, char* argv[]);

// findConfigFile for this process, from its executable's real folder (a
// symlink on PATH is resolved), XDG_CONFIG_HOME and the home folder. Needs the
// application object.
QString serviceConfigPath();
