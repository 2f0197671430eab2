/*
 * Wraps a QWebSocket so tests can wait for connections and messages. Every text message is queued
 * as it arrives, and the waiting helpers spin the event loop until the queue or the socket state
 * changes.
 */
#include "support/wsclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

WsClient::WsClient()
{
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { m_listReceived.append(text); });
}

bool WsClient::open(int port, const QString& host, int timeoutMs)
{
    m_socket.open(QUrl(QStringLiteral("ws://%1:%2").arg(host).arg(port)));
    return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

QString WsClient::next(int timeoutMs)
{
    if (!QTest::qWaitFor([this] { return !m_listReceived.isEmpty(); }, timeoutMs))
        return QString();
    // Messages come out in arrival order, one per call.
    return m_listReceived.takeFirst();
}

bool WsClient::silentFor(int ms)
{
    QTest::qWait(ms);
    // Messages already queued before the wait also make this false.
    return m_listReceived.isEmpty();
}

QString WsClient::call(const QString& text, int timeoutMs)
{
    send(text);
    return next(timeoutMs);
}

QString WsClient::webconnect()
{
    const QString answer = call(QStringLiteral("{\"cmd\":\"system.webconnect\"}"));
    // A missing or unparsable answer yields an empty id.
    return QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("uuid")).toString();
}

void WsClient::close()
{
    m_socket.close();
    (void)QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
}
