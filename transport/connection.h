#pragma once

#include "dispatch/reply.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>

class Worker;

// The main thread's side of one accepted connection: the way back to its
// Worker, and the order answers leave in. A WebSocket page's answers leave in
// the order of its requests, whenever each is produced, so a page that pairs
// answers with calls by their order (an empty answer echoes no sequence)
// never gets one call's answer for another. Events do not wait behind answers.
//
// Main thread only.
class Connection : public Reply::Sink, public std::enable_shared_from_this<Connection>
{
public:
    // Answers held behind one that is still being worked out; a page that
    // piles up more is dropped rather than let grow the service's memory.
    static constexpr std::size_t kMaxHeldAnswers = 1024;

    Connection(const QString& strId, Worker* pWorker);

    // The connection id; a WebSocket page's uuid.
    const QString& id() const { return m_strId; }

    // A handle for the answer to the next request of this connection.
    Reply newReply();
    void sendEvent(const QByteArray& text);
    // The connection has ended: nothing reaches its Worker from now on.
    void close();
    bool isClosed() const { return !m_pWorker; }

    void complete(quint64 slot, std::optional<QByteArray> text) override;

private:
    QString m_strId;
    Worker* m_pWorker;
    quint64 m_nextSlot = 0;
    quint64 m_nextOut = 0;
    std::map<quint64, std::optional<QByteArray>> m_held;
};
