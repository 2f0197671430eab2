#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// What a process wrote, as lines ending in LF: a Windows build ends them in
// CRLF, and the carriage returns go chunk by chunk, whatever split a pair.
QString processText(const QByteArray& bytes);

// A relocated copy of the service folder (executable, its two libraries and a
// configuration file) in a temporary directory, as an installation would be.
class ServiceFolder
{
public:
    // useFakeEngine puts the recording fake libraries in place of the reference ones.
    explicit ServiceFolder(bool useFakeEngine = false);

    QString path() const { return m_dir.path(); }
    // File name of the executable in the folder (with .exe for a Windows build).
    QString executable() const { return m_strExecutable; }
    // The program the executable runs under (Wine), or empty; see serviceprocess.cpp.
    static QString launcher();
    // The tests drive the Windows build: some Linux-only cases do not apply.
    static bool testsWindowsBuild();
    // Sets process to run the folder's executable with args, through the launcher if any.
    void setUpProcess(QProcess& process, const QStringList& args = QStringList()) const;
    void writeConfig(const QByteArray& baJson);
    void removeConfig();
    // Config with a unique single-instance key and a free port range of `count` ports.
    QJsonObject freshConfig(int count = 3);
    // Scripted answers of the fake engine, and the file it logs calls to.
    void writeFakeScript(const QJsonObject& script);
    QString fakeLogPath() const { return m_dir.filePath(QStringLiteral("fake_calls.jsonl")); }
    QList<QJsonObject> fakeLog() const;

    static int findFreePortRange(int count);
    static bool portIsFree(int port);

private:
    QTemporaryDir m_dir;
    QString m_strExecutable;
};

// One running service process in a folder.
class ServiceProcess
{
public:
    explicit ServiceProcess(const ServiceFolder& folder);
    ~ServiceProcess();

    // Starts the service and waits until it reports the end of its start-up.
    // False when it exited first or took too long.
    bool start(int timeoutMs = 15000);
    int port() const { return m_iPort; }          // 0 when it listens nowhere
    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }
    QString output();                              // its debug output so far
    QString failure();                             // why start() failed, for test messages
    bool waitForExit(int timeoutMs = 10000);
    void sendSignal(int sig);
    int threadCount() const;                       // threads of the live process

private:
    bool startOnce(int timeoutMs);

    QProcess m_process;
    QString m_strOutput;
    int m_iPort = 0;
};
