/*
 * FolderServer answers HTTP GET requests on a loopback port with files from one folder, and
 * boundsOf finds the bounding box of one colour in an image. The server's newConnection handler
 * hands each pending socket to serve, which buffers that socket's bytes until the header ends,
 * answers once with 200 or 404, and closes the connection. Each request path is recorded in
 * arrival order for failure messages. A socket is deleted once it disconnects, and its buffer
 * entry is dropped whether or not a full request came.
 */
#pragma once

// Helpers of the end-to-end tests that show web/ pages in Chromium.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QRect>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace {

// Serves the files of one folder to GET requests on 127.0.0.1, one request
// per connection, as any static web server would serve the demo.
class FolderServer
{
public:
    explicit FolderServer(const QString& folder)
        : m_dir(folder)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* pSocket = m_server.nextPendingConnection())
                serve(pSocket);
        });
    }
    // Port 0 lets the system pick a free port; port() reads it back once listen has succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return m_server.serverPort(); }
    QStringList requests() const { return m_requests; }

private:
    void serve(QTcpSocket* pSocket)
    {
        QObject::connect(pSocket, &QTcpSocket::disconnected, pSocket, &QObject::deleteLater);
        QObject::connect(pSocket, &QTcpSocket::readyRead, pSocket, [this, pSocket] {
            // operator[] creates an empty buffer on the first read, so a request split over
            // several reads accumulates until the blank line that ends the headers.
            QByteArray& received = m_received[pSocket];
            received += pSocket->readAll();
            if (!received.contains("\r\n\r\n"))
                return;
            // Only the request line is parsed: "GET /demo.html?x=1 HTTP/1.1" splits into method,
            // target and version, and any body is ignored.
            const QList<QByteArray> requestLine = received.left(received.indexOf("\r\n")).split(' ');
            m_received.remove(pSocket);
            // QUrl::path drops the query, so "/demo.html?port=5" is recorded and served as
            // "/demo.html".
            const QString path = requestLine.size() > 1 ? QUrl(QString::fromLatin1(requestLine[1])).path() : QString();
            m_requests << path;
            // Only files right in the folder.
            const QString name = path.mid(1);
            QFile file(m_dir.filePath(name));
            QByteArray response;
            if (requestLine.value(0) == "GET" && !name.isEmpty() && !name.contains(QLatin1Char('/'))
                && file.open(QIODevice::ReadOnly)) {
                const QByteArray body = file.readAll();
                // Only .js gets text/javascript; every other file is labelled as HTML.
                const QByteArray type = name.endsWith(QLatin1String(".js")) ? "text/javascript" : "text/html";
                response = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "; charset=utf-8\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
                    + body;
            } else {
                response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            pSocket->write(response);
            // With Connection: close and this disconnect each connection carries one request; the
            // disconnected signal then schedules the socket's deletion.
            pSocket->disconnectFromHost();
        });
        // Drops the buffer of a client that closed before sending a complete header.
        QObject::connect(pSocket, &QObject::destroyed, [this, pSocket] { m_received.remove(pSocket); });
    }

    QDir m_dir;
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_received;
    QStringList m_requests;
};

// The smallest rectangle holding every pixel of the colour; null when none has it.
QRect boundsOf(const QImage& image, const QColor& colour)
{
    const QRgb wanted = colour.rgb();
    // The box starts inverted so the first match sets all four sides; right stays -1 only when no
    // pixel matched.
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        // Each scanline is read as 32-bit QRgb values and compared exactly, alpha included, so the
        // image must be in a 32-bit format.
        const QRgb* pLine = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (pLine[x] == wanted) {
                left = qMin(left, x);
                right = qMax(right, x);
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        }
    }
    // The two-corner constructor includes both corners: matches at x 3 to 5 give a width of 3.
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

} // namespace
