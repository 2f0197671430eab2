#pragma once

#include <QAtomicInt>
#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QWaitCondition>

#include <memory>

class HttpRequestParser;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

// Serves one accepted TCP connection on a thread of its own: reads the HTTP
// request head, guards the Host, and either upgrades the connection to a
// WebSocket or handles the plain HTTP request.
class Worker : public QObject
{
    Q_OBJECT
public:
    explicit Worker(const QString& strUUID);
    ~Worker() override;

    // Limits of what one connection may make the service hold.
    static constexpr int kMaxHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxMessageBytes = 2 * 1024 * 1024;
    static constexpr int kHeadTimeoutMs = 30000;
    // An HTTP request whose answer never comes is ended with an empty body after
    // this long (60 s; shorter only in tests).
    static int answerTimeoutMs();
    static void setAnswerTimeoutMs(int iMs);
    static constexpr int kImagePackageTimeoutMs = 60000;

    // Main thread: hands the answer of the HTTP request to this worker's thread.
    // False when the worker no longer waits for it (it gave up or has answered).
    bool deliverResponse(const QByteArray& baAnswer);
    // Any thread: stop waiting for an answer (the service is shutting down).
    void abortWait();

    const QString szUUID;
    int iTimerId = 0;
    QAtomicInt iResponseReady {0};
    int iType = 0;
    QByteArray baResponse;

signals:
    void newConnection(qintptr socketDescriptor);
    void receiveWebsocketMessage(QByteArray msg, QString szUUID);
    void websocketConnect(QString szUUID);
    void receiveHttpImgTmpMessage(QString szUUID);
    void receiveHttpMessage(QString szUUID, QByteArray msg);
    void httpConnect(QString szUUID);
    void httpGet(QString szUUID, QByteArray msg);
    void receiveHttpImgDetectMessage(QString szUUID);
    void connectionClose(int iType, QString szUUID);
    // Emitted on the main thread, queued to this thread: texts leave in the
    // order the main thread produced them, and the main thread never waits
    // for a connection.
    void sendMessage(QByteArray msg);
    void httpDisconnect(QString szUUID, QByteArray msg);

public slots:
    void onHttpRequest();
    void onWebsocketConnect();
    void onNewMessage(QByteArray msg);
    void onNewConnection(qintptr socketDescriptor);
    void onClose();

private slots:
    void onReadyRead();
    void onSocketDisconnected();
    void onWebSocketAccepted();
    void onSendMessage(QByteArray msg);

private:
    void emitCommand(const QByteArray& baMessage);
    QByteArray waitForResponse();
    void handleImageRequest();
    void finishResponse(const char* szContentType, const QByteArray& baBody);
    void refuse(const QByteArray& baStatus, const QByteArray& baExtraHeaders = QByteArray());

    QTcpSocket* m_pSocket = nullptr;
    std::unique_ptr<HttpRequestParser> m_pParser;
    qint64 m_iPeeked = 0;           // bytes of the buffered head already parsed
    bool m_bHeadTaken = false;      // the head has left the socket's buffer (plain HTTP)
    bool m_bRequestDone = false;    // the one request of this connection has been read or refused
    bool m_bUpgraded = false;       // the socket belongs to the WebSocket machinery now
    bool m_bClosed = false;         // connectionClose has been emitted
    QWebSocketServer* m_pHandshaker = nullptr;
    QPointer<QWebSocket> m_pWebSocket;
    QTimer* m_pHeadTimer = nullptr;

    // Hand-over of an HTTP answer from the main thread: baResponse is written
    // before iResponseReady is raised (release) and read after it was seen (acquire).
    QMutex m_responseMutex;
    QWaitCondition m_responseArrived;
    bool m_bGaveUp = false;
    bool m_bAborted = false;
};
