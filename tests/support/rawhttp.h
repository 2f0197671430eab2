#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One HTTP exchange over a raw TCP connection, read until the service closes it.
struct RawResponse {
    QByteArray raw;                // everything received
    QByteArray statusLine;         // of the final response ("HTTP/1.1 200 OK")
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool closed = false;           // the service closed the connection
    QByteArray header(const QByteArray& name) const;
};

// A request in flight; the reply is collected while the event loop runs.
class HttpCall
{
public:
    HttpCall(int port, const QByteArray& request);
    ~HttpCall();
    bool isFinished() const;           // the service closed the connection
    bool waitFinished(int timeoutMs = 10000);
    RawResponse response() const;

private:
    struct Private;
    Private* d;
};

// Parses what a connection received.
RawResponse parseResponse(const QByteArray& raw, bool closed);
// A POST of a JSON body, as request bytes.
QByteArray postRequest(const QByteArray& body);

// Sends the request bytes (in the given pieces, pausing between them) and reads the reply.
RawResponse rawHttp(int port, const QList<QByteArray>& pieces, int timeoutMs = 10000, int pauseMs = 100);
// A POST of a JSON body to "/" with a loopback Host.
RawResponse postJson(int port, const QByteArray& body, int timeoutMs = 10000);
// A GET of path?query, as an image element would send it.
RawResponse getImage(int port, const QByteArray& pathAndQuery, int timeoutMs = 10000);
