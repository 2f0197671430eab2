#pragma once

#include "dispatch/reply.h"
#include "transport/channel.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

class Connection;

// The pages the service serves, by uuid. A WebSocket page is its connection,
// from its handshake to its end; its events go straight to it. An HTTP or
// image page is made by a handshake, belongs to the origin that made it, and
// fetches its events with long polls ("system.get"): a waiting poll is
// answered "timeout" after the poll interval, or at once when an event comes
// (the next poll fetches it); a page that does not poll again within the
// liveness interval is dropped, and its next poll is answered "invalid" (so
// that it makes itself anew) when no other page polled in between.
//
// Main thread only.
class PageRegistry : public QObject
{
    Q_OBJECT
public:
    static constexpr int kPollMs = 15000;
    static constexpr int kLivenessMs = 60000;
    // Events kept for one page at most; the oldest go first.
    static constexpr int kMaxQueuedEvents = 1024;
    // Polls of other pages a dropped page is remembered for.
    static constexpr int kDroppedPolls = 5;

    explicit PageRegistry(QObject* parent = nullptr);

    // Shorter intervals for tests; the service always runs with the defaults.
    void setIntervals(int iPollMs, int iLivenessMs);

    void openWebSocketPage(const std::shared_ptr<Connection>& pConnection);
    // A connection ended: a WebSocket page goes with it.
    void connectionClosed(const std::shared_ptr<Connection>& pConnection);
    void openHttpPage(const QString& strUUID, const QByteArray& origin);
    // Whether a request that came on this connection and channel, from this
    // origin, may act for the page strUUID (bNeedsPage: a window command).
    bool mayActFor(const Connection& connection, Channel channel, const QString& strUUID, const QByteArray& origin,
                   bool bNeedsPage) const;
    void poll(const QString& strUUID, const Reply& reply);
    void disconnect(const QString& strUUID, const Reply& reply);
    // A page event, for strUUID or, when it is empty, for every page.
    void deliver(const QString& strUUID, const QByteArray& text);

signals:
    // The page is gone (its connection ended, it disconnected, or it stopped
    // polling): its windows go too.
    void pageGone(const QString& strUUID);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct Page {
        std::shared_ptr<Connection> webSocket;  // a WebSocket page's connection
        QByteArray origin;                      // an HTTP page's, from its handshake
        bool bMade = false;                     // by an HTTP or image handshake
        int iUnpolledSweeps = -1;               // made and not polled yet: sweeps seen since
        bool bPolling = false;                  // has polled, is not dropped
        Reply waitingPoll;                      // the poll that waits, when iPollTimer is set
        int iPollTimer = 0;
        int iLivenessTimer = 0;                 // runs between a poll's end and the next poll
        QList<QByteArray> events;               // not fetched yet
        bool bQuiet = false;                    // events not fetched since the last sweep
        bool isEmpty() const
        {
            return !webSocket && !bMade && !bPolling && !iPollTimer && !iLivenessTimer && events.isEmpty();
        }
    };

    void queueEvent(Page& page, const QByteArray& text);
    // Answers the waiting poll "timeout"; the liveness timer starts when asked.
    void endPoll(const QString& strUUID, Page& page, bool bStartLiveness);
    void drop(const QString& strUUID, Page& page);
    void sweep();
    void forgetIfEmpty(const QString& strUUID);
    void stopTimer(int& iTimer);

    QHash<QString, Page> m_pages;
    // Timers to the page they run for.
    QHash<int, QString> m_timers;
    // Dropped pages, with the polls of other pages since (up to
    // kDroppedPolls - 1): only a page that polls before any other is told
    // "invalid"; each poll ages the others, and the oldest goes.
    QMap<QString, int> m_dropped;
    int m_iSweepTimer = 0;
    int m_iPollMs = kPollMs;
    int m_iLivenessMs = kLivenessMs;
};
