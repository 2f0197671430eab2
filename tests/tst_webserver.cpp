// WebServer in-process: delivery of answers and events to WebSocket pages.
#include "dispatch/messagedispatch.h"
#include "fake_engine/fake_engine.h"
#include "support/serviceprocess.h"
#include "support/wsclient.h"
#include "transport/webserver.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"
#include "engine/renderwidget.h"

#include <QTest>

#include <thread>

class TestWebServer : public QObject
{
    Q_OBJECT

    WebServer* m_pServer = nullptr;

private slots:
    void init()
    {
        FakeEngine::reset();
        m_pServer = new WebServer;
        const int port = ServiceFolder::findFreePortRange(1);
        m_pServer->start(port, port + 1);
        QCOMPARE(int(m_pServer->serverPort()), port);
    }
    void cleanup()
    {
        delete m_pServer;
        m_pServer = nullptr;
    }

    void answersAndEventsReachTheirPage()
    {
        WsClient a;
        WsClient b;
        QVERIFY(a.open(m_pServer->serverPort()));
        QVERIFY(b.open(m_pServer->serverPort()));
        const QString idA = a.webconnect();
        const QString idB = b.webconnect();
        MessageDispatch* pDispatch = m_pServer->dispatcher();
        const QString event = QStringLiteral(R"({"cmd":"window.onPluginEventHandler","uuid":"%1"})").arg(idA);
        const QString answer = QStringLiteral(R"({"errorCode":0,"uuid":"%1"})").arg(idB);
        emit pDispatch->messageResponse(idA, event);
        emit pDispatch->messageResponse(idB, answer);
        emit pDispatch->messageResponse(QStringLiteral("{nobody}"), answer);
        emit pDispatch->messageResponse(QStringLiteral("{nobody}"), event);
        emit pDispatch->messageResponse(idA, QStringLiteral("not json at all"));
        QCOMPARE(a.next(), event);
        QCOMPARE(a.next(), QStringLiteral("not json at all"));
        QCOMPARE(b.next(), answer);
        QVERIFY(a.silentFor(100));
        QVERIFY(b.silentFor(0));
    }

    void textsLeaveInTheOrderProduced()
    {
        WsClient client;
        QVERIFY(client.open(m_pServer->serverPort()));
        const QString id = client.webconnect();
        for (int i = 0; i < 50; ++i)
            emit m_pServer->dispatcher()->messageResponse(id, QString::number(i));
        for (int i = 0; i < 50; ++i)
            QCOMPARE(client.next(), QString::number(i));
    }

    // Answers produced while and after a page goes must neither block the
    // main thread nor reach the ended connection.
    void answersForAClosedPageAreDropped()
    {
        for (int round = 0; round < 10; ++round) {
            WsClient client;
            QVERIFY(client.open(m_pServer->serverPort()));
            const QString id = client.webconnect();
            client.socket().abort();
            for (int i = 0; i < 200; ++i) {
                emit m_pServer->dispatcher()->messageResponse(id, QStringLiteral("late"));
                QCoreApplication::processEvents();
            }
        }
        WsClient after;
        QVERIFY(after.open(m_pServer->serverPort()));
        QVERIFY(!after.webconnect().isEmpty());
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
        // Type 9 carries no uuid, so only the fisheye event finds the page.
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
};

QTEST_MAIN(TestWebServer)
#include "tst_webserver.moc"
