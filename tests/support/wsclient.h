#pragma once

#include <QStringList>
#include <QWebSocket>

// A real WebSocket client with blocking helpers for tests.
class WsClient
{
public:
    WsClient();
    bool open(int port, const QString& host = QStringLiteral("127.0.0.1"), int timeoutMs = 5000);
    void send(const QString& text) { m_socket.sendTextMessage(text); }
    // Next text message, or a null string when none arrives in time.
    QString next(int timeoutMs = 5000);
    // True when no message arrives within the given time.
    bool silentFor(int ms);
    // Sends a request and returns its answer.
    QString call(const QString& text, int timeoutMs = 5000);
    // Performs "system.webconnect" and returns the connection id.
    QString webconnect();
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void close();
    QWebSocket& socket() { return m_socket; }

private:
    QWebSocket m_socket;
    QStringList m_listReceived;
};
