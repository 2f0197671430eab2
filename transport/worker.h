#pragma once

#include "transport/clientframeguard.h"
#include "transport/channel.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

class HttpRequestParser;
class ImagePieceStore;
class OriginPolicy;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

// Serves one accepted TCP connection on a connection thread: reads the HTTP
// request head, guards the Host, and either upgrades the connection to a
// WebSocket or handles the one plain HTTP (or image) request. It knows which
// of these it is; the main thread reaches it only through sendMessage.
class Worker : public QObject
{
    Q_OBJECT
public:
    Worker(std::shared_ptr<const OriginPolicy> pPolicy, std::shared_ptr<ImagePieceStore> pImagePieces);
    ~Worker() override;

    // Limits of what one connection may make the service hold.
    static constexpr int kMaxHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxMessageBytes = 2 * 1024 * 1024;
    static constexpr int kHeadTimeoutMs = 30000;
    // An HTTP request whose answer never comes is ended with an empty body after
    // this long (60 s; shorter only in tests).
    static int answerTimeoutMs();
    static void setAnswerTimeoutMs(int iMs);
    // Answers and events a peer has not read yet: at most this much per
    // connection; while all connections together hold more than the total,
    // a connection holding more than its share. A connection past either is
    // closed, and what it held freed: a page that does not read its answers
    // cannot make the service hold them for it.
    static constexpr qint64 kMaxOutgoingBytes = 8 * 1024 * 1024;
    static constexpr qint64 kMaxOutgoingTotalBytes = 64 * 1024 * 1024;
    static constexpr qint64 kOutgoingShareBytes = 1024 * 1024;
    static qint64 outgoingBytes();
    // Requests handed to the main thread and not yet taken by it: the same
    // bounds, so that a page sending faster than the service can handle
    // fills no queue without end. The main thread tells the count of each
    // request it has taken.
    static constexpr qint64 kMaxPendingRequestBytes = 8 * 1024 * 1024;
    static constexpr qint64 kMaxPendingRequestTotalBytes = 32 * 1024 * 1024;
    static constexpr qint64 kPendingRequestShareBytes = 1024 * 1024;
    static qint64 pendingRequestBytes();
    using PendingCount = std::shared_ptr<std::atomic<qint64>>;
    PendingCount pendingCount() const { return m_pPending; }
    static void requestTaken(const PendingCount& pCount, qint64 iBytes);
    // Request bodies being received, in all connections: while they hold
    // more than the total, a request whose body passes the share is refused
    // ("503 Service Unavailable"), so that many connections sending large
    // bodies at once cannot each hold the message bound.
    static constexpr qint64 kMaxReceivingTotalBytes = 32 * 1024 * 1024;
    static constexpr qint64 kReceivingShareBytes = 1024 * 1024;
    static qint64 receivingBytes();


signals:
    void newConnection(qintptr socketDescriptor);
    // A request of the page, parsed here so that the main thread never
    // holds its text, on the channel it came on, and the origin of the page
    // that sent it (empty for a local program). bParsed is false for a text
    // that is no JSON object; iBytes is what the text took, for
    // requestTaken.
    void requestReceived(Channel channel, QJsonObject request, bool bParsed, QByteArray origin, qint64 iBytes);
    // The WebSocket handshake is done; requests may follow.
    void webSocketOpened();
    // The connection's request has all come (or was refused, or the
    // connection became a WebSocket): it no longer waits for its head or body.
    void requestRead();
    void connectionClose();
    // Emitted on the main thread, queued to this thread: texts leave in the
    // order the main thread produced them, and the main thread never waits
    // for a connection. On HTTP the first text is the answer.
    void sendMessage(QByteArray msg);
    // Main thread: end the connection now.
    void abortConnection();

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

public slots:
    void onNewConnection(qintptr socketDescriptor);
    void onClose();

private slots:
    void onReadyRead();
    void onSocketDisconnected();
    void onWebSocketAccepted();
    void onSendMessage(QByteArray msg);

private:
    // Where the connection is: its one request arrives (head, then body) and
    // is handled until its answer (or a refusal) goes, or it has become a
    // WebSocket; Closed once connectionClose has been emitted.
    enum class State { Head, Body, Handling, Answered, WebSocket, Closed };
    // What a plain HTTP connection still takes in once its request is read.
    static constexpr qint64 kIgnoredReadBytes = 4096;

    void onHttpRequest();
    void onWebsocketConnect();
    void emitRequest(Channel channel, const QByteArray& baText);
    void handleImageRequest();
    void finishResponse(const char* szContentType, const QByteArray& baBody);
    void refuse(const QByteArray& baStatus, const QByteArray& baExtraHeaders = QByteArray());
    void answerPreflight();
    // Keeps the count of unread bytes in all connections up to date; false
    // when this connection holds more than it may, and has been closed.
    bool countOutgoing();
    // Moves on; leaving Head or Body tells that the request has been read.
    void setState(State state);
    // Parses a request and hands it to the main thread; false when it is
    // refused here (an oversized echoed member; more than the bounds allow
    // waiting, which closes the connection).
    bool handOver(Channel channel, const QByteArray& baText);
    // Keeps the count of request bytes being received up to date; false
    // when the connection was refused for holding too much of them.
    bool countReceiving();
    QByteArray corsHeaders() const;

    std::shared_ptr<const OriginPolicy> m_pPolicy;
    std::shared_ptr<ImagePieceStore> m_pImagePieces;
    Channel m_channel = Channel::None;  // known once the head has been read
    QByteArray m_baOrigin;                            // of the page, once the head has been judged
    QTcpSocket* m_pSocket = nullptr;
    std::unique_ptr<HttpRequestParser> m_pParser;
    qint64 m_iPeeked = 0;           // bytes of the buffered head already parsed
    State m_state = State::Head;
    QWebSocketServer* m_pHandshaker = nullptr;
    QPointer<QWebSocket> m_pWebSocket;
    // Frames are checked in the socket's buffer before the WebSocket reads
    // them; this many bytes at the buffer's front have been checked already.
    ClientFrameGuard m_frameGuard;
    qint64 m_iCheckedAhead = 0;
    qint64 m_iOutgoingCounted = 0;  // this connection's part of outgoingBytes()
    PendingCount m_pPending = std::make_shared<std::atomic<qint64>>(0);
    qint64 m_iReceivingCounted = 0;  // this connection's part of receivingBytes()
    QTimer* m_pHeadTimer = nullptr;
    QTimer* m_pAnswerTimer = nullptr;
};
