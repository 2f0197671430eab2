/*
 * Checks checkSessionID, which compares a lowercase hex session ID with one derived from a user, a
 * challenge, an iteration count and a random number. It also checks checkSessionRequest, which
 * reads those same members from a JSON request object. Both return 0 for a match and -1 otherwise.
 * The first table keeps one known match and alters one input per row. The second table shows how
 * member types and percent-encoding in the request change the values that get checked.
 */
#include "transport/sessioncheck.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Expected values were computed with Python's hashlib and hmac modules.
class TestSessionCheck : public QObject
{
    Q_OBJECT
private slots:
    void check_data()
    {
        QTest::addColumn<QByteArray>("session");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("challenge");
        QTest::addColumn<int>("iterations");
        QTest::addColumn<int>("random");
        QTest::addColumn<int>("result");
        // The ID for user admin, challenge abc, 100 iterations and random 12345. The rows that
        // follow change one of these inputs and expect -1.
        const QByteArray admin = "d3e449943c0c5bf03e8d164a4d8cb3ea43257f8625b0b82df389f66e69a91fef";
        QTest::newRow("match") << admin << QByteArray("admin") << QByteArray("abc") << 100 << 12345 << 0;
        // The comparison is case-sensitive: the same digits in uppercase do not match.
        QTest::newRow("uppercase hex") << admin.toUpper() << QByteArray("admin") << QByteArray("abc") << 100 << 12345 << -1;
        QTest::newRow("other random") << admin << QByteArray("admin") << QByteArray("abc") << 100 << 12346 << -1;
        // A 63-digit prefix of the right 64-digit ID is not enough.
        QTest::newRow("prefix only") << admin.left(63) << QByteArray("admin") << QByteArray("abc") << 100 << 12345 << -1;
        QTest::newRow("empty session") << QByteArray() << QByteArray("admin") << QByteArray("abc") << 100 << 12345 << -1;
        // A negative random value is accepted and can match.
        QTest::newRow("negative random")
            << QByteArray("aecff8d6f14a23c52fdb10243444e3c938a1dfa33c357fa517237fa8ac2efc08") << QByteArray("a@b")
            << QByteArray("xyz") << 7 << -42 << 0;
        // The signed text is the 44-byte prefix, the user and the random digits: 127 bytes fit, 128 do not.
        QTest::newRow("message of 127 bytes")
            << QByteArray("c0bffb2585fdaaca17afc8b05e2e648ea03fd1981ef9ba0da19c06b4069067e6") << QByteArray(82, 'u')
            << QByteArray("c") << 1 << 7 << 0;
        // With 83 user bytes the text is 44 + 83 + 1 digit = 128 bytes, one past what fits, so
        // this row expects -1.
        QTest::newRow("message of 128 bytes refused")
            << QByteArray("53f93b1c7acb721bcb8d8f6def1dc343302f89699a1e3c40cdae0bd519ae67ad") << QByteArray(83, 'u')
            << QByteArray("c") << 1 << 7 << -1;
        // The matching admin ID paired with a 100000-byte challenge is still refused.
        QTest::newRow("huge challenge refused") << admin << QByteArray("admin") << QByteArray(100000, 'c') << 100
                                                << 12345 << -1;
    }
    void check()
    {
        QFETCH(QByteArray, session);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, challenge);
        QFETCH(int, iterations);
        QFETCH(int, random);
        QFETCH(int, result);
        // The inputs go in as C strings from constData, so each QByteArray must outlive the call;
        // the local copies here do.
        QCOMPARE(checkSessionID(session.constData(), user.constData(), challenge.constData(), iterations, random),
                 result);
    }

    void requestMembers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("result");
        // The earlier match sent as JSON: random arrives as a string, and the extra cmd member
        // does not stop the match.
        QTest::newRow("all as sent") << QByteArray(R"({"cmd":"detectport","sessionID":"d3e449943c0c5bf03e8d164a4d8cb3ea43257f8625b0b82df389f66e69a91fef","user":"admin","challenge":"abc","iterations":100,"random":"12345"})") << 0;
        // This ID differs from the admin one yet matches. The next row matches with the same ID
        // and a random of "12x", so a number-typed random and a non-numeric string are read as the
        // same value.
        QTest::newRow("random as number counts as 0") << QByteArray(R"({"sessionID":"d15bfc9449ccd319e876d8b6d94d99c6c86a50e6099b99d8f1893ab736da73fb","user":"admin","challenge":"abc","iterations":100,"random":12345})") << 0;
        QTest::newRow("random not a number") << QByteArray(R"({"sessionID":"d15bfc9449ccd319e876d8b6d94d99c6c86a50e6099b99d8f1893ab736da73fb","user":"admin","challenge":"abc","iterations":100,"random":"12x"})") << 0;
        // A string-typed iterations member changes the value used, so an ID other than the admin
        // one matches here.
        QTest::newRow("iterations as string counts as 0") << QByteArray(R"({"sessionID":"56491b3ec9c82c021c0d83af8c4950fd435eeb588f9e98e739784b3c14e88037","user":"admin","challenge":"abc","iterations":"100","random":"12345"})") << 0;
        // The user is percent-decoded first: "a%40b" matches the same ID as the plain "a@b" row in
        // the table above.
        QTest::newRow("percent-encoded user") << QByteArray(R"({"sessionID":"aecff8d6f14a23c52fdb10243444e3c938a1dfa33c357fa517237fa8ac2efc08","user":"a%40b","challenge":"xyz","iterations":7,"random":"-42"})") << 0;
        // A cut-off escape makes the request fail instead of matching.
        QTest::newRow("broken escape") << QByteArray(R"({"sessionID":"aecff8d6f14a23c52fdb10243444e3c938a1dfa33c357fa517237fa8ac2efc08","user":"a%4","challenge":"xyz","iterations":7,"random":"-42"})") << -1;
        QTest::newRow("sessionID missing") << QByteArray(R"({"user":"admin","challenge":"abc","iterations":100,"random":"12345"})") << -1;
    }
    void requestMembers()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, result);
        // Each literal parses to a JSON object, and only that QJsonObject reaches the check.
        QCOMPARE(checkSessionRequest(QJsonDocument::fromJson(request).object()), result);
    }
};

QTEST_GUILESS_MAIN(TestSessionCheck)
#include "tst_sessioncheck.moc"
