// The HTTP request channel: JSON bodies, the long poll for events, and the
// bookkeeping of HTTP pages, with a WebServer in this process (shortened
// intervals) and raw TCP clients.
#include "dispatch/messagedispatch.h"
#include "fake_engine/fake_engine.h"
#include "messages/messages.h"
#include "support/rawhttp.h"
#include "support/serviceprocess.h"
#include "transport/pageregistry.h"
#include "transport/webserver.h"
#include "transport/worker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {
// The poll and liveness intervals are shortened so the tests finish quickly; both are handed to
// the server in init(). Because a page polling every kPollMs stays well inside kLivenessMs,
// continuous polling keeps it alive, while a wait of kLivenessMs + 300 lets it lapse.
const int kPollMs = 400;
const int kLivenessMs = 800;
// Builds the long-poll body for one page; for example, get("A") yields
// {"cmd":"system.get","uuid":"A"}.
QByteArray get(const QString& page) { return QStringLiteral(R"({"cmd":"system.get","uuid":"%1"})").arg(page).toUtf8(); }
QString eventText(const QString& page, int n)
{
    // The counter n makes each event's text unique, so a test can tell which queued event a poll
    // returned and in what order.
    return QStringLiteral(R"({"cmd":"window.onPluginEventHandler","uuid":"%1","n":%2})").arg(page).arg(n);
}
} // namespace

class TestHttp : public QObject
{
    Q_OBJECT

    MessageDispatch m_dispatch;
    WebServer* m_pServer = nullptr;
    int m_iPort = 0;

    // The default 10 s client timeout is far longer than kPollMs, so a poll ends because the
    // server answers, not because the client gives up.
    RawResponse post(const QByteArray& body, int timeoutMs = 10000) { return postJson(m_iPort, body, timeoutMs); }
    void emitText(const QString& page, const QString& text) { m_pServer->onPageEvent(page, text.toUtf8()); }

private slots:
    void init()
    {
        // QtTest runs init() before every test function, so each test gets a fresh server with
        // empty page state, and no FakeEngine answers carried over from earlier tests.
        FakeEngine::reset();
        m_pServer = new WebServer(m_dispatch);
        m_pServer->setHttpIntervals(kPollMs, kLivenessMs);
        m_iPort = ServiceFolder::findFreePortRange(1);
        m_pServer->start(m_iPort, m_iPort + 1);
        QVERIFY(m_pServer->isListening());
    }
    void cleanup()
    {
        // cleanup() runs after every test. The answer timeout is a static setting that
        // unansweredRequestEndsEmpty lowers to 300 ms, so it is put back here to keep that value
        // out of later tests.
        delete m_pServer;
        Worker::setAnswerTimeoutMs(60000);
    }

    void webconnectWithHeaders()
    {
        const RawResponse r = post(R"({"cmd":"system.webconnect"})");
        QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(r.header("Content-Type"), QByteArray("text/html"));
        QCOMPARE(r.header("Access-Control-Allow-Origin"), QByteArray("*"));
        const QJsonObject answer = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), 0);
        // The body must equal, byte for byte, the handshake built from the uuid the server itself
        // returned. closed shows the server ends the connection after answering.
        QCOMPARE(r.body, messages::handshake(answer.value(QStringLiteral("uuid")).toString(), true));
        QVERIFY(r.closed);
        // Every request gets a connection id of its own.
        const RawResponse again = post(R"({"cmd":"system.webconnect"})");
        // Comparing the two uuids shows that a second webconnect does not reuse the first id.
        QVERIFY(QJsonDocument::fromJson(again.body).object().value(QStringLiteral("uuid")) != answer.value(QStringLiteral("uuid")));
    }

    void continueThenAnswer()
    {
        const QByteArray body = R"({"cmd":"window.getLocalServiceVersion","uuid":"P","sequence":"1"})";
        const QByteArray head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n";
        // The body follows only after the interim answer, as a careful client does.
        const RawResponse r = rawHttp(m_iPort, {head, body}, 10000, 300);
        // The interim 100 Continue must come first, followed directly by the final 200 on the same
        // connection.
        QVERIFY2(r.raw.startsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), r.raw.constData());
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("localServiceVersion")).toString(),
                 QStringLiteral(LOCALSERVICE_VERSION));
    }

    void bodyInSeveralSegments_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        const QByteArray body = R"({"cmd":"window.getLocalServiceVersion","uuid":"P","sequence":"2"})";
        const QByteArray head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        QTest::newRow("head, then body") << QList<QByteArray>{head, body};
        QTest::newRow("body split") << QList<QByteArray>{head + body.left(10), body.mid(10)};
        QTest::newRow("head split") << QList<QByteArray>{head.left(20), head.mid(20) + body};
        const QByteArray chunked = "POST / HTTP/1.1\r\nHost: localhost:1\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Chunk sizes are written in hex: 20 becomes "14". The remainder of the body forms a
        // second chunk, and the zero-size chunk ends the body. A Host of localhost with a port is
        // also accepted.
        QTest::newRow("chunked") << QList<QByteArray>{chunked + QByteArray::number(20, 16) + "\r\n" + body.left(20) + "\r\n",
                                                     QByteArray::number(body.size() - 20, 16) + "\r\n" + body.mid(20) + "\r\n0\r\n\r\n"};
    }
    void bodyInSeveralSegments()
    {
        QFETCH(QList<QByteArray>, pieces);
        const RawResponse r = rawHttp(m_iPort, pieces, 10000, 200);
        // Every row must come back with sequence "2", which proves the server reassembled the
        // pieces into the complete JSON body.
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("sequence")).toString(), QStringLiteral("2"));
    }

    void refusedRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        // A Host that is not local is refused with 403, both for a POST and for a GET with a query
        // string.
        QTest::newRow("foreign host") << QByteArray("POST / HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}") << QByteArray("HTTP/1.1 403 Forbidden");
        QTest::newRow("foreign host image") << QByteArray("GET /a.bmp?x=1&data=abc HTTP/1.1\r\nHost: evil.example:33686\r\n\r\n") << QByteArray("HTTP/1.1 403 Forbidden");
        // A Content-Length of 3000000 is above 2 MiB (2097152). Only one body byte is sent, so the
        // refusal has to be based on the header alone.
        QTest::newRow("body over 2 MiB") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n\r\n{") << QByteArray("HTTP/1.1 413 Payload Too Large");
        // A first line that is not an HTTP request line gets 400, and the connection is closed.
        QTest::newRow("not http") << QByteArray("hello there\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
    }
    void refusedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        const RawResponse r = rawHttp(m_iPort, {request});
        QCOMPARE(r.statusLine, status);
        QVERIFY(r.closed);
    }

    void chunkedBodyOverTheLimitIsRefused()
    {
        QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        const QByteArray chunk(1024 * 1024, 'x');
        // Three chunks of 1 MiB total 3145728 bytes, which exceeds 2097152. No terminating chunk
        // is sent, so the chunk sizes alone have to trigger the 413.
        for (int i = 0; i < 3; ++i)
            request += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
        const RawResponse r = rawHttp(m_iPort, {request});
        QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 413 Payload Too Large"));
    }

    // A request nobody answers is ended, not left hanging.
    void unansweredRequestEndsEmpty()
    {
        // The shortened timeout lets the unanswered command end within 300 ms. An unknown command
        // and a body that is not JSON both end as an empty 200 followed by a closed connection.
        Worker::setAnswerTimeoutMs(300);
        const RawResponse r = post(R"({"cmd":"window.noSuchCommand","uuid":"P"})");
        QVERIFY(r.closed);
        QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(r.body, QByteArray());
        const RawResponse garbage = post("not json");
        QVERIFY(garbage.closed);
        QCOMPARE(garbage.body, QByteArray());
    }

    void pollTimesOutThenPageIsDropped()
    {
        const RawResponse first = post(get("A"));
        // A page that has no queued events gets "timeout" when its poll ends.
        QCOMPARE(first.body, QByteArray("timeout"));
        // Silent past the liveness interval: dropped, next poll answered "invalid".
        QTest::qWait(kLivenessMs + 300);
        // "invalid" is returned once to the page that lapsed; the next poll starts it over again.
        QCOMPARE(post(get("A")).body, QByteArray("invalid"));
        // After "invalid" the page starts afresh.
        QCOMPARE(post(get("A")).body, QByteArray("timeout"));
    }

    // A page that keeps polling without events stays alive, however often its polls time out.
    void pollingPageStaysAlive()
    {
        for (int i = 0; i < 3; ++i)
            QCOMPARE(post(get("A")).body, QByteArray("timeout"));
    }

    void droppedMarkerFadesWithOtherPolls()
    {
        QCOMPARE(post(get("A")).body, QByteArray("timeout"));
        QTest::qWait(kLivenessMs + 300);
        // Another page polls once: A's marker goes from -5 to -4 and A is no longer "invalid".
        emitText(QStringLiteral("B"), eventText(QStringLiteral("B"), 1));
        // An event queued before the poll arrives is returned to that poll directly.
        QCOMPARE(post(get("B")).body, eventText(QStringLiteral("B"), 1).toUtf8());
        QCOMPARE(post(get("A")).body, QByteArray("timeout"));
    }

    void eventWakesThePoll()
    {
        // HttpCall keeps the request open in the background. After 100 ms, which is less than
        // kPollMs, the poll must still be pending.
        HttpCall poll(m_iPort, postRequest(get("P")));
        QTest::qWait(100);
        QVERIFY(!poll.isFinished());
        emitText(QStringLiteral("P"), eventText(QStringLiteral("P"), 1));
        QVERIFY(poll.waitFinished(2000));
        // The poll woken by the event answers "timeout" rather than the event itself. The event
        // stays queued, which is why the next poll returns event 1.
        QCOMPARE(poll.response().body, QByteArray("timeout"));
        // Two queued events need two polls, in order.
        emitText(QStringLiteral("P"), eventText(QStringLiteral("P"), 2));
        QCOMPARE(post(get("P")).body, eventText(QStringLiteral("P"), 1).toUtf8());
        QCOMPARE(post(get("P")).body, eventText(QStringLiteral("P"), 2).toUtf8());
        // Page Q sees none of P's events.
        QCOMPARE(post(get("Q")).body, QByteArray("timeout"));
    }

    void secondPollReplacesTheFirst()
    {
        HttpCall first(m_iPort, postRequest(get("P")));
        QTest::qWait(100);
        HttpCall second(m_iPort, postRequest(get("P")));
        // The first poll ends within kPollMs / 2, before its own interval has run out, because the
        // second poll for the same page has taken its place.
        QVERIFY(first.waitFinished(kPollMs / 2));
        QCOMPARE(first.response().body, QByteArray("timeout"));
        emitText(QStringLiteral("P"), eventText(QStringLiteral("P"), 1));
        QVERIFY(second.waitFinished(2000));
        QCOMPARE(second.response().body, QByteArray("timeout"));
    }

    void disconnect()
    {
        emitText(QStringLiteral("P"), eventText(QStringLiteral("P"), 1));
        emitText(QStringLiteral("P"), eventText(QStringLiteral("P"), 2));
        QCOMPARE(post(get("P")).body, eventText(QStringLiteral("P"), 1).toUtf8());
        HttpCall poll(m_iPort, postRequest(get("Q")));
        QTest::qWait(100);
        const RawResponse bye = post(R"({"cmd":"system.disconnect","uuid":"P"})");
        // Page P still has event 2 queued at this point; the disconnect discards it together with
        // the page.
        QCOMPARE(bye.body, QByteArray("disconnect"));
        // The page's queued event went with it.
        QCOMPARE(post(get("P")).body, QByteArray("timeout"));
        QCOMPARE(post(R"({"cmd":"system.disconnect","uuid":"Q"})").body, QByteArray("disconnect"));
        QVERIFY(poll.waitFinished(2000));
        // Disconnecting Q ends Q's open poll, and that poll answers "timeout".
        QCOMPARE(poll.response().body, QByteArray("timeout"));
    }

    void eventQueueIsBounded()
    {
        // With N as kMaxQueuedEvents, events 0 to N + 75 are emitted. Only the newest N are kept,
        // so the oldest event left, and the first one a poll returns, is 76.
        for (int i = 0; i < PageRegistry::kMaxQueuedEvents + 76; ++i)
            emitText(QStringLiteral("P"), eventText(QStringLiteral("P"), i));
        QCOMPARE(post(get("P")).body, eventText(QStringLiteral("P"), 76).toUtf8());
    }

    void commandAnsweredUnderItsPage()
    {
        // Sets the answer FakeEngine gives for VC_GetUSBCardSerial; the test then expects cardSer
        // "S1" in the answer to other.getUSBCardSerial.
        FakeEngine::setAnswer(QStringLiteral("VC_GetUSBCardSerial"), {{"cardSer", "S1"}});
        const RawResponse r = post(R"({"cmd":"other.getUSBCardSerial","uuid":"page-7","sequence":"3"})");
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("cardSer")).toString(), QStringLiteral("S1"));
        // No uuid at all: still answered.
        const RawResponse bare = post(R"({"cmd":"window.getLocalServiceVersion"})");
        QCOMPARE(QJsonDocument::fromJson(bare.body).object().value(QStringLiteral("errorCode")).toInt(), 0);
    }
};

// QTEST_MAIN supplies main() and runs every private slot as a test. The .moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestHttp)
#include "tst_http.moc"
