// The long poll of the shipped service with its real intervals: 15 s until a
// waiting "system.get" is answered "timeout", 60 s of silence until the page
// is dropped. Slow by nature; labelled so.
#include "support/rawhttp.h"
#include "support/serviceprocess.h"

#include <QElapsedTimer>
#include <QTest>

class TestHttpSlow : public QObject
{
    Q_OBJECT
private slots:
    void realIntervals()
    {
        ServiceFolder folder;
        folder.freshConfig();
        ServiceProcess service(folder);
        QVERIFY(service.start());
        const QByteArray get = R"({"cmd":"system.get","uuid":"slow-page"})";

        QElapsedTimer timer;
        timer.start();
        const RawResponse first = postJson(service.port(), get, 40000);
        QCOMPARE(first.body, QByteArray("timeout"));
        QVERIFY2(timer.elapsed() >= 14000, "answered before the poll interval");

        // Silent for longer than the liveness interval.
        QTest::qWait(62000);
        QCOMPARE(postJson(service.port(), get, 40000).body, QByteArray("invalid"));
    }
};

QTEST_GUILESS_MAIN(TestHttpSlow)
#include "tst_http_slow.moc"
