/*
 * Checks that ServiceConfig reads its port range and single-instance key from JSON text or a file.
 * Each value that is missing, of the wrong type or out of order falls back on its own default.
 * Each keys row gives the input and the expected start port, effective end port and key.
 */
#include "app/config.h"

#include <QTest>

class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    void keys_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("key");
        const QString def = QStringLiteral("ravu-client.lock");
        // Text that is empty, not JSON or not an object leaves every value at its default: start
        // 33686, effective end 33696.
        QTest::newRow("empty text") << QByteArray() << 33686 << 33696 << def;
        QTest::newRow("not json") << QByteArray("ServicePortStart=1") << 33686 << 33696 << def;
        QTest::newRow("array") << QByteArray("[40000]") << 33686 << 33696 << def;
        QTest::newRow("all three") << QByteArray(R"({"ServicePortStart":40000,"ServicePortEnd":40005,"SingleInstance":"k"})")
                                   << 40000 << 40005 << QStringLiteral("k");
        // An end at or below the start is expected to give start + 10, so a start of 40000 with an
        // end of 40000 or 100 gives 40010.
        QTest::newRow("start equals end") << QByteArray(R"({"ServicePortStart":40000,"ServicePortEnd":40000})")
                                          << 40000 << 40010 << def;
        QTest::newRow("end below start") << QByteArray(R"({"ServicePortStart":40000,"ServicePortEnd":100})")
                                         << 40000 << 40010 << def;
        // A value of the wrong type counts as absent, whether a port given as a string or a key
        // given as a number.
        QTest::newRow("start as string") << QByteArray(R"({"ServicePortStart":"40000"})") << 33686 << 33696 << def;
        // An end above the default start is kept on its own: 33690 > 33686.
        QTest::newRow("only end") << QByteArray(R"({"ServicePortEnd":33690})") << 33686 << 33690 << def;
        QTest::newRow("key as number") << QByteArray(R"({"SingleInstance":5})") << 33686 << 33696 << def;
        // Fractional ports are expected to be truncated: 40000.7 gives 40000 and 40003.2 gives
        // 40003.
        QTest::newRow("fractional port") << QByteArray(R"({"ServicePortStart":40000.7,"ServicePortEnd":40003.2})")
                                         << 40000 << 40003 << def;
        QTest::newRow("unknown keys ignored") << QByteArray(R"({"Port":1,"SingleInstance":"x"})") << 33686 << 33696
                                              << QStringLiteral("x");
    }
    void keys()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, key);
        const ServiceConfig config = ServiceConfig::fromJson(json);
        QCOMPARE(config.iStartPort, start);
        QCOMPARE(config.effectiveEndPort(), end);
        QCOMPARE(config.strSingleInstance, key);
    }

    void missingFileGivesDefaults()
    {
        // A file that cannot be opened gives the same defaults as empty text.
        const ServiceConfig config = ServiceConfig::load(QStringLiteral("/nonexistent/LocalServiceConfig.json"));
        QCOMPARE(config.iStartPort, 33686);
        QCOMPARE(config.effectiveEndPort(), 33696);
        QCOMPARE(config.strSingleInstance, QStringLiteral("ravu-client.lock"));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
