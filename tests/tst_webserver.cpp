// WebServer in-process: delivery of answers and events to WebSocket pages.
#include "dispatch/messagedispatch.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/fake_slf.h"
#include "support/rawhttp.h"
#include "support/serviceprocess.h"
#include "support/wsclient.h"
#include "transport/webserver.h"
#include "transport/worker.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"
#include "windows/renderwidget.h"

#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <thread>

class TestWebServer : public QObject
{
    Q_OBJECT

    MessageDispatch m_dispatch;
    WebServer* m_pServer = nullptr;

private slots:
    void init()
    {
        FakeEngine::reset();
        FakeSlf::reset();
        m_pServer = new WebServer(m_dispatch);
        const int port = ServiceFolder::findFreePortRange(1);
        m_pServer->start(port, port + 1);
        QCOMPARE(int(m_pServer->serverPort()), port);
    }
    void cleanup()
    {
        delete m_pServer;
        m_pServer = nullptr;
    }

    void eventsReachTheirPageOnly()
    {
        WsClient a;
        WsClient b;
        QVERIFY(a.open(m_pServer->serverPort()));
        QVERIFY(b.open(m_pServer->serverPort()));
        const QString idA = a.webconnect();
        b.webconnect();
        const QByteArray event = QStringLiteral(R"({"cmd":"window.onPluginEventHandler","uuid":"%1"})").arg(idA).toUtf8();
        m_pServer->onPageEvent(idA, event);
        m_pServer->onPageEvent(QStringLiteral("{nobody}"), event);
        QCOMPARE(a.next(), QString::fromUtf8(event));
        QVERIFY(a.silentFor(100));
        QVERIFY(b.silentFor(0));
        // An event of no page goes to every page.
        m_pServer->onPageEvent(QString(), "{\"cmd\":\"video.onGetVoiceInfo\"}");
        QCOMPARE(a.next(), QStringLiteral("{\"cmd\":\"video.onGetVoiceInfo\"}"));
        QCOMPARE(b.next(), QStringLiteral("{\"cmd\":\"video.onGetVoiceInfo\"}"));
    }

    void textsLeaveInTheOrderProduced()
    {
        WsClient client;
        QVERIFY(client.open(m_pServer->serverPort()));
        const QString id = client.webconnect();
        for (int i = 0; i < 50; ++i)
            m_pServer->onPageEvent(id, QByteArray::number(i));
        for (int i = 0; i < 50; ++i)
            QCOMPARE(client.next(), QString::number(i));
    }

    // However connections share threads, one's end leaves the others on its
    // thread served, and a shared thread outlives all of its connections.
    void connectionsEndAlongsideOthers_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("a thread per connection") << 0;
        QTest::newRow("one shared thread") << 1;
        QTest::newRow("two shared threads") << 2;
    }
    void connectionsEndAlongsideOthers()
    {
        QFETCH(int, threads);
        m_pServer->setConnectionThreads(threads);
        const int port = m_pServer->serverPort();
        const QString version = QStringLiteral(R"({"cmd":"window.getLocalServiceVersion","uuid":"%1","sequence":"%2"})");
        const auto answers = [&](WsClient& page, const QString& id, const QString& sequence) {
            const QString answer = page.call(version.arg(id, sequence));
            return QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("sequence")).toString()
                == sequence;
        };
        for (int round = 0; round < 3; ++round) {
            WsClient kept;
            QVERIFY(kept.open(port));
            const QString keptId = kept.webconnect();
            {
                WsClient a;
                WsClient b;
                QVERIFY(a.open(port));
                QVERIFY(b.open(port));
                a.webconnect();
                b.webconnect();
                a.close();
                b.socket().abort();
                // A one-request connection ends by itself.
                QVERIFY(postJson(port, version.arg(QString(), QStringLiteral("h")).toUtf8()).closed);
            }
            QVERIFY(answers(kept, keptId, QStringLiteral("after")));
            WsClient later;
            QVERIFY(later.open(port));
            QVERIFY(answers(later, later.webconnect(), QStringLiteral("later")));
            m_pServer->onPageEvent(keptId, "event");
            QCOMPARE(kept.next(), QStringLiteral("event"));
        }
        if (threads > 0) {
            const QList<QThread*> listThreads = m_pServer->findChildren<QThread*>();
            QVERIFY(listThreads.size() <= threads);
            for (QThread* pThread : listThreads)
                QVERIFY(pThread->isRunning());
        }
    }

    // Events produced while and after a page goes must neither block the
    // main thread nor reach the ended connection.
    void eventsForAClosedPageAreDropped()
    {
        for (int round = 0; round < 10; ++round) {
            WsClient client;
            QVERIFY(client.open(m_pServer->serverPort()));
            const QString id = client.webconnect();
            client.socket().abort();
            for (int i = 0; i < 200; ++i) {
                m_pServer->onPageEvent(id, "late");
                QCoreApplication::processEvents();
            }
        }
        WsClient after;
        QVERIFY(after.open(m_pServer->serverPort()));
        QVERIFY(!after.webconnect().isEmpty());
    }

    // An HTTP request that names a WebSocket page's uuid acts on nothing: it
    // ends at once, empty, and leaves the page's WebSocket as it was.
    void httpRequestCannotTakeOverAWebSocketPage()
    {
        WsClient page;
        QVERIFY(page.open(m_pServer->serverPort()));
        const QString id = page.webconnect();
        const QByteArray request =
            QStringLiteral(R"({"cmd":"window.getLocalServiceVersion","uuid":"%1","sequence":"h"})").arg(id).toUtf8();
        const RawResponse http = postJson(m_pServer->serverPort(), request);
        QVERIFY(http.closed);
        QCOMPARE(http.body, QByteArray());
        QVERIFY(page.silentFor(100));
        const QString answer = page.call(
            QStringLiteral(R"({"cmd":"window.getLocalServiceVersion","uuid":"%1","sequence":"w"})").arg(id));
        QCOMPARE(QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("sequence")).toString(),
                 QStringLiteral("w"));
        m_pServer->onPageEvent(id, "event");
        QCOMPARE(page.next(), QStringLiteral("event"));
    }

    // A page's answers leave in the order of its requests: the point list's
    // answer, worked out on a thread, comes before the empty answer of a
    // command sent after it, so a page pairing order with calls is never wrong.
    void answersKeepTheOrderOfRequests()
    {
        WsClient page;
        QVERIFY(page.open(m_pServer->serverPort()));
        const QString id = page.webconnect();
        FakeSlf::setResult(1, {{1, 2, 3, 4, 5}});
        FakeSlf::setBlockUntilReleased(true);
        QTemporaryDir dir;
        QFile pointFile(dir.filePath(QStringLiteral("points.slf")));
        QVERIFY(pointFile.open(QIODevice::WriteOnly));
        pointFile.close();
        page.send(QStringLiteral(R"({"cmd":"video.getSlfPointList","uuid":"%1","sequence":"1","filePath":"%2"})")
                      .arg(id, pointFile.fileName()));
        QVERIFY(QTest::qWaitFor([] { return FakeSlf::waitForBlockedCalls(1, 0); }, 5000));
        page.send(QStringLiteral(R"({"cmd":"video.setPlayMode","uuid":"%1","sequence":"2"})").arg(id));
        page.send(QStringLiteral(R"({"cmd":"window.getLocalServiceVersion","uuid":"%1","sequence":"3"})").arg(id));
        // Nothing overtakes the answer still being worked out; events do not wait.
        QVERIFY(page.silentFor(200));
        m_pServer->onPageEvent(id, "event");
        QCOMPARE(page.next(), QStringLiteral("event"));
        FakeSlf::release();
        const QJsonObject points = QJsonDocument::fromJson(page.next().toUtf8()).object();
        QCOMPARE(points.value(QStringLiteral("sequence")).toString(), QStringLiteral("1"));
        QCOMPARE(points.value(QStringLiteral("points")).toArray().size(), 1);
        QCOMPARE(page.next(), QString(""));
        QCOMPARE(QJsonDocument::fromJson(page.next().toUtf8()).object().value(QStringLiteral("sequence")).toString(),
                 QStringLiteral("3"));
    }

    // A request that has no answer (unknown command, not JSON) holds nothing up.
    void unansweredRequestsDoNotHoldLaterAnswers()
    {
        WsClient page;
        QVERIFY(page.open(m_pServer->serverPort()));
        const QString id = page.webconnect();
        page.send(QStringLiteral(R"({"cmd":"video.noSuchCommand","uuid":"%1","sequence":"1"})").arg(id));
        page.send(QStringLiteral("not json"));
        const QString answer = page.call(
            QStringLiteral(R"({"cmd":"window.getLocalServiceVersion","uuid":"%1","sequence":"2"})").arg(id));
        QCOMPARE(QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("sequence")).toString(),
                 QStringLiteral("2"));
    }

    void requestsReachTheEngine()
    {
        WsClient client;
        QVERIFY(client.open(m_pServer->serverPort()));
        const QString id = client.webconnect();
        FakeEngine::setAnswer(QStringLiteral("VC_GetUSBCardSerial"), QJsonObject{{"cardSer", "S"}, {"uuid", id}});
        const QString answer = client.call(QStringLiteral(R"({"cmd":"other.getUSBCardSerial","uuid":"%1"})").arg(id));
        QCOMPARE(QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("cardSer")).toString(),
                 QStringLiteral("S"));
        QCOMPARE(FakeEngine::callNames(), QStringList{QStringLiteral("VC_GetUSBCardSerial")});
    }

    // A page's window: created over the WebSocket, its engine events pushed to
    // the page from an engine thread, released when the page goes.
    void windowLifeOverWebSocket()
    {
        auto pOwnDesktop = std::make_unique<SimulatedDesktop>();
        SimulatedDesktop* pDesktop = pOwnDesktop.get();
        setDesktop(std::move(pOwnDesktop));
        WsClient client;
        QVERIFY(client.open(m_pServer->serverPort()));
        const QString id = client.webconnect();
        SimulatedDesktop::WindowSpec spec;
        spec.title = QStringLiteral("Live view ") + id;
        spec.rect = QRect(0, 0, 800, 600);
        pDesktop->createWindow(spec);
        const QString answer = client.call(
            QStringLiteral(R"({"cmd":"window.createWnd","uuid":"%1","sequence":"1","rect":{"left":0,"top":0,"width":64,"height":48}})").arg(id));
        QCOMPARE(answer, QStringLiteral(R"({"errorCode":0,"errorModule":0,"sequence":"1","uuid":"%1"})").arg(id));
        WindowControl* pWindow = WindowControlManager::instance()->window(id);
        QVERIFY(pWindow);

        QWidget* pRender = pWindow->renderWidget();
        std::thread engineThread([&] { FakeEngine::fire(9, pRender, {{"level", 3}}); FakeEngine::fire(4, pRender, {{"pan", 1}}); });
        engineThread.join();
        // Type 9 carries no uuid in its text, yet it goes to the page whose window raised it.
        const QJsonObject voice = QJsonDocument::fromJson(client.next().toUtf8()).object();
        QCOMPARE(voice.value(QStringLiteral("cmd")).toString(), QStringLiteral("video.onGetVoiceInfo"));
        QVERIFY(!voice.contains(QStringLiteral("uuid")));
        QCOMPARE(voice.value(QStringLiteral("level")).toInt(), 3);
        const QJsonObject event = QJsonDocument::fromJson(client.next().toUtf8()).object();
        QCOMPARE(event.value(QStringLiteral("cmd")).toString(), QStringLiteral("window.onFisheyePTZInfo"));
        QCOMPARE(event.value(QStringLiteral("uuid")).toString(), id);
        QVERIFY(client.silentFor(100));

        FakeEngine::clearCalls();
        client.close();
        QVERIFY(QTest::qWaitFor([&] { return !WindowControlManager::instance()->window(id); }, 5000));
        QCOMPARE(FakeEngine::callNames(), (QStringList{"VC_StopRealPlayAll", "VC_DestroyedWnd", "VC_StopAudioPlay",
                                                       "VC_StopAlarmChan", "VC_StopVoiceTalk"}));
    }

    // A page that does not read what is sent to it is closed once it holds
    // more than its bound, and what it held is freed; a page that reads is
    // served on, whatever the other one does.
    void unreadTextsCloseTheirConnection()
    {
        const int port = m_pServer->serverPort();
        QTcpSocket deaf;
        // Qt would otherwise read everything into the test's own memory.
        deaf.setReadBufferSize(4096);
        deaf.connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(deaf.waitForConnected(5000));
        deaf.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return deaf.bytesAvailable() > 0; }, 5000));
        QVERIFY(deaf.readAll().startsWith("HTTP/1.1 101"));
        WsClient reader;
        QVERIFY(reader.open(port));
        const QString readerId = reader.webconnect();
        // The service gave the deaf page the id of its connection: an event of no page reaches it.
        const QByteArray baEvent(1024 * 1024, 'e');
        const int iEvents = 40;
        for (int i = 0; i < iEvents; ++i) {
            m_pServer->onPageEvent(QString(), baEvent);
            QCOMPARE(reader.next().size(), baEvent.size());
        }
        QTRY_COMPARE_WITH_TIMEOUT(Worker::outgoingBytes(), qint64(0), 5000);
        // Reading at last, the deaf page finds its connection ended short of all it was sent.
        deaf.setReadBufferSize(0);
        qint64 iReceived = 0;
        QVERIFY(QTest::qWaitFor([&] {
            iReceived += deaf.readAll().size();
            return deaf.state() != QAbstractSocket::ConnectedState;
        }, 10000));
        QVERIFY(iReceived < qint64(iEvents) * baEvent.size());
        m_pServer->onPageEvent(readerId, "still here");
        QCOMPARE(reader.next(), QStringLiteral("still here"));
    }
};

QTEST_MAIN(TestWebServer)
#include "tst_webserver.moc"
