#include "transport/webserver.h"
#include "transport/logging.h"

#include "dispatch/messagedispatch.h"
#include "messages/messages.h"
#include "transport/connection.h"
#include "transport/imagepieces.h"
#include "transport/originpolicy.h"
#include "transport/pageregistry.h"
#include "transport/sessioncheck.h"
#include "transport/worker.h"

#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <QTimerEvent>
#include <QUuid>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Every connection holds its socket, and with a thread of its own the wake-up
// descriptor of that thread's event loop too; the cap allows for the latter
// whichever way connections are placed. The rest of the process (engine, X11,
// files) keeps a reserve.
int connectionsForDescriptorLimit()
{
#ifdef Q_OS_WIN
    return 2048;
#else
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 2048;
    return int(qBound<rlim_t>(16, (limit.rlim_cur - qMin<rlim_t>(limit.rlim_cur / 2, 128)) / 3, 4096));
#endif
}

void closeDescriptor(qintptr socketDescriptor)
{
#ifdef Q_OS_WIN
    closesocket(SOCKET(socketDescriptor));
#else
    ::close(int(socketDescriptor));
#endif
}

} // namespace

WebServer::WebServer(MessageDispatch& dispatch, QObject* parent)
    : QTcpServer(parent)
    , m_dispatch(dispatch)
    , m_pPages(new PageRegistry(this))
    , m_pImagePieces(std::make_shared<ImagePieceStore>())
{
    qRegisterMetaType<Channel>();
    setMaxPendingConnections(1024);
    m_pPolicy = std::make_shared<OriginPolicy>();
    m_iMaxConnections = connectionsForDescriptorLimit();
    bool bSet = false;
    const int iThreads = qEnvironmentVariableIntValue("LOCALSERVICE_CONNECTION_THREADS", &bSet);
    setConnectionThreads(bSet ? iThreads : defaultConnectionThreads());
    connect(&m_dispatch, &MessageDispatch::pageEvent, m_pPages, &PageRegistry::deliver);
    connect(m_pPages, &PageRegistry::pageGone, &m_dispatch, &MessageDispatch::releaseWindows);
    // Image pieces that stopped growing go on a timer of their own, so they do
    // not wait for the next image request.
    m_iSweepTimerId = startTimer(ImagePieceStore::kTimeoutMs, Qt::CoarseTimer);
}

WebServer::~WebServer()
{
    close();
    for (auto it = m_mapConnections.begin(); it != m_mapConnections.end(); ++it) {
        it.value()->close();
        // Deleted on its own thread as that thread ends.
        it.key()->deleteLater();
    }
    // End the connection threads before their QThread objects go with us.
    const QList<QThread*> threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread* pThread : threads)
        pThread->quit();
    for (QThread* pThread : threads)
        pThread->wait();
    m_mapConnections.clear();
}

bool WebServer::start(int startPort, int endPort)
{
    // Only real TCP ports are candidates, whatever the configuration says.
    for (int iPort = qMax(startPort, 1); iPort < qMin(endPort, 65536); ++iPort) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(iPort), QIODevice::ReadWrite);
        if (probe.waitForConnected(100)) {
            probe.abort();
            continue;
        }
        // Nobody answered, yet the port may still be bound, or taken since.
        if (listen(QHostAddress::LocalHost, quint16(iPort))) {
            qCDebug(lcTransport).noquote() << QStringLiteral("listening on 127.0.0.1:%1").arg(iPort);
            return true;
        }
        qCDebug(lcTransport).noquote()
            << QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(iPort).arg(errorString());
    }
    qCDebug(lcTransport).noquote()
        << QStringLiteral("no port of %1 to %2 could be taken; the service serves nothing")
               .arg(startPort)
               .arg(endPort - 1);
    return false;
}

void WebServer::setOriginPolicy(const OriginPolicy& policy)
{
    m_pPolicy = std::make_shared<OriginPolicy>(policy);
}

void WebServer::setMaxConnections(int iMax)
{
    m_iMaxConnections = iMax;
}

void WebServer::setConnectionThreads(int iThreads)
{
    m_iSharedThreads = qBound(0, iThreads, kMaxSharedThreads);
}

int WebServer::defaultConnectionThreads()
{
    return qBound(2, QThread::idealThreadCount(), 4);
}

QThread* WebServer::threadForNewConnection()
{
    if (m_iSharedThreads > 0) {
        SharedThread* pLeast = nullptr;
        for (SharedThread& shared : m_listSharedThreads) {
            if (!pLeast || shared.iConnections < pLeast->iConnections)
                pLeast = &shared;
        }
        if (!pLeast || (pLeast->iConnections > 0 && m_listSharedThreads.size() < m_iSharedThreads)) {
            m_listSharedThreads.append(SharedThread{new QThread(this), 0});
            pLeast = &m_listSharedThreads.last();
            pLeast->pThread->start(QThread::InheritPriority);
        }
        ++pLeast->iConnections;
        return pLeast->pThread;
    }
    // A thread of its own; threads of ended connections are kept for the
    // next ones, since starting a thread costs more than serving a request.
    QThread* pThread = m_listIdleThreads.isEmpty() ? nullptr : m_listIdleThreads.takeLast();
    if (!pThread) {
        pThread = new QThread(this);
        pThread->start(QThread::InheritPriority);
    }
    return pThread;
}

void WebServer::incomingConnection(qintptr socketDescriptor)
{
    // At the cap the oldest unfinished request makes room: a page's request
    // comes whole at once, so only a peer that holds its requests back loses.
    if (m_mapConnections.size() - m_setEnding.size() >= m_iMaxConnections && !m_listUnfinished.isEmpty()) {
        Worker* pOldest = m_listUnfinished.takeFirst();
        m_setEnding.insert(pOldest);
        emit pOldest->abortConnection();
    }
    if (m_mapConnections.size() - m_setEnding.size() >= m_iMaxConnections) {
        // Over the cap: closed at once, so that the pages already connected
        // and the service itself keep the descriptors they need.
        closeDescriptor(socketDescriptor);
        return;
    }
    const QString strId = QUuid::createUuid().toString();
    Worker* pWorker = new Worker(m_pPolicy, m_pImagePieces);
    pWorker->moveToThread(threadForNewConnection());
    const auto pConnection = std::make_shared<Connection>(strId, pWorker);
    m_mapConnections.insert(pWorker, pConnection);

    // Everything is connected before the worker sees its socket: a quick
    // client's request would otherwise be signalled to nobody. Each signal
    // comes queued from the worker's thread and carries its connection along.
    connect(pWorker, &Worker::requestReceived, this,
            [this, pConnection, pPending = pWorker->pendingCount()](Channel channel, const QJsonObject& request,
                                                                  bool bParsed, const QByteArray& origin, qint64 iBytes) {
                onRequest(pConnection, channel, request, bParsed, origin);
                Worker::requestTaken(pPending, iBytes);
            });
    connect(pWorker, &Worker::webSocketOpened, this, [this, pConnection] { m_pPages->openWebSocketPage(pConnection); });
    connect(pWorker, &Worker::connectionClose, this, [this, pConnection] { onConnectClose(pConnection); });
    connect(pWorker, &Worker::requestRead, this, [this, pConnection, pWorker] {
        if (!pConnection->isClosed())
            m_listUnfinished.removeOne(pWorker);
    });
    m_listUnfinished.append(pWorker);

    emit pWorker->newConnection(socketDescriptor);
}

void WebServer::onRequest(const std::shared_ptr<Connection>& pConnection, Channel channel,
                          const QJsonObject& request, bool bParsed, const QByteArray& origin)
{
    // Made first: whatever becomes of the request, its connection hears of it.
    const Reply reply = pConnection->newReply();
    if (!bParsed)
        return;
    const QString strCmd = request.value(QStringLiteral("cmd")).toString();
    if (strCmd == QLatin1String("system.webconnect")) {
        // The page takes its connection id as its uuid; an HTTP page belongs
        // to the origin that made it.
        if (channel != Channel::WebSocket)
            m_pPages->openHttpPage(pConnection->id(), origin);
        reply.send(messages::handshake(pConnection->id(), true));
        return;
    }
    if (channel == Channel::WebSocket && strCmd == QLatin1String("detectport")) {
        reply.send(messages::handshake(pConnection->id(), checkSessionRequest(request) == 0));
        return;
    }
    const QString strPage = request.value(QStringLiteral("uuid")).toString();
    if (!m_pPages->mayActFor(*pConnection, channel, strPage, origin, strCmd == QLatin1String("window.createWnd"))) {
        qCDebug(lcTransport).noquote() << "refused" << strCmd << "for page" << strPage << "from" << pConnection->id();
        // Nothing happens; a request channel still ends now.
        if (channel != Channel::WebSocket)
            reply.send(QByteArray());
        return;
    }
    if (channel != Channel::WebSocket) {
        if (strCmd == QLatin1String("system.get")) {
            m_pPages->poll(strPage, reply);
            return;
        }
        if (strCmd == QLatin1String("system.disconnect")) {
            m_pPages->disconnect(strPage, reply);
            return;
        }
    }
    m_dispatch.dispatch(request, reply);
}

void WebServer::onConnectClose(const std::shared_ptr<Connection>& pConnection)
{
    pConnection->close();
    m_pPages->connectionClosed(pConnection);
    Worker* pWorker = m_mapConnections.key(pConnection);
    m_mapConnections.remove(pWorker);
    m_listUnfinished.removeOne(pWorker);
    m_setEnding.remove(pWorker);
    if (!pWorker)
        return;
    // It is deleted on its own thread, which then waits for the next
    // connection or ends; a shared thread goes on serving its others.
    QThread* pThread = pWorker->thread();
    pWorker->deleteLater();
    for (SharedThread& shared : m_listSharedThreads) {
        if (shared.pThread == pThread) {
            --shared.iConnections;
            return;
        }
    }
    if (m_listIdleThreads.size() < kMaxIdleThreads) {
        m_listIdleThreads.append(pThread);
    } else {
        connect(pThread, &QThread::finished, pThread, &QObject::deleteLater);
        pThread->quit();
    }
}

void WebServer::onPageEvent(QString strUUID, QByteArray text)
{
    m_pPages->deliver(strUUID, text);
}

void WebServer::setHttpIntervals(int iPollMs, int iLivenessMs)
{
    m_pPages->setIntervals(iPollMs, iLivenessMs);
}

void WebServer::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_iSweepTimerId)
        m_pImagePieces->expire();
}
