#include "transport/webserver.h"
#include "transport/logging.h"

#include "dispatch/messagedispatch.h"
#include "messages/messages.h"
#include "transport/connection.h"
#include "transport/originpolicy.h"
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

WebServer::WebServer(QObject* parent)
    : QTcpServer(parent)
    , pDispatch(new MessageDispatch)
{
    qRegisterMetaType<Channel>();
    setMaxPendingConnections(1024);
    m_pPolicy = std::make_shared<OriginPolicy>();
    m_iMaxConnections = connectionsForDescriptorLimit();
    bool bSet = false;
    const int iThreads = qEnvironmentVariableIntValue("LOCALSERVICE_CONNECTION_THREADS", &bSet);
    setConnectionThreads(bSet ? iThreads : defaultConnectionThreads());
    connect(pDispatch, &MessageDispatch::pageEvent, this, &WebServer::onPageEvent);
    m_iSweepTimerId = startTimer(m_iLivenessMs, Qt::CoarseTimer);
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
    m_mapWebSocketPages.clear();
    mapWaitingGet.clear();
    pDispatch->deleteLater();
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

int WebServer::maxUnfinishedRequests() const
{
    return qBound(1, m_iMaxConnections / 2, 64);
}

void WebServer::incomingConnection(qintptr socketDescriptor)
{
    // The oldest unfinished request makes room: a page's request comes
    // whole at once, so only a peer that holds its requests back loses.
    while (m_listUnfinished.size() >= maxUnfinishedRequests()) {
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
    Worker* pWorker = new Worker(m_pPolicy);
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
    connect(pWorker, &Worker::webSocketOpened, this, [this, pConnection] {
        if (!pConnection->isClosed())
            m_mapWebSocketPages.insert(pConnection->id(), pConnection);
    });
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
        if (channel != Channel::WebSocket) {
            m_mapHttpPageOrigin.insert(pConnection->id(), origin);
            m_mapUnpolledPages.insert(pConnection->id(), 0);
        }
        reply.send(messages::handshake(pConnection->id(), true));
        return;
    }
    if (channel == Channel::WebSocket && strCmd == QLatin1String("detectport")) {
        reply.send(messages::handshake(pConnection->id(), checkSessionRequest(request) == 0));
        return;
    }
    const QString strPage = request.value(QStringLiteral("uuid")).toString();
    if (!mayActFor(pConnection, channel, strPage, origin, strCmd == QLatin1String("window.createWnd"))) {
        qCDebug(lcTransport).noquote() << "refused" << strCmd << "for page" << strPage << "from" << pConnection->id();
        // Nothing happens; a request channel still ends now.
        if (channel != Channel::WebSocket)
            reply.send(QByteArray());
        return;
    }
    if (channel != Channel::WebSocket) {
        if (strCmd == QLatin1String("system.get")) {
            onHttpGet(strPage, reply);
            return;
        }
        if (strCmd == QLatin1String("system.disconnect")) {
            onHttpDisconnect(strPage, reply);
            return;
        }
    }
    pDispatch->dispatch(request, reply);
}

bool WebServer::mayActFor(const std::shared_ptr<Connection>& pConnection, Channel channel,
                          const QString& strPage, const QByteArray& origin, bool bNeedsPage) const
{
    if (channel == Channel::WebSocket) {
        // A WebSocket page is its connection: it acts for itself alone (or,
        // naming no page, on no window).
        if (strPage.isEmpty())
            return !bNeedsPage;
        return strPage == pConnection->id();
    }
    if (m_mapWebSocketPages.contains(strPage))
        return false;
    const auto it = m_mapHttpPageOrigin.constFind(strPage);
    if (it == m_mapHttpPageOrigin.constEnd())
        // A page the service did not make (or has dropped) may still poll
        // and ask window-less things, but owns no window.
        return !bNeedsPage;
    return *it == origin;
}

void WebServer::onConnectClose(const std::shared_ptr<Connection>& pConnection)
{
    const QString strId = pConnection->id();
    pConnection->close();
    if (m_mapWebSocketPages.value(strId) == pConnection) {
        // Events raised while the window goes still find the page, and end there.
        pDispatch->releaseWindows(strId);
        m_mapWebSocketPages.remove(strId);
    }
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
    if (strUUID.isEmpty()) {
        // An event of no page goes to every page.
        for (const auto& pConnection : qAsConst(m_mapWebSocketPages))
            pConnection->sendEvent(text);
        for (const QString& strPage : qAsConst(m_setHttpPages)) {
            queueEvent(strPage, text);
            finishWaitingGet(strPage, false);
        }
        return;
    }
    if (const auto pConnection = m_mapWebSocketPages.value(strUUID)) {
        pConnection->sendEvent(text);
        return;
    }
    // HTTP pages fetch events with their next poll; a waiting one is woken.
    queueEvent(strUUID, text);
    finishWaitingGet(strUUID, false);
}

void WebServer::queueEvent(const QString& strUUID, const QByteArray& text)
{
    QList<QByteArray>& events = listEvent[strUUID];
    events.append(text);
    while (events.size() > kMaxQueuedEvents)
        events.removeFirst();
}

void WebServer::answerWaitingGet(WaitingPoll& poll, const QByteArray& baAnswer)
{
    poll.reply.send(baAnswer);
    if (poll.iTimerId > 0) {
        killTimer(poll.iTimerId);
        poll.iTimerId = 0;
    }
}

void WebServer::setHttpIntervals(int iPollMs, int iLivenessMs)
{
    m_iPollMs = iPollMs;
    m_iLivenessMs = iLivenessMs;
    killTimer(m_iSweepTimerId);
    m_iSweepTimerId = startTimer(m_iLivenessMs, Qt::CoarseTimer);
}

void WebServer::onHttpGet(const QString& strPage, const Reply& reply)
{
    WaitingPoll poll{reply, startTimer(m_iPollMs, Qt::CoarseTimer)};
    m_setQuietQueues.remove(strPage);
    m_mapUnpolledPages.remove(strPage);

    bool bInvalid = false;
    const auto itTimer = mapPageTimer.find(strPage);
    if (itTimer != mapPageTimer.end()) {
        if (*itTimer == -5) {
            bInvalid = true;
            answerWaitingGet(poll, "invalid");
        } else if (*itTimer > 0) {
            killTimer(*itTimer);  // the page is alive
        }
        mapPageTimer.erase(itTimer);
    }
    // Markers of dropped pages fade with every poll of any page.
    for (auto it = mapPageTimer.begin(); it != mapPageTimer.end(); ++it) {
        if (*it == -1) {
            mapPageTimer.erase(it);
            break;
        }
        if (*it < 0)
            ++*it;
    }
    if (bInvalid)
        return;
    m_setHttpPages.insert(strPage);

    // One poll per page: an earlier one still waiting is answered now rather than never.
    if (auto itEarlier = mapWaitingGet.find(strPage); itEarlier != mapWaitingGet.end()) {
        answerWaitingGet(*itEarlier, "timeout");
        mapWaitingGet.erase(itEarlier);
    }

    const auto itEvents = listEvent.find(strPage);
    if (itEvents != listEvent.end() && !itEvents->isEmpty()) {
        answerWaitingGet(poll, itEvents->takeFirst());
        if (itEvents->isEmpty())
            listEvent.erase(itEvents);
        return;
    }
    mapWaitingGet.insert(strPage, poll);
}

void WebServer::finishWaitingGet(const QString& strUUID, bool startLiveness)
{
    const auto it = mapWaitingGet.find(strUUID);
    if (it == mapWaitingGet.end())
        return;
    // The liveness timer is started while the poll timer still holds its
    // id: a freed id is handed out again at once, and the new timer must
    // not be taken for the one being handled.
    if (startLiveness)
        mapPageTimer.insert(strUUID, startTimer(m_iLivenessMs, Qt::CoarseTimer));
    answerWaitingGet(*it, "timeout");
    mapWaitingGet.erase(it);
}

void WebServer::timerEvent(QTimerEvent* event)
{
    const int iTimerId = event->timerId();
    if (iTimerId == m_iSweepTimerId) {
        sweepQuietPages();
        Worker::expireImagePieces();
        return;
    }
    for (auto it = mapWaitingGet.begin(); it != mapWaitingGet.end(); ++it) {
        if (it->iTimerId == iTimerId) {
            finishWaitingGet(it.key(), true);
            return;
        }
    }
    for (auto it = mapPageTimer.begin(); it != mapPageTimer.end(); ++it) {
        if (*it != iTimerId)
            continue;
        qCDebug(lcTransport) << "timerEvent get timeout";
        const QString strPage = it.key();
        killTimer(iTimerId);
        *it = -5;
        m_setHttpPages.remove(strPage);
        m_mapHttpPageOrigin.remove(strPage);
        pDispatch->releaseWindows(strPage);
        listEvent.remove(strPage);
        return;
    }
}

void WebServer::sweepQuietPages()
{
    // Events for a page that never polls for them (a page that is gone, or
    // never was) do not stay for good.
    for (const QString& strPage : qAsConst(m_setQuietQueues)) {
        if (!mapWaitingGet.contains(strPage))
            listEvent.remove(strPage);
    }
    m_setQuietQueues.clear();
    for (auto it = listEvent.keyBegin(); it != listEvent.keyEnd(); ++it)
        m_setQuietQueues.insert(*it);
    // Handshakes of pages that never polled since the last sweep (a page
    // that polls is dropped by its liveness timer instead).
    for (auto it = m_mapUnpolledPages.begin(); it != m_mapUnpolledPages.end();) {
        if (++*it < 2) {
            ++it;
            continue;
        }
        pDispatch->releaseWindows(it.key());
        m_mapHttpPageOrigin.remove(it.key());
        it = m_mapUnpolledPages.erase(it);
    }
}

void WebServer::onHttpDisconnect(const QString& strPage, const Reply& reply)
{
    reply.send("disconnect");
    pDispatch->releaseWindows(strPage);
    m_setHttpPages.remove(strPage);
    m_mapHttpPageOrigin.remove(strPage);
    m_mapUnpolledPages.remove(strPage);
    if (auto it = mapWaitingGet.find(strPage); it != mapWaitingGet.end()) {
        answerWaitingGet(*it, "timeout");
        mapWaitingGet.erase(it);
    }
    listEvent.remove(strPage);
}
