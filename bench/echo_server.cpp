// Baseline for the WebSocket benchmarks: the same Qt WebSocket stack as the
// service, on one thread, doing nothing but sending each message back. What
// the service costs beyond this is its own path (threads, hand-offs, JSON,
// dispatch).
//
//   bench_echo_server [--port N]     N = 0 (default) lets the system choose
//
// Prints "listening on 127.0.0.1:PORT" on stderr once it accepts connections,
// in the same form as the service, and runs until terminated.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("WebSocket echo server on 127.0.0.1"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free one)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    parser.addOption(portOption);
    parser.process(app);

    bool bOk = false;
    const uint port = parser.value(portOption).toUInt(&bOk);
    if (!bOk || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", qPrintable(parser.value(portOption)));
        return 2;
    }

    QWebSocketServer server(QStringLiteral("bench_echo_server"), QWebSocketServer::NonSecureMode);
    // The benchmark opens dozens of connections at once; none may be turned away.
    server.setMaxPendingConnections(1024);
    if (!server.listen(QHostAddress::LocalHost, quint16(port))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", port, qPrintable(server.errorString()));
        return 1;
    }

    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server] {
        while (QWebSocket* pSocket = server.nextPendingConnection()) {
            QObject::connect(pSocket, &QWebSocket::textMessageReceived, pSocket,
                             [pSocket](const QString& strMessage) { pSocket->sendTextMessage(strMessage); });
            QObject::connect(pSocket, &QWebSocket::binaryMessageReceived, pSocket,
                             [pSocket](const QByteArray& baMessage) { pSocket->sendBinaryMessage(baMessage); });
            QObject::connect(pSocket, &QWebSocket::disconnected, pSocket, &QObject::deleteLater);
        }
    });

    std::fprintf(stderr, "listening on 127.0.0.1:%u\n", unsigned(server.serverPort()));
    std::fflush(stderr);
    return app.exec();
}
