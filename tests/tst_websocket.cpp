// The WebSocket channel of the real service binary, talked to by real clients.
#include "support/serviceprocess.h"
#include "support/wsclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

namespace {
// Returns the text's top-level JSON object; text that is not JSON, or is JSON but not an object,
// gives an empty QJsonObject, so later value() lookups read as missing rather than failing.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// Builds the exact handshake answer text, not a parsed object, so a comparison against it also
// checks member order and spacing; for example code -1 and id "{…}" give
// {"errorCode":-1,"errorModule":0,"uuid":"{…}","version":"1.0"}.
QString handshakeText(int code, const QString& id)
{
    return QStringLiteral("{\"errorCode\":%1,\"errorModule\":0,\"uuid\":\"%2\",\"version\":\"1.0\"}").arg(code).arg(id);
}

// Sends a raw upgrade request and returns the status line of the reply.
QByteArray rawUpgrade(int port, const QByteArray& hostHeader, bool withKey = true, const QByteArray& version = "13")
{
    // Each call uses its own socket, so every upgrade attempt is a separate connection to the
    // service.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    // A failed connect returns a marker text that never starts with "HTTP/1.1", so status checks
    // fail and print it.
    if (!socket.waitForConnected(5000))
        return "no connection";
    QByteArray request = "GET / HTTP/1.1\r\n";
    // A null hostHeader leaves out the Host line altogether, which is how the "no host" row is
    // sent; an empty but non-null array would instead send an empty Host header.
    if (!hostHeader.isNull())
        request += "Host: " + hostHeader + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: " + version + "\r\n";
    // Leaving out the key is what the 400 cases in refusedUpgrades and
    // endedConnectionsReleaseTheirThreads rely on.
    if (withKey)
        request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    request += "\r\n";
    socket.write(request);
    QByteArray reply;
    // Reads until the first CRLF has arrived or a 5 s wait passes with no data; the reply may
    // already hold headers past the status line.
    while (!reply.contains("\r\n") && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    // Keeps only the status line; if no CRLF ever came, indexOf gives -1 and left(-1) returns the
    // whole reply, so an empty or partial reply still reaches the caller's message.
    return reply.left(reply.indexOf("\r\n"));
}
} // namespace

// All test functions share one service process, started once in initTestCase, so each test opens
// its own WsClient connections and must leave the service able to serve the next test.
class TestWebSocket : public QObject
{
    Q_OBJECT

    ServiceFolder* m_pFolder = nullptr;
    // Owned here and deleted in cleanupTestCase; null until initTestCase runs.
    ServiceProcess* m_pService = nullptr;
    // Port the shared service listens on, read after start; 0 means it was never known.
    int m_iPort = 0;

private slots:
    void initTestCase()
    {
        m_pFolder = new ServiceFolder;
        // The config is written before the process is built and started, since the service is
        // started from this folder.
        m_pFolder->freshConfig();
        m_pService = new ServiceProcess(*m_pFolder);
        QVERIFY(m_pService->start());
        // The port is only asked for after start succeeded; the next check fails the whole class
        // if none was reported.
        m_iPort = m_pService->port();
        QVERIFY(m_iPort > 0);
    }
    void cleanupTestCase()
    {
        // The service is deleted before the folder it was built over.
        delete m_pService;
        delete m_pFolder;
    }

    void webconnectAnswersWithConnectionId()
    {
        WsClient a;
        WsClient b;
        QVERIFY(a.open(m_iPort));
        QVERIFY(b.open(m_iPort));
        // The first handshake carries no uuid, so the id in the answer is the one the service
        // assigned to this connection.
        const QString answerA = a.call(QStringLiteral("{\"cmd\":\"system.webconnect\"}"));
        const QString id = parse(answerA).value(QStringLiteral("uuid")).toString();
        // The id must be a lowercase UUID in braces; on mismatch the whole answer is printed.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"))
                     .match(id).hasMatch(), qPrintable(answerA));
        QCOMPARE(answerA, handshakeText(0, id));
        // The same id on every later handshake of the connection, a different one elsewhere.
        QCOMPARE(a.call(QStringLiteral("{\"cmd\":\"system.webconnect\",\"uuid\":\"x\"}")), handshakeText(0, id));
        // b's handshake runs on its own connection, so a different id shows ids are per connection
        // rather than per service.
        QVERIFY(b.webconnect() != id);
    }

    // Each row pairs a detectport request with the errorCode expected in a handshake-shaped answer
    // carrying the connection's id; the first and fourth rows send the same sessionID and differ
    // only in whether random is a string or a number.
    void detectport_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("code");
        const QString base = QStringLiteral(
            R"({"cmd":"detectport","sessionID":"%1","user":"%2","challenge":"abc","iterations":100,"random":%3})");
        QTest::newRow("accepted") << base.arg(QStringLiteral("d3e449943c0c5bf03e8d164a4d8cb3ea43257f8625b0b82df389f66e69a91fef"), QStringLiteral("admin"), QStringLiteral("\"12345\"")) << 0;
        QTest::newRow("uppercase hex refused") << base.arg(QStringLiteral("D3E449943C0C5BF03E8D164A4D8CB3EA43257F8625B0B82DF389F66E69A91FEF"), QStringLiteral("admin"), QStringLiteral("\"12345\"")) << -1;
        QTest::newRow("random as number is 0") << base.arg(QStringLiteral("d15bfc9449ccd319e876d8b6d94d99c6c86a50e6099b99d8f1893ab736da73fb"), QStringLiteral("admin"), QStringLiteral("12345")) << 0;
        QTest::newRow("random as number, value used") << base.arg(QStringLiteral("d3e449943c0c5bf03e8d164a4d8cb3ea43257f8625b0b82df389f66e69a91fef"), QStringLiteral("admin"), QStringLiteral("12345")) << -1;
        QTest::newRow("percent-encoded user")
            << QStringLiteral(R"({"cmd":"detectport","sessionID":"aecff8d6f14a23c52fdb10243444e3c938a1dfa33c357fa517237fa8ac2efc08","user":"a%40b","challenge":"xyz","iterations":7,"random":"-42"})") << 0;
        QTest::newRow("oversized user refused") << base.arg(QStringLiteral("d3e449943c0c5bf03e8d164a4d8cb3ea43257f8625b0b82df389f66e69a91fef"), QString(5000, QLatin1Char('u')), QStringLiteral("\"1\"")) << -1;
    }
    void detectport()
    {
        QFETCH(QString, request);
        QFETCH(int, code);
        WsClient client;
        QVERIFY(client.open(m_iPort));
        const QString id = client.webconnect();
        // The outcome is checked as exact text, so an accepted or refused detectport must answer
        // in the same form as webconnect.
        QCOMPARE(client.call(request), handshakeText(code, id));
        // The connection stays usable whatever the outcome.
        QCOMPARE(client.call(QStringLiteral("{\"cmd\":\"system.webconnect\"}")), handshakeText(0, id));
    }

    // Texts that are no request get no answer and leave the connection open.
    void malformedMessagesAreDropped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain word") << QStringLiteral("hello");
        QTest::newRow("json array") << QStringLiteral("[{\"cmd\":\"system.webconnect\"}]");
        QTest::newRow("detectport in other case") << QStringLiteral("{\"cmd\":\"DetectPort\",\"uuid\":\"%1\"}");
        QTest::newRow("unknown module") << QStringLiteral("{\"cmd\":\"Other.getUSBCardSerial\",\"uuid\":\"%1\"}");
        QTest::newRow("unknown command") << QStringLiteral("{\"cmd\":\"other.getusbcardserial\",\"uuid\":\"%1\"}");
        QTest::newRow("system command") << QStringLiteral("{\"cmd\":\"system.get\",\"uuid\":\"%1\"}");
    }
    // Each row is sent once on a fresh connection, after a handshake, so the dropped text is the
    // only thing that could have produced an answer.
    void malformedMessagesAreDropped()
    {
        QFETCH(QString, text);
        WsClient client;
        QVERIFY(client.open(m_iPort));
        const QString id = client.webconnect();
        // Rows with %1 get this connection's own id, so a missing answer cannot come from an
        // unknown uuid.
        client.send(text.contains(QLatin1String("%1")) ? text.arg(id) : text);
        // 300 ms with nothing received stands for "no answer"; a late answer would then show up as
        // the reply to the webconnect call below and fail the comparison.
        QVERIFY(client.silentFor(300));
        QVERIFY(client.isOpen());
        QCOMPARE(client.call(QStringLiteral("{\"cmd\":\"system.webconnect\"}")), handshakeText(0, id));
    }

    // The reference engine supports no USB device: a clear failure, correlated by sequence and uuid.
    void otherCommandReachesReferenceEngine()
    {
        WsClient client;
        QVERIFY(client.open(m_iPort));
        const QString id = client.webconnect();
        const QJsonObject answer = parse(client.call(
            QStringLiteral("{\"cmd\":\"other.getUSBCardSerial\",\"uuid\":\"%1\",\"sequence\":\"9\"}").arg(id)));
        // Only a non-zero code is required, with errorModule naming the engine function, not a
        // particular value.
        QVERIFY(answer.value(QStringLiteral("errorCode")).toInt() != 0);
        QVERIFY(answer.value(QStringLiteral("errorModule")).toString().contains(QLatin1String("VC_GetUSBCardSerial")));
        QCOMPARE(answer.value(QStringLiteral("sequence")).toString(), QStringLiteral("9"));
        QCOMPARE(answer.value(QStringLiteral("uuid")).toString(), id);
        // An answer carries no cmd member; this is what tells it apart from an event on the same
        // connection.
        QVERIFY(!answer.contains(QStringLiteral("cmd")));
    }

    // Without a browser window on this desktop the window stays registered
    // (5001); full screen still works against the reference engine.
    void fullScreenWithTheReferenceEngine()
    {
        WsClient client;
        QVERIFY(client.open(m_iPort));
        const QString id = client.webconnect();
        const QJsonObject created = parse(client.call(
            QStringLiteral("{\"cmd\":\"window.createWnd\",\"uuid\":\"%1\",\"sequence\":\"1\",\"rect\":{\"left\":0,\"top\":0,\"width\":64,\"height\":48}}").arg(id)));
        // The createWnd answer code is checked exactly; later commands on the same uuid still work
        // although creation did not fully succeed.
        QCOMPARE(created.value(QStringLiteral("errorCode")).toInt(), 5001);
        const QString full = QStringLiteral("{\"cmd\":\"video.fullScreen\",\"uuid\":\"%1\",\"sequence\":%2}");
        // sequence is sent as a JSON number here and read back with toInt, so the service keeps
        // its type.
        QCOMPARE(parse(client.call(full.arg(id).arg(2))).value(QStringLiteral("sequence")).toInt(), 2);
        // Leaving full screen: the page hears of it before the answer.
        const QJsonObject event = parse(client.call(full.arg(id).arg(3)));
        QCOMPARE(parse(client.next()).value(QStringLiteral("sequence")).toInt(), 3);
        QCOMPARE(event, (QJsonObject{{QStringLiteral("cmd"), QStringLiteral("window.onFullScreenChange")},
                                     {QStringLiteral("errorCode"), 0}, {QStringLiteral("errorModule"), QString()},
                                     {QStringLiteral("uuid"), id}, {QStringLiteral("full"), false}}));
        // The connection is closed explicitly so the window registered for this uuid is let go
        // before the next test.
        client.close();
    }

    // Rows that should upgrade get 101 and all others 403; the port is ignored and the name is
    // matched regardless of case, as the LOCALHOST row shows.
    void hostGuard_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("127.0.0.1 with port") << QByteArray("127.0.0.1:33686") << QByteArray("101");
        QTest::newRow("localhost") << QByteArray("localhost") << QByteArray("101");
        QTest::newRow("LOCALHOST with port") << QByteArray("LOCALHOST:1") << QByteArray("101");
        QTest::newRow("ipv6 loopback") << QByteArray("[::1]:33686") << QByteArray("101");
        QTest::newRow("foreign site") << QByteArray("evil.example:33686") << QByteArray("403");
        QTest::newRow("loopback as subdomain") << QByteArray("127.0.0.1.evil.example") << QByteArray("403");
        QTest::newRow("localhost as subdomain") << QByteArray("localhost.evil.example") << QByteArray("403");
        QTest::newRow("other loopback spelling") << QByteArray("0x7f000001") << QByteArray("403");
        QTest::newRow("no host") << QByteArray() << QByteArray("403");
    }
    void hostGuard()
    {
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, status);
        const QByteArray line = rawUpgrade(m_iPort, host);
        // On failure the actual status line is printed.
        QVERIFY2(line.startsWith("HTTP/1.1 " + status), line.constData());
    }

    void refusedUpgrades()
    {
        // Without a Sec-WebSocket-Key the handshake is refused as malformed; with version 8 the
        // service asks for an upgrade, and both are compared as whole status lines.
        QCOMPARE(rawUpgrade(m_iPort, "127.0.0.1", false), QByteArray("HTTP/1.1 400 Bad Request"));
        QCOMPARE(rawUpgrade(m_iPort, "127.0.0.1", true, "8"), QByteArray("HTTP/1.1 426 Upgrade Required"));
    }

    // A refused handshake, or a client that leaves before finishing its request,
    // must not leave a thread behind: a few ended connections' threads are
    // kept for reuse, so the count levels off instead of growing.
    void endedConnectionsReleaseTheirThreads()
    {
        // Each iteration opens two connections: one refused for lacking a key and one that sends
        // half a request line and is aborted.
        const auto churn = [this] {
            for (int i = 0; i < 40; ++i) {
                const QByteArray line = rawUpgrade(m_iPort, "127.0.0.1", false);
                QCOMPARE(line, QByteArray("HTTP/1.1 400 Bad Request"));
                QTcpSocket idle;
                idle.connectToHost(QHostAddress::LocalHost, quint16(m_iPort));
                QVERIFY(idle.waitForConnected(5000));
                idle.write("GET / HT");
                idle.waitForBytesWritten(1000);
                idle.abort();
            }
        };
        churn();
        // The pause lets the first pass's connections end, so the baseline already includes the
        // threads kept for reuse.
        QTest::qWait(500);
        const int afterFirst = m_pService->threadCount();
        churn();
        churn();
        // 120 more connections: a leak would show as 120 threads more.
        QVERIFY2(QTest::qWaitFor([&] { return m_pService->threadCount() <= afterFirst + 16; }, 10000),
                 qPrintable(QStringLiteral("%1 threads, %2 before").arg(m_pService->threadCount()).arg(afterFirst)));
        // After the churn the service must still complete a normal handshake.
        WsClient after;
        QVERIFY(after.open(m_iPort));
        QVERIFY(!after.webconnect().isEmpty());
    }
};

// Same channel with the recording fake engine in the service folder.
class TestWebSocketFakeEngine : public QObject
{
    Q_OBJECT
private slots:
    void otherModuleAnswers()
    {
        // A throwaway service folder just for this test, so its fake script does not affect the
        // shared service of TestWebSocket.
        ServiceFolder folder(true);
        folder.freshConfig();
        // The script maps engine function names to results; from the expectations below, a null
        // entry leads to a failure answer and an object is returned as the success answer.
        folder.writeFakeScript(QJsonObject{
            {QStringLiteral("VC_GetUSBCardSerial"), QJsonValue::Null},
            {QStringLiteral("VC_LogoutUSBDevice"), QJsonValue::Null},
            {QStringLiteral("VC_LoginUSBDefaultDevice"), QJsonObject{{QStringLiteral("errorCode"), 0},
                                                                     {QStringLiteral("userID"), 4}}}});
        ServiceProcess service(folder);
        // On a failed start the service's own failure text is printed.
        QVERIFY2(service.start(), qPrintable(service.failure()));
        WsClient client;
        QVERIFY(client.open(service.port()));
        const QString id = client.webconnect();

        // Failure answers are built by the service, indented, with the row's extra member.
        const QJsonObject serialFailure{{QStringLiteral("cardSer"), QString()},
                                        {QStringLiteral("errorCode"), -1},
                                        {QStringLiteral("errorModule"), QStringLiteral("VC_GetUSBCardSerial error!")},
                                        {QStringLiteral("sequence"), QStringLiteral("7")},
                                        {QStringLiteral("uuid"), id}};
        // Compared as text against the indented serialization of an object with alphabetically
        // ordered keys, so layout and member order must match exactly.
        QCOMPARE(client.call(QStringLiteral("{\"cmd\":\"other.getUSBCardSerial\",\"uuid\":\"%1\",\"sequence\":\"7\"}").arg(id)),
                 QString::fromUtf8(QJsonDocument(serialFailure).toJson(QJsonDocument::Indented)));
        const QJsonObject logoutFailure{{QStringLiteral("errorCode"), -1},
                                        {QStringLiteral("errorModule"), QStringLiteral("VC_LogoutUSBDevice error!")},
                                        {QStringLiteral("sequence"), QString()},
                                        {QStringLiteral("uuid"), id}};
        // Extra dotted parts after the command name are ignored, and a numeric sequence comes back
        // as an empty string, as logoutFailure expects.
        QCOMPARE(parse(client.call(QStringLiteral("{\"cmd\":\"other.logoutUSBDevice.extra\",\"uuid\":\"%1\",\"sequence\":7}").arg(id))),
                 logoutFailure);

        // A success answer is the engine's object unchanged; the request reached it unchanged.
        const QString login = QStringLiteral("{\"cmd\":\"other.loginUSBDefaultDevice\",\"uuid\":\"%1\",\"sequence\":\"8\",\"pin\":[1,2]}").arg(id);
        QCOMPARE(parse(client.call(login)),
                 (QJsonObject{{QStringLiteral("errorCode"), 0}, {QStringLiteral("userID"), 4}}));
        // The fake engine's log of calls, read from the folder; the login was the last call made.
        const QList<QJsonObject> calls = folder.fakeLog();
        QVERIFY(!calls.isEmpty());
        QCOMPARE(calls.last().value(QStringLiteral("fn")).toString(), QStringLiteral("VC_LoginUSBDefaultDevice"));
        // The recorded request equals the request as sent, including the pin array the service
        // does not use itself.
        QCOMPARE(calls.last().value(QStringLiteral("request")).toObject(), parse(login));

        // Back-to-back requests are answered in order.
        for (int i = 0; i < 20; ++i)
            client.send(QStringLiteral("{\"cmd\":\"other.logoutUSBDevice\",\"uuid\":\"%1\",\"sequence\":\"%2\"}").arg(id).arg(i));
        // All 20 requests are sent before any answer is read, so reading sequences 0 to 19 in turn
        // checks the order of answers.
        for (int i = 0; i < 20; ++i)
            QCOMPARE(parse(client.next()).value(QStringLiteral("sequence")).toString(), QString::number(i));
    }
};

int main(int argc, char* argv[])
{
    // A single application object serves both test classes and their sockets' event processing.
    QCoreApplication app(argc, argv);
    TestWebSocket a;
    TestWebSocketFakeEngine b;
    // Both classes always run with the same arguments; OR-ing the failure counts gives a non-zero
    // exit if either class had a failure.
    return QTest::qExec(&a, argc, argv) | QTest::qExec(&b, argc, argv);
}
#include "tst_websocket.moc"
