/*
 * Drives HTTP exchanges over plain TCP sockets so tests see the exact bytes the service sends.
 * rawHttp writes the request in pieces and blocks, spinning the event loop, until the service
 * closes the connection. HttpCall does the same without blocking, gathering bytes in readyRead.
 * Both hand the bytes to parseResponse, which skips 100 Continue heads and splits the last head.
 */
#include "support/rawhttp.h"

#include <QTcpSocket>
#include <QTest>

QByteArray RawResponse::header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        // Names compare case-insensitively; the first match wins, and a missing header gives an
        // empty array.
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

struct HttpCall::Private {
    QTcpSocket socket;
    QByteArray raw;
};

HttpCall::HttpCall(int port, const QByteArray& request)
    : d(new Private)
{
    QObject::connect(&d->socket, &QTcpSocket::readyRead, [this] { d->raw += d->socket.readAll(); });
    QObject::connect(&d->socket, &QTcpSocket::connected, [this, request] { d->socket.write(request); });
    d->socket.connectToHost(QHostAddress::LocalHost, quint16(port));
}

HttpCall::~HttpCall()
{
    delete d;
}

bool HttpCall::isFinished() const
{
    // Unconnected also follows a failed connect, so a refused call counts as finished.
    return d->socket.state() == QAbstractSocket::UnconnectedState;
}

bool HttpCall::waitFinished(int timeoutMs)
{
    return QTest::qWaitFor([this] { return isFinished(); }, timeoutMs);
}

RawResponse HttpCall::response() const
{
    return parseResponse(d->raw + d->socket.readAll(), isFinished());
}

RawResponse rawHttp(int port, const QList<QByteArray>& pieces, int timeoutMs, int pauseMs)
{
    // Waits spin the event loop, so a server living in this process keeps serving.
    QByteArray raw;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    // No connection within five seconds gives an empty response with closed false.
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return RawResponse();
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { raw += socket.readAll(); });
    for (int i = 0; i < pieces.size(); ++i) {
        // Pauses go between pieces only: three pieces with pauseMs 100 take about 200 ms to send.
        if (i > 0)
            QTest::qWait(pauseMs);
        socket.write(pieces.at(i));
        socket.flush();
    }
    // Whatever arrived is parsed even when the service did not close within timeoutMs.
    const bool closed = QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    raw += socket.readAll();
    return parseResponse(raw, closed);
}

RawResponse parseResponse(const QByteArray& raw, bool closed)
{
    RawResponse response;
    response.raw = raw;
    response.closed = closed;
    // Skip interim responses; parse the last head.
    QByteArray rest = raw;
    // An interim head with no blank line after it leaves nothing to parse.
    while (rest.startsWith("HTTP/1.1 100")) {
        const int end = rest.indexOf("\r\n\r\n");
        rest = end < 0 ? QByteArray() : rest.mid(end + 4);
    }
    const int headEnd = rest.indexOf("\r\n\r\n");
    // Without a blank line the whole rest is head and the body stays empty.
    const QByteArray head = headEnd < 0 ? rest : rest.left(headEnd);
    const QList<QByteArray> lines = head.split('\n');
    if (!lines.isEmpty())
        response.statusLine = lines.first().trimmed();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        // Splitting on LF leaves each CR for trimmed() to remove; lines without a colon, or
        // starting with one, are dropped.
        if (colon > 0)
            response.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    if (headEnd >= 0)
        response.body = rest.mid(headEnd + 4);
    return response;
}

QByteArray postRequest(const QByteArray& body)
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

RawResponse postJson(int port, const QByteArray& body, int timeoutMs)
{
    return rawHttp(port, {postRequest(body)}, timeoutMs);
}

RawResponse getImage(int port, const QByteArray& pathAndQuery, int timeoutMs)
{
    return rawHttp(port, {"GET " + pathAndQuery + " HTTP/1.1\r\nHost: localhost\r\n\r\n"}, timeoutMs);
}
