/*
 * Builds a disposable copy of the service installation and runs it as a child process for
 * black-box tests. ServiceFolder copies the executable and its two libraries, real or fake, into a
 * temporary directory, where it also writes configuration and fake-engine script files.
 * ServiceProcess then runs that copy, directly or through a launcher, with an environment cut off
 * from the user's settings. Start-up success and the listening port are both read from the
 * process's own output.
 */
#include "support/serviceprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <QUuid>

#include <csignal>

namespace {

// The runner setting: which build the black-box tests drive, and through
// what. LOCALSERVICE_TEST_BIN_DIR and LOCALSERVICE_TEST_FAKE_DIR name the
// folders of another build (the Windows one), LOCALSERVICE_TEST_LAUNCHER the
// program that runs its executable (Wine); unset, this build's own.
QString setting(const char* name, const char* fallback)
{
    // An empty variable counts as unset, so the built-in folder applies.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

// The build is recognised by the executable's name in the folder, not by the host system.
bool windowsBuild(const QDir& bin) { return bin.exists(QStringLiteral("localservice.exe")); }

} // namespace

QString processText(const QByteArray& bytes)
{
    return QString::fromLocal8Bit(bytes).remove(QLatin1Char('\r'));
}

QString ServiceFolder::launcher()
{
    return qEnvironmentVariable("LOCALSERVICE_TEST_LAUNCHER");
}

bool ServiceFolder::testsWindowsBuild()
{
    return windowsBuild(QDir(setting("LOCALSERVICE_TEST_BIN_DIR", LOCALSERVICE_BIN_DIR)));
}

void ServiceFolder::setUpProcess(QProcess& process, const QStringList& args) const
{
    const QString strExecutable = QDir(path()).filePath(m_strExecutable);
    const QString strLauncher = launcher();
    // With a launcher, the executable becomes its first argument, ahead of args.
    if (strLauncher.isEmpty()) {
        process.setProgram(strExecutable);
        process.setArguments(args);
    } else {
        process.setProgram(strLauncher);
        process.setArguments(QStringList{strExecutable} + args);
    }
}

ServiceFolder::ServiceFolder(bool useFakeEngine)
{
    const QDir bin(setting("LOCALSERVICE_TEST_BIN_DIR", LOCALSERVICE_BIN_DIR));
    const QDir fake(setting("LOCALSERVICE_TEST_FAKE_DIR", FAKE_ENGINE_DIR));
    const bool windows = windowsBuild(bin);
    m_strExecutable = windows ? QStringLiteral("localservice.exe") : QStringLiteral("localservice");
    const QStringList libraries = windows ? QStringList{QStringLiteral("video_control.dll"), QStringLiteral("slf.dll")}
                                          : QStringList{QStringLiteral("libvideo_control.so"), QStringLiteral("libslf.so")};
    QFile::copy(bin.filePath(m_strExecutable), m_dir.filePath(m_strExecutable));
    // The libraries come from the fake folder when useFakeEngine is set; the executable always
    // comes from the build folder.
    for (const QString& name : libraries)
        QFile::copy((useFakeEngine ? fake : bin).filePath(name), m_dir.filePath(name));
    if (windows) {
        // Qt's plugins beside the executable, where Windows Qt looks first:
        // Wine passes no QT_ variable, so QT_PLUGIN_PATH cannot name them.
        // The Qt and MinGW DLLs themselves come through WINEPATH.
        for (const QString& folder : {QStringLiteral("platforms"), QStringLiteral("styles")}) {
            QDir(m_dir.path()).mkpath(folder);
            const QDir from(bin.filePath(folder));
            for (const QString& name : from.entryList(QDir::Files))
                QFile::copy(from.filePath(name), QDir(m_dir.path()).filePath(folder + QLatin1Char('/') + name));
        }
    }
    QFile::setPermissions(m_dir.filePath(m_strExecutable), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void ServiceFolder::writeConfig(const QByteArray& baJson)
{
    QFile file(m_dir.filePath(QStringLiteral("LocalServiceConfig.json")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(baJson);
}

void ServiceFolder::removeConfig()
{
    QFile::remove(m_dir.filePath(QStringLiteral("LocalServiceConfig.json")));
}

QJsonObject ServiceFolder::freshConfig(int count)
{
    const int start = findFreePortRange(count);
    // The end is start plus count: with count 3 and start 31000 the file holds 31000 and 31003. A
    // fresh UUID per call gives each folder its own SingleInstance value.
    QJsonObject config{{QStringLiteral("ServicePortStart"), start},
                       {QStringLiteral("ServicePortEnd"), start + count},
                       {QStringLiteral("SingleInstance"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    writeConfig(QJsonDocument(config).toJson());
    return config;
}

void ServiceFolder::writeFakeScript(const QJsonObject& script)
{
    const QString path = m_dir.filePath(QStringLiteral("fake_script.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(script).toJson());
}

QList<QJsonObject> ServiceFolder::fakeLog() const
{
    QList<QJsonObject> calls;
    QFile file(fakeLogPath());
    // A missing log, as before the fake engine has written anything, gives an empty list.
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        // Blank lines are skipped; a line that is not a JSON object still adds an empty object.
        if (!line.isEmpty())
            calls.append(QJsonDocument::fromJson(line).object());
    }
    return calls;
}

bool ServiceFolder::portIsFree(int port)
{
    QTcpServer probe;
    // The probe server closes when it goes out of scope, so a free port is released again at once;
    // another program may still take it before the service starts.
    return probe.listen(QHostAddress::LocalHost, quint16(port));
}

int ServiceFolder::findFreePortRange(int count)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Starts fall in 20000 to 59999, and the range may run count ports past that.
        const int start = 20000 + int(QRandomGenerator::global()->bounded(40000));
        bool free = true;
        for (int p = start; p < start + count && free; ++p)
            free = portIsFree(p);
        if (free)
            return start;
    }
    // After 200 draws without a free range the caller gets 0, which freshConfig writes as the
    // start.
    return 0;
}

ServiceProcess::ServiceProcess(const ServiceFolder& folder)
{
    folder.setUpProcess(m_process);
    m_process.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Windows windows are real ones, on the display the launcher brings.
    if (!ServiceFolder::testsWindowsBuild())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("FAKE_VC_SCRIPT"), QDir(folder.path()).filePath(QStringLiteral("fake_script.json")));
    env.insert(QStringLiteral("FAKE_VC_LOG"), folder.fakeLogPath());
    // Debug lines must reach us even where Qt would send them elsewhere.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    // With LD_LIBRARY_PATH removed, the dynamic linker cannot pick up libraries from folders named
    // in the runner's environment.
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    // Without a configuration in the folder the service reads the user's; keep
    // tests from picking up the one of whoever runs them.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(folder.path()).filePath(QStringLiteral("xdg-config")));
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

ServiceProcess::~ServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        // A process still running at destruction is killed, not asked to stop, and given five
        // seconds to be reaped.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool ServiceProcess::start(int timeoutMs)
{
    if (startOnce(timeoutMs))
        return true;
    // Wine has been seen to end a program before any of its code ran (exit
    // code 1, not a line written), rarely and not reproducibly. A second start
    // tells that from a service that cannot start: that one fails again, or
    // said why the first time.
    if (ServiceFolder::launcher().isEmpty() || m_process.state() != QProcess::NotRunning || !output().isEmpty())
        return false;
    qWarning("the launcher ended the service at once (exit code %d, nothing written); starting it once more",
             m_process.exitCode());
    return startOnce(timeoutMs);
}

bool ServiceProcess::startOnce(int timeoutMs)
{
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    QElapsedTimer timer;
    timer.start();
    // Polls in steps of up to 50 ms; the timer starts after launch, so together with
    // waitForStarted the wait can approach twice timeoutMs.
    while (timer.elapsed() < timeoutMs) {
        const QString text = output();
        // The first listening line in the whole output gives the port; without one the port stays
        // 0, although start-up counts as done.
        if (text.contains(QLatin1String("server start end"))) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).match(text);
            m_iPort = match.hasMatch() ? match.captured(1).toInt() : 0;
            return true;
        }
        // Checked after the output, so a service that printed the end line and then exited still
        // counts as started.
        if (m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(50);
    }
    return false;
}

QString ServiceProcess::output()
{
    // Output accumulates across calls; reading drains the QProcess buffers, so every caller must
    // go through this method to see all of it.
    m_strOutput += processText(m_process.readAllStandardError());
    m_strOutput += processText(m_process.readAllStandardOutput());
    return m_strOutput;
}

QString ServiceProcess::failure()
{
    return QStringLiteral("state %1, error %2 (%3), exit code %4, output:\n%5")
        .arg(int(m_process.state()))
        .arg(int(m_process.error()))
        .arg(m_process.errorString())
        .arg(m_process.exitCode())
        .arg(output());
}

bool ServiceProcess::waitForExit(int timeoutMs)
{
    // An already finished process returns true without waiting; the final output() call collects
    // whatever it wrote last.
    const bool bExited = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    output();
    return bExited;
}

// The pid is that of the started program, which is the launcher when one is set.
void ServiceProcess::sendSignal(int sig)
{
    ::kill(pid_t(m_process.processId()), sig);
}

int ServiceProcess::threadCount() const
{
    // Counts the entries of /proc/<pid>/task, one per thread on Linux; where that folder cannot be
    // read, the count is 0.
    return int(QDir(QStringLiteral("/proc/%1/task").arg(m_process.processId()))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}
