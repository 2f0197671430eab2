#pragma once

#include "dispatch/reply.h"
#include "transport/channel.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QTcpServer>

#include <memory>

class Connection;
class OriginPolicy;
class ImagePieceStore;
class PageRegistry;
class MessageDispatch;
class QJsonObject;
class QThread;
class Worker;

// The service's only listener: takes the first free port of its range on the
// loopback interface and gives every connection a Worker on one of a few
// shared threads (or, when asked to, on a thread of its own). A request's
// answer goes back through the connection it came on; a page
// event goes to its page: its WebSocket, or its queue and waiting poll.
class WebServer : public QTcpServer
{
    Q_OBJECT
public:
    // Requests go to dispatch, which must outlive the server; its page
    // events come back to the pages.
    explicit WebServer(MessageDispatch& dispatch, QObject* parent = nullptr);
    ~WebServer() override;

    // Threads of ended connections kept ready for new ones.
    static constexpr int kMaxIdleThreads = 16;
    static constexpr int kMaxSharedThreads = 64;

    // Listens on the first port of [startPort, endPort) where no other listener
    // answers and listening succeeds; false (and said on the debug output) when
    // no port of the range could be taken.
    bool start(int startPort, int endPort);
    // Shorter long-poll intervals for tests (see PageRegistry); the service
    // always runs with the defaults.
    void setHttpIntervals(int iPollMs, int iLivenessMs);
    // Which web origins may use the service; by default the local ones.
    void setOriginPolicy(const OriginPolicy& policy);
    // Connections held at once; one more is closed at once, so that the
    // service never runs out of descriptors, unless a connection whose
    // request has not all come yet can make room: the oldest of those is
    // ended, so a program that opens connections and never finishes a
    // request keeps no page out, and connections that are pages are never
    // ended for it. By default from the process's limit.
    void setMaxConnections(int iMax);
    // N > 0: N threads shared by all connections, each new one going to the
    // thread that serves the fewest. 0: a thread of its own for every
    // connection, kept as the baseline the shared threads are measured
    // against. For connections accepted from then on. By default
    // LOCALSERVICE_CONNECTION_THREADS, or else defaultConnectionThreads().
    void setConnectionThreads(int iThreads);
    // As many as the machine runs at once, two to four: an idle page then
    // costs a socket, not a thread, and a few threads keep a slow request
    // from holding up every other connection.
    static int defaultConnectionThreads();


public slots:
    // A page event: for the page strUUID, or for every page when it is empty.
    void onPageEvent(QString strUUID, QByteArray text);

protected:
    void incomingConnection(qintptr socketDescriptor) override;
    void timerEvent(QTimerEvent* event) override;

private:

    void onRequest(const std::shared_ptr<Connection>& pConnection, Channel channel, const QJsonObject& request,
                   bool bParsed, const QByteArray& origin);
    void onConnectClose(const std::shared_ptr<Connection>& pConnection);
    QThread* threadForNewConnection();

    MessageDispatch& m_dispatch;
    // Every live connection, by its Worker.
    QHash<Worker*, std::shared_ptr<Connection>> m_mapConnections;
    PageRegistry* m_pPages;
    // Shared by the connections' workers, on their threads.
    std::shared_ptr<ImagePieceStore> m_pImagePieces;
    int m_iSweepTimerId = 0;
    QList<QThread*> m_listIdleThreads;
    // Shared threads with the number of live connections on each; they run
    // until the server goes, whatever becomes of their connections.
    struct SharedThread {
        QThread* pThread = nullptr;
        int iConnections = 0;
    };
    QList<SharedThread> m_listSharedThreads;
    int m_iSharedThreads = 0;
    std::shared_ptr<const OriginPolicy> m_pPolicy;
    int m_iMaxConnections = 0;
    // Connections whose request has not all come, oldest first.
    QList<Worker*> m_listUnfinished;
    // Ended for a newer one, and not yet gone: they no longer count against the cap.
    QSet<Worker*> m_setEnding;
};
