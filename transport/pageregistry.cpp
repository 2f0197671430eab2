#include "transport/pageregistry.h"
#include "transport/logging.h"

#include "transport/connection.h"

#include <QTimerEvent>

PageRegistry::PageRegistry(QObject* parent)
    : QObject(parent)
{
    m_iSweepTimer = startTimer(m_iLivenessMs, Qt::CoarseTimer);
}

void PageRegistry::setIntervals(int iPollMs, int iLivenessMs)
{
    m_iPollMs = iPollMs;
    m_iLivenessMs = iLivenessMs;
    killTimer(m_iSweepTimer);
    m_iSweepTimer = startTimer(m_iLivenessMs, Qt::CoarseTimer);
}

void PageRegistry::openWebSocketPage(const std::shared_ptr<Connection>& pConnection)
{
    if (!pConnection->isClosed())
        m_pages[pConnection->id()].webSocket = pConnection;
}

void PageRegistry::connectionClosed(const std::shared_ptr<Connection>& pConnection)
{
    const auto it = m_pages.find(pConnection->id());
    if (it == m_pages.end() || it->webSocket != pConnection)
        return;
    // Events raised while the windows go still find the page, and end there.
    emit pageGone(pConnection->id());
    m_pages[pConnection->id()].webSocket.reset();
    forgetIfEmpty(pConnection->id());
}

void PageRegistry::openHttpPage(const QString& strUUID, const QByteArray& origin)
{
    Page& page = m_pages[strUUID];
    page.bMade = true;
    page.origin = origin;
    page.iUnpolledSweeps = 0;
}

bool PageRegistry::mayActFor(const Connection& connection, Channel channel, const QString& strUUID,
                             const QByteArray& origin, bool bNeedsPage) const
{
    if (channel == Channel::WebSocket) {
        // A WebSocket page is its connection: it acts for itself alone (or,
        // naming no page, on no window).
        if (strUUID.isEmpty())
            return !bNeedsPage;
        return strUUID == connection.id();
    }
    const auto it = m_pages.constFind(strUUID);
    if (it != m_pages.constEnd() && it->webSocket)
        return false;
    if (it == m_pages.constEnd() || !it->bMade)
        // A page the service did not make (or has dropped) may still poll
        // and ask window-less things, but owns no window.
        return !bNeedsPage;
    return it->origin == origin;
}

void PageRegistry::poll(const QString& strUUID, const Reply& reply)
{
    const auto itDropped = m_dropped.find(strUUID);
    const bool bInvalid = itDropped != m_dropped.end() && *itDropped == 0;
    if (itDropped != m_dropped.end())
        m_dropped.erase(itDropped);
    for (auto it = m_dropped.begin(); it != m_dropped.end(); ++it) {
        if (*it == kDroppedPolls - 1) {
            m_dropped.erase(it);
            break;
        }
        ++*it;
    }
    if (bInvalid) {
        reply.send("invalid");
        return;
    }
    Page& page = m_pages[strUUID];
    page.bQuiet = false;
    page.iUnpolledSweeps = -1;
    stopTimer(page.iLivenessTimer);  // the page is alive
    page.bPolling = true;
    // One poll per page: an earlier one still waiting is answered now rather than never.
    if (page.iPollTimer) {
        stopTimer(page.iPollTimer);
        page.waitingPoll.send("timeout");
        page.waitingPoll = Reply();
    }
    if (!page.events.isEmpty()) {
        reply.send(page.events.takeFirst());
        return;
    }
    page.waitingPoll = reply;
    page.iPollTimer = startTimer(m_iPollMs, Qt::CoarseTimer);
    m_timers.insert(page.iPollTimer, strUUID);
}

void PageRegistry::disconnect(const QString& strUUID, const Reply& reply)
{
    reply.send("disconnect");
    emit pageGone(strUUID);
    const auto it = m_pages.find(strUUID);
    if (it == m_pages.end())
        return;
    if (it->iPollTimer) {
        stopTimer(it->iPollTimer);
        it->waitingPoll.send("timeout");
    }
    stopTimer(it->iLivenessTimer);
    const std::shared_ptr<Connection> webSocket = it->webSocket;
    *it = Page();
    it->webSocket = webSocket;
    forgetIfEmpty(strUUID);
}

void PageRegistry::deliver(const QString& strUUID, const QByteArray& text)
{
    if (strUUID.isEmpty()) {
        // An event of no page goes to every page.
        for (auto it = m_pages.begin(); it != m_pages.end(); ++it) {
            if (it->webSocket) {
                it->webSocket->sendEvent(text);
            } else if (it->bPolling) {
                queueEvent(*it, text);
                endPoll(it.key(), *it, false);
            }
        }
        return;
    }
    Page& page = m_pages[strUUID];
    if (page.webSocket) {
        page.webSocket->sendEvent(text);
        return;
    }
    // HTTP pages fetch events with their next poll; a waiting one is woken.
    queueEvent(page, text);
    endPoll(strUUID, page, false);
}

void PageRegistry::queueEvent(Page& page, const QByteArray& text)
{
    page.events.append(text);
    while (page.events.size() > kMaxQueuedEvents)
        page.events.removeFirst();
}

void PageRegistry::endPoll(const QString& strUUID, Page& page, bool bStartLiveness)
{
    if (!page.iPollTimer)
        return;
    stopTimer(page.iPollTimer);
    if (bStartLiveness) {
        page.iLivenessTimer = startTimer(m_iLivenessMs, Qt::CoarseTimer);
        m_timers.insert(page.iLivenessTimer, strUUID);
    }
    const Reply reply = page.waitingPoll;
    page.waitingPoll = Reply();
    reply.send("timeout");
}

void PageRegistry::drop(const QString& strUUID, Page& page)
{
    qCDebug(lcTransport) << "timerEvent get timeout";
    stopTimer(page.iLivenessTimer);
    page.bPolling = false;
    page.bMade = false;
    page.origin.clear();
    m_dropped.insert(strUUID, 0);
    emit pageGone(strUUID);
    // Also what its windows raised as they went.
    m_pages[strUUID].events.clear();
    forgetIfEmpty(strUUID);
}

void PageRegistry::timerEvent(QTimerEvent* event)
{
    const int iTimer = event->timerId();
    if (iTimer == m_iSweepTimer) {
        sweep();
        return;
    }
    const QString strUUID = m_timers.value(iTimer);
    const auto it = m_pages.find(strUUID);
    if (it == m_pages.end())
        return;
    if (it->iPollTimer == iTimer)
        endPoll(strUUID, *it, true);
    else if (it->iLivenessTimer == iTimer)
        drop(strUUID, *it);
}

void PageRegistry::sweep()
{
    QStringList gone;
    for (auto it = m_pages.begin(); it != m_pages.end(); ++it) {
        // Events for a page that never polls for them (a page that is gone,
        // or never was) do not stay for good.
        if (it->bQuiet && !it->iPollTimer)
            it->events.clear();
        it->bQuiet = !it->events.isEmpty();
        // Handshakes of pages that never polled since the last sweep (a page
        // that polls is dropped by its liveness timer instead).
        if (it->iUnpolledSweeps >= 0 && ++it->iUnpolledSweeps >= 2) {
            it->iUnpolledSweeps = -1;
            it->bMade = false;
            it->origin.clear();
            gone.append(it.key());
        }
    }
    for (const QString& strUUID : qAsConst(gone))
        emit pageGone(strUUID);
    for (auto it = m_pages.begin(); it != m_pages.end();)
        it = it->isEmpty() ? m_pages.erase(it) : std::next(it);
}

void PageRegistry::forgetIfEmpty(const QString& strUUID)
{
    const auto it = m_pages.find(strUUID);
    if (it != m_pages.end() && it->isEmpty())
        m_pages.erase(it);
}

void PageRegistry::stopTimer(int& iTimer)
{
    if (!iTimer)
        return;
    killTimer(iTimer);
    m_timers.remove(iTimer);
    iTimer = 0;
}
