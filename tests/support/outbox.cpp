/*
 * Feeds requests to a MessageDispatch and merges what comes back into the text signal. Page events
 * arrive through pageEvent, and answers arrive through the Reply that send() builds from the
 * request's uuid.
 */
#include "support/outbox.h"

#include "messages/messages.h"

Outbox::Outbox(MessageDispatch* pDispatch)
    : m_pDispatch(pDispatch)
{
    connect(pDispatch, &MessageDispatch::pageEvent, this,
            [this](const QString& strUUID, const QByteArray& text) { emit this->text(strUUID, QString::fromUtf8(text)); });
}

Reply Outbox::replyFor(const QString& strUUID)
{
    return Reply::toFunction([this, strUUID](std::optional<QByteArray> answer) {
        // A reply called with no answer is counted for unanswered() instead of emitted.
        if (answer)
            emit text(strUUID, QString::fromUtf8(*answer));
        else
            ++m_iUnanswered;
    });
}

void Outbox::send(const QString& text)
{
    QJsonObject request;
    const QByteArray baText = text.toUtf8();
    messages::parseObject(baText, request);
    m_pDispatch->dispatchText(baText, replyFor(request.value(QStringLiteral("uuid")).toString()));
}
