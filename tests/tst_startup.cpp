// Start-up of the real service binary: configuration beside the executable,
// port probing, single instance and termination.
#include "support/serviceprocess.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <memory>
#include <vector>

namespace {
QByteArray json(const QJsonObject& obj) { return QJsonDocument(obj).toJson(); }

// Occupies ports the way another program would.
std::vector<std::unique_ptr<QTcpServer>> occupy(int from, int to)
{
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    for (int p = from; p < to; ++p) {
        auto server = std::make_unique<QTcpServer>();
        if (server->listen(QHostAddress::LocalHost, quint16(p)))
            listeners.push_back(std::move(server));
    }
    return listeners;
}
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void logsStartupInOrder()
    {
        ServiceFolder folder;
        const QJsonObject config = folder.freshConfig();
        ServiceProcess service(folder);
        QVERIFY(service.start());
        const int start = config.value(QStringLiteral("ServicePortStart")).toInt();
        QCOMPARE(service.port(), start);
        const QString out = service.output();
        const int iPortLine = out.indexOf(QStringLiteral("%1\n").arg(start));
        const int iBegin = out.indexOf(QLatin1String("server start begin"));
        const int iEnd = out.indexOf(QLatin1String("server start end"));
        QVERIFY2(iPortLine >= 0 && iPortLine < iBegin && iBegin < iEnd, qPrintable(out));
    }

    // The candidate ports are [start, end), or [start, start + 10) when end is not above start.
    void portRange_data()
    {
        QTest::addColumn<int>("configuredEnd");  // relative to start; 0 means equal to start
        QTest::addColumn<int>("busy");           // ports of the range taken by someone else
        QTest::addColumn<int>("expected");       // relative port, -1 for no listener
        QTest::newRow("first free") << 3 << 0 << 0;
        QTest::newRow("first busy") << 3 << 1 << 1;
        QTest::newRow("all busy, next port free but outside") << 2 << 2 << -1;
        QTest::newRow("end equal to start gives ten ports") << 0 << 9 << 9;
        QTest::newRow("ten ports and no more") << 0 << 10 << -1;
    }
    void portRange()
    {
        QFETCH(int, configuredEnd);
        QFETCH(int, busy);
        QFETCH(int, expected);
        ServiceFolder folder;
        const int start = ServiceFolder::findFreePortRange(11);
        QVERIFY(start > 0);
        folder.writeConfig(json({{QStringLiteral("ServicePortStart"), start},
                                 {QStringLiteral("ServicePortEnd"), start + configuredEnd},
                                 {QStringLiteral("SingleInstance"), QUuid::createUuid().toString()}}));
        const auto listeners = occupy(start, start + busy);
        QCOMPARE(int(listeners.size()), busy);
        ServiceProcess service(folder);
        QVERIFY(service.start());
        QCOMPARE(service.port(), expected < 0 ? 0 : start + expected);
        // Without a listener the service still runs.
        QVERIFY(!service.waitForExit(200));
    }

    void sameKeyRefusesSecondInstance()
    {
        ServiceFolder folder;
        folder.freshConfig(3);
        ServiceProcess first(folder);
        QVERIFY(first.start());
        ServiceProcess second(folder);
        second.process().start();
        QVERIFY(second.waitForExit());
        QCOMPARE(second.process().exitCode(), 255);  // -1
        QVERIFY(!second.output().contains(QLatin1String("server start begin")));
        QVERIFY(!first.waitForExit(100));
    }

    void differentKeysRunSideBySide()
    {
        ServiceFolder a;
        const QJsonObject config = a.freshConfig(3);
        ServiceFolder b;
        QJsonObject other = config;
        other.insert(QStringLiteral("SingleInstance"), QUuid::createUuid().toString());
        b.writeConfig(json(other));
        ServiceProcess first(a);
        QVERIFY(first.start());
        ServiceProcess second(b);
        QVERIFY(second.start());
        QVERIFY(first.port() > 0 && second.port() > 0);
        QVERIFY(first.port() != second.port());
    }

    // A predecessor that ended without cleaning up must not block the next start,
    // and an orderly end must leave nothing behind either.
    void startsAgainAfterPredecessorEnded_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<bool>("clean");
        QTest::newRow("SIGKILL") << int(SIGKILL) << false;
        QTest::newRow("SIGTERM") << int(SIGTERM) << true;
        QTest::newRow("SIGINT") << int(SIGINT) << true;
    }
    void startsAgainAfterPredecessorEnded()
    {
        QFETCH(int, sig);
        QFETCH(bool, clean);
        ServiceFolder folder;
        folder.freshConfig(3);
        {
            ServiceProcess first(folder);
            QVERIFY(first.start());
            first.sendSignal(sig);
            QVERIFY(first.waitForExit());
            if (clean) {
                QCOMPARE(first.process().exitStatus(), QProcess::NormalExit);
                QCOMPARE(first.process().exitCode(), 0);
            }
        }
        ServiceProcess next(folder);
        QVERIFY(next.start());
        QVERIFY(next.port() > 0);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
