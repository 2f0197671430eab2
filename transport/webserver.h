#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>

class MessageDispatch;
class QThread;
class Worker;

// The service's only listener: picks the first free port of its range on the
// loopback interface, gives every connection a Worker on a thread of its own,
// and routes answers and events back to the connection of their page.
class WebServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit WebServer(QObject* parent = nullptr);
    ~WebServer() override;

    // Long-poll timing of HTTP pages: a waiting "system.get" is answered
    // "timeout" after the poll interval; a page that does not poll again
    // within the liveness interval is dropped.
    static constexpr int kPollMs = 15000;
    static constexpr int kLivenessMs = 60000;
    // Events kept for one page at most; the oldest go first.
    static constexpr int kMaxQueuedEvents = 1024;
    // Threads of ended connections kept ready for new ones.
    static constexpr int kMaxIdleThreads = 16;

    void start(int startPort, int endPort);
    void replyWebConnect(QString szUUID);
    void finishWaitingGet(const QString& strUUID, bool startLiveness);
    // Shorter intervals for tests; the service always runs with the defaults.
    void setHttpIntervals(int iPollMs, int iLivenessMs);

    MessageDispatch* dispatcher() const { return pDispatch; }

public slots:
    void onWebsocketMessage(QByteArray strMessage, QString szUUID);
    void onHttpConnect(QString szUUID);
    void onHttpDisconnect(QString szUUID, QByteArray strMessage);
    void onHttpGet(QString szUUID, QByteArray strMessage);
    void onHTTPMessage(QString szUUID, QByteArray strMessage);
    void onConnectClose(int iType, QString strUUID);
    void onHTTPImgMutiPackageMessage(QString strUUID);
    void onHTTPImgMessageDetect(QString strUUID);
    void onMessageResponse(QString strUUID, QString message);

protected:
    void incomingConnection(qintptr socketDescriptor) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void sendText(Worker* pWorker, const QString& strText);
    void forgetWorker(Worker* pWorker);

    void queueEvent(const QString& strUUID, const QString& strEvent);
    void answerWaitingGet(Worker* pWorker, const QByteArray& baAnswer);

    QMap<QString, Worker*> mapWorker;
    QMap<QString, Worker*> mapWaitingGet;
    QMap<QString, int> mapPageTimer;
    // Event texts not yet fetched by a "system.get", oldest first, per page uuid.
    QMap<QString, QList<QString>> listEvent;
    MessageDispatch* pDispatch;
    int m_iPollMs = kPollMs;
    int m_iLivenessMs = kLivenessMs;
    // Every live connection by its id, so whatever registry entry a closing
    // Worker left behind can be found and removed.
    QMap<QString, Worker*> m_mapConnections;
    QList<QThread*> m_listIdleThreads;
};
