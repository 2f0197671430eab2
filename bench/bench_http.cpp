// Request/answer latency of the HTTP channel: every request on a new loopback
// connection (the service serves one request per connection), one at a time,
// from connecting until the whole answer body has arrived.
//
//   bench_http PORT [requests]
//
// Prints median and 99th percentile in microseconds and a RESULT line like bench_ws.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_http PORT [requests]\n");
        return 2;
    }
    const quint16 port = quint16(QByteArray(argv[1]).toUInt());
    const int requests = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    const int warmup = 100;
    std::vector<double> micros;
    micros.reserve(size_t(requests));
    for (int i = 0; i < warmup + requests; ++i) {
        const QByteArray body = "{\"cmd\":\"other.getUSBCardSerial\",\"uuid\":\"bench-page\",\"sequence\":\""
            + QByteArray::number(i) + "\"}";
        const QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        const auto start = std::chrono::steady_clock::now();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000)) {
            std::fprintf(stderr, "cannot connect to 127.0.0.1:%u\n", unsigned(port));
            return 1;
        }
        socket.write(request);
        // Done when the whole body has come, as for a browser's request.
        QByteArray reply;
        const auto complete = [&reply] {
            const int headEnd = reply.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return false;
            const int lengthAt = reply.indexOf("Content-Length: ");
            if (lengthAt < 0 || lengthAt > headEnd)
                return false;
            const int length = reply.mid(lengthAt + 16, reply.indexOf("\r\n", lengthAt) - lengthAt - 16).toInt();
            return reply.size() >= headEnd + 4 + length;
        };
        while (!complete() && socket.waitForReadyRead(10000))
            reply += socket.readAll();
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        const QByteArray answer = reply.mid(reply.indexOf("\r\n\r\n") + 4);
        if (QJsonDocument::fromJson(answer).object().value(QStringLiteral("sequence")).toString().toInt() != i) {
            std::fprintf(stderr, "request %d: unexpected answer: %s\n", i, reply.constData());
            return 1;
        }
        if (i >= warmup)
            micros.push_back(us);
    }
    std::sort(micros.begin(), micros.end());
    const double median = micros[micros.size() / 2];
    const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    std::printf("http: %d requests, new connection each: median %.1f us, p99 %.1f us\n", requests, median, p99);
    std::printf("RESULT label=http median_us=%.1f p99_us=%.1f\n", median, p99);
    return 0;
}
