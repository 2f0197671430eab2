// Start-up of the real service binary: configuration beside the executable,
// port probing, single instance and termination.
#include "support/serviceprocess.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {
QByteArray json(const QJsonObject& obj) { return QJsonDocument(obj).toJson(); }

// Occupies ports the way another program would.
std::vector<std::unique_ptr<QTcpServer>> occupy(int from, int to)
{
    // occupy() tries to listen on each port of [from, to) on loopback and keeps only the servers
    // that succeeded. Ports it cannot take are skipped without notice, so the vector can be
    // shorter than to - from, and callers have to check its size.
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
        // Matching the number followed by a newline finds the line that prints the bare port. Its
        // first occurrence must come before "server start begin", and that must come before
        // "server start end".
        const int iPortLine = out.indexOf(QStringLiteral("%1\n").arg(start));
        const int iBegin = out.indexOf(QLatin1String("server start begin"));
        const int iEnd = out.indexOf(QLatin1String("server start end"));
        QVERIFY2(iPortLine >= 0 && iPortLine < iBegin && iBegin < iEnd, qPrintable(out));
        // Each line as it has always read, with nothing in front.
        const QStringList lines = out.split(QLatin1Char('\n'));
        // The list is split on newlines and each entry must equal a whole line. Any prefix such as
        // a timestamp or category would make the check fail.
        for (const QString& line : {QString::number(start), QStringLiteral("server start begin"),
                                    QStringLiteral("listening on 127.0.0.1:%1").arg(start),
                                    QStringLiteral("server start end")})
            QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral(" in:\n") + out));
    }

    // Each area's debug output can be silenced on its own.
    void logAreasCanBeSilenced()
    {
        if (ServiceFolder::testsWindowsBuild())
            QSKIP("Wine passes no QT_ variable on to Windows programs");
        ServiceFolder folder;
        folder.freshConfig();
        ServiceProcess service(folder);
        QProcessEnvironment env = service.process().processEnvironment();
        // Every debug category is switched on except localservice.transport. The start messages
        // must still appear, while the "listening on" line must be gone.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true;localservice.transport.debug=false"));
        service.process().setProcessEnvironment(env);
        QVERIFY(service.start());
        const QString out = service.output();
        QVERIFY2(out.contains(QLatin1String("server start begin")), qPrintable(out));
        QVERIFY2(!out.contains(QLatin1String("listening on")), qPrintable(out));
    }

    // The candidate ports are [start, end), or [start, start + 10) when end is not above start.
    void portRange_data()
    {
        // With configuredEnd 0 the end equals the start, so the range becomes [start, start + 10).
        // With 9 ports busy the service lands on start + 9. With 10 busy it finds none and reports
        // port 0.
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
        // Eleven free ports are requested. The widest range here is ten, and the port right after
        // it must also be free so that a service stepping outside the range would be caught.
        const int start = ServiceFolder::findFreePortRange(11);
        QVERIFY(start > 0);
        folder.writeConfig(json({{QStringLiteral("ServicePortStart"), start},
                                 {QStringLiteral("ServicePortEnd"), start + configuredEnd},
                                 {QStringLiteral("SingleInstance"), QUuid::createUuid().toString()}}));
        const auto listeners = occupy(start, start + busy);
        // This confirms that occupy() really took the requested number of ports before the service
        // starts.
        QCOMPARE(int(listeners.size()), busy);
        ServiceProcess service(folder);
        QVERIFY(service.start());
        // port() is expected to be 0 when no port of the range could be taken.
        QCOMPARE(service.port(), expected < 0 ? 0 : start + expected);
        // Without a listener the service still runs.
        QVERIFY(!service.waitForExit(200));
    }

    // A port that nobody answers on may still be taken (bound, not listening):
    // the service goes on to the next, and says so when the range is used up.
    void boundPortIsSkipped_data()
    {
        QTest::addColumn<int>("configuredEnd");  // relative to start
        QTest::addColumn<int>("bound");          // ports of the range bound without listening
        QTest::addColumn<int>("expected");       // relative port, -1 for no listener
        QTest::newRow("first bound") << 3 << 1 << 1;
        QTest::newRow("all bound") << 2 << 2 << -1;
    }
    void boundPortIsSkipped()
    {
        QFETCH(int, configuredEnd);
        QFETCH(int, bound);
        QFETCH(int, expected);
        ServiceFolder folder;
        const int start = ServiceFolder::findFreePortRange(configuredEnd);
        QVERIFY(start > 0);
        folder.writeConfig(json({{QStringLiteral("ServicePortStart"), start},
                                 {QStringLiteral("ServicePortEnd"), start + configuredEnd},
                                 {QStringLiteral("SingleInstance"), QUuid::createUuid().toString()}}));
        std::vector<int> sockets;
        for (int port = start; port < start + bound; ++port) {
            // The socket is bound to a loopback port but never put into listen. The address stays
            // taken without anyone answering on it. The port and address are converted to network
            // byte order for bind.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
            sockets.push_back(fd);
        }
        ServiceProcess service(folder);
        QVERIFY(service.start());
        QCOMPARE(service.port(), expected < 0 ? 0 : start + expected);
        const QString out = service.output();
        // Both rows bind at least the first port, so the refusal for start is always logged.
        QVERIFY2(out.contains(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(start)), qPrintable(out));
        if (expected < 0)
            QVERIFY2(out.contains(QStringLiteral("no port of %1 to %2 could be taken").arg(start).arg(start + configuredEnd - 1)),
                     qPrintable(out));
        // The descriptors stay open until after the checks, so the ports remain taken throughout
        // the service's whole start-up.
        for (int fd : sockets)
            ::close(fd);
    }

    void sameKeyRefusesSecondInstance()
    {
        ServiceFolder folder;
        folder.freshConfig(3);
        ServiceProcess first(folder);
        QVERIFY(first.start());
        ServiceProcess second(folder);
        // The second process is started through process() directly because it is expected to exit
        // rather than come up listening.
        second.process().start();
        QVERIFY(second.waitForExit());
        // Exit code -1 shows up as 255 because only the low eight bits of the status reach the
        // parent.
        QCOMPARE(second.process().exitCode(), 255);  // -1
        QVERIFY(!second.output().contains(QLatin1String("server start begin")));
        QVERIFY2(second.output().contains(QLatin1String("another instance is running")), qPrintable(second.output()));
        // The refused second start must not disturb the first instance, which is still running
        // after 100 ms.
        QVERIFY(!first.waitForExit(100));
    }

    void differentKeysRunSideBySide()
    {
        ServiceFolder a;
        const QJsonObject config = a.freshConfig(3);
        ServiceFolder b;
        // The second folder copies the same port settings with only a new key. Both instances
        // therefore probe the same range, and the second must take a different port.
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
        // SIGKILL ends the process without any cleanup, so no exit status is checked for it.
        // SIGTERM and SIGINT must lead to a normal exit with code 0.
        QTest::newRow("SIGKILL") << int(SIGKILL) << false;
        QTest::newRow("SIGTERM") << int(SIGTERM) << true;
        QTest::newRow("SIGINT") << int(SIGINT) << true;
    }
    void startsAgainAfterPredecessorEnded()
    {
        QFETCH(int, sig);
        QFETCH(bool, clean);
        // Only the signal-based clean rows are skipped on a Windows build. The SIGKILL row still
        // runs.
        if (clean && ServiceFolder::testsWindowsBuild())
            QSKIP("Windows has no termination signals (console control events end it)");
        ServiceFolder folder;
        folder.freshConfig(3);
        {
            // first lives in an inner block so that its ServiceProcess is destroyed before next is
            // constructed on the same folder and key.
            ServiceProcess first(folder);
            QVERIFY(first.start());
            first.sendSignal(sig);
            QVERIFY(first.waitForExit());
            if (clean) {
                QCOMPARE(first.process().exitStatus(), QProcess::NormalExit);
                QCOMPARE(first.process().exitCode(), 0);
            }
        }
        // The same key is reused here, so this start succeeds only if the ended predecessor left
        // nothing that the single-instance check still sees.
        ServiceProcess next(folder);
        QVERIFY(next.start());
        QVERIFY(next.port() > 0);
    }
};

// The tests only start processes and sockets, so a GUI-less application object is enough.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
