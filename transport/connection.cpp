#include "transport/connection.h"
#include "transport/logging.h"

#include "transport/worker.h"

Connection::Connection(const QString& strId, Worker* pWorker)
    : m_strId(strId)
    , m_pWorker(pWorker)
{
}

Reply Connection::newReply()
{
    return Reply(shared_from_this(), m_nextSlot++);
}

void Connection::sendEvent(const QByteArray& text)
{
    if (m_pWorker)
        emit m_pWorker->sendMessage(text);
}

void Connection::close()
{
    m_pWorker = nullptr;
    m_held.clear();
}

void Connection::complete(quint64 slot, std::optional<QByteArray> text)
{
    if (!m_pWorker)
        return;
    m_held.emplace(slot, std::move(text));
    while (!m_held.empty() && m_held.begin()->first == m_nextOut) {
        std::optional<QByteArray> next = std::move(m_held.begin()->second);
        m_held.erase(m_held.begin());
        ++m_nextOut;
        // A request without an answer gets none; an HTTP one ends when its
        // worker's bound runs out, as pages expect of an unknown command.
        if (next)
            emit m_pWorker->sendMessage(*next);
    }
    if (m_held.size() > kMaxHeldAnswers) {
        qCDebug(lcTransport) << "too many answers held for" << m_strId << "- connection dropped";
        emit m_pWorker->abortConnection();
        close();
    }
}
