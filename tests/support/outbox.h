#pragma once

#include "dispatch/messagedispatch.h"

#include <QObject>
#include <QString>

// What the service would send to pages, as one stream the tests can watch:
// each answer under the uuid of its request, each page event under its page.
class Outbox : public QObject
{
    Q_OBJECT
public:
    explicit Outbox(MessageDispatch* pDispatch);

    // A reply whose answer joins the stream under strUUID.
    Reply replyFor(const QString& strUUID);
    // Sends a request text as a page would; its answer joins the stream.
    void send(const QString& text);
    // Requests that went without any answer.
    int unanswered() const { return m_iUnanswered; }

signals:
    void text(QString strUUID, QString text);

private:
    MessageDispatch* m_pDispatch;
    int m_iUnanswered = 0;
};
