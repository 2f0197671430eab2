// Helper of the package test, which drives an installed service from a shell
// script:
//   package_probe free-ports N   prints the first port of N free ports in a row
//   package_probe talk PORT      opens a page's WebSocket, asks the service's
//                                version and prints it
#include "support/serviceprocess.h"
#include "support/wsclient.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {
int fail(const QString& strWhy)
{
    std::fprintf(stderr, "package_probe: %s\n", qPrintable(strWhy));
    return 1;
}

int talk(int iPort)
{
    WsClient client;
    // Generous: the machine may be busy with other tests.
    if (!client.open(iPort, QStringLiteral("127.0.0.1"), 30000))
        return fail(QStringLiteral("no WebSocket on port %1: %2").arg(iPort).arg(client.socket().errorString()));
    const QString strUuid = client.webconnect();
    if (strUuid.isEmpty())
        return fail(QStringLiteral("no page id in the handshake answer"));
    const QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("window.getLocalServiceVersion")},
                              {QStringLiteral("uuid"), strUuid},
                              {QStringLiteral("sequence"), QStringLiteral("1")}};
    const QString strAnswer =
        client.call(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), 30000);
    const QJsonObject answer = QJsonDocument::fromJson(strAnswer.toUtf8()).object();
    if (answer.value(QStringLiteral("errorCode")).toInt(-1) != 0 ||
        answer.value(QStringLiteral("sequence")).toString() != QLatin1String("1"))
        return fail(QStringLiteral("unexpected answer: ") + strAnswer);
    std::printf("%s\n", qPrintable(answer.value(QStringLiteral("localServiceVersion")).toString()));
    client.close();
    return 0;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args.at(0) == QLatin1String("free-ports")) {
        const int iStart = ServiceFolder::findFreePortRange(args.at(1).toInt());
        if (iStart == 0)
            return fail(QStringLiteral("no free port range"));
        std::printf("%d\n", iStart);
        return 0;
    }
    if (args.size() == 2 && args.at(0) == QLatin1String("talk"))
        return talk(args.at(1).toInt());
    return fail(QStringLiteral("usage: package_probe free-ports N | talk PORT"));
}
