// The HTTP channel of the real service binary under a quick sequence of
// requests: every one is answered, however fast the client is.
#include "support/rawhttp.h"
#include "support/serviceprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>

namespace {
// A blocking exchange: the service runs in another process, so nothing here needs the event loop.
QByteArray exchange(int port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray reply;
    while (socket.waitForReadyRead(10000))
        reply += socket.readAll();
    return reply + socket.readAll();
}
} // namespace

class TestHttpService : public QObject
{
    Q_OBJECT
private slots:
    void everyQuickRequestIsAnswered()
    {
        ServiceFolder folder;
        folder.freshConfig();
        ServiceProcess service(folder);
        QVERIFY(service.start());
        for (int i = 0; i < 1500; ++i) {
            const QByteArray body = QStringLiteral("{\"cmd\":\"window.getLocalServiceVersion\",\"uuid\":\"quick\",\"sequence\":\"%1\"}")
                                        .arg(i).toUtf8();
            const RawResponse r = parseResponse(exchange(service.port(), postRequest(body)), true);
            QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("sequence")).toString(),
                     QString::number(i));
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpService)
#include "tst_http_service.moc"
