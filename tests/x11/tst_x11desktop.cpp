// Plug-in windows on a real X server with a real window manager: the X11
// desktop against windows of another client (XClient, standing for the
// browser and other applications), driven through the window commands.
// Everything is read back from the X server on the other client's connection.
#include "dispatch/messagedispatch.h"
#include "windows/renderwidget.h"
#include "fake_engine/fake_engine.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"
#include "windows/x11desktop.h"
#include "paintsolid.h"
#include "support/windowfixture.h"
#include "xclient.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QX11Info>
#include <QJsonDocument>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include <signal.h>

#include <xcb/xcb.h>

namespace {
QString text(const QJsonObject& obj) { return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)); }
QJsonObject parse(const QString& s) { return QJsonDocument::fromJson(s.toUtf8()).object(); }

const QString kUuid = QStringLiteral("{c0ffee00-2222-3333-4444-555555555555}");
const QColor kPageColour(0, 0, 255);
const QColor kPluginColour(255, 0, 0);
const QColor kOtherColour(0, 160, 0);
// Window-manager round trips take their time on a loaded machine; nothing here waits longer than needed.
constexpr int kWaitMs = 10000;

} // namespace

class TestX11Desktop : public QObject
{
    Q_OBJECT

    XClient m_x;
    MessageDispatch* m_pDispatch = nullptr;
    Outbox* m_pOutbox = nullptr;
    QSignalSpy* m_pAnswers = nullptr;
    QList<unsigned long> m_foreign;

    WindowControlManager* manager() { return WindowControlManager::instance(); }
    WindowControl* window() { return manager()->window(kUuid); }

    QJsonObject command(const QString& cmd, QJsonObject request = QJsonObject())
    {
        request.insert(QStringLiteral("cmd"), QStringLiteral("window.") + cmd);
        request.insert(QStringLiteral("uuid"), kUuid);
        m_pAnswers->clear();
        m_pOutbox->send(text(request));
        return m_pAnswers->isEmpty() ? QJsonObject() : parse(m_pAnswers->first().at(1).toString());
    }

    // A window of another application, managed and drawn before it is used.
    unsigned long foreignWindow(const QString& title, const QRect& rect, const QColor& colour = kPageColour)
    {
        const unsigned long w = m_x.createWindow(title, rect, colour);
        m_foreign.append(w);
        const bool bReady = QTest::qWaitFor([&] { return m_x.isManaged(w) && m_x.isViewable(w); }, kWaitMs);
        if (!bReady)
            qWarning() << "window not managed in time" << title;
        return w;
    }
    unsigned long browser(const QRect& rect = QRect(100, 120, 800, 600))
    {
        return foreignWindow(QStringLiteral("Camera page ") + kUuid + QStringLiteral(" - Chromium"), rect);
    }
    bool activate(unsigned long w)
    {
        m_x.activate(w);
        return QTest::qWaitFor([&] { return m_x.activeWindow() == w; }, kWaitMs);
    }
    // The plug-in window filled with its colour, as the engine would draw it.
    void paintPlugin()
    {
        paintSolid(window(), kPluginColour);
        paintSolid(window()->renderWidget(), kPluginColour);
    }
    unsigned long self() { return window()->selfHwnd(); }
    // The plug-in window is on the screen: mapped inside the browser window,
    // or taken in by the window manager (which moves it about until then).
    bool shown(bool embed) { return m_x.isViewable(self()) && (embed || m_x.isManaged(self())); }

    // Polls pred without running this process's event loop (and so its timers).
    static bool waitWithoutEvents(const std::function<bool()>& pred)
    {
        QElapsedTimer timer;
        timer.start();
        while (!pred()) {
            if (timer.elapsed() > kWaitMs)
                return false;
            QThread::msleep(10);
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(m_x.isOpen(), "no X server: run through with_x11.sh");
        QVERIFY(QTest::qWaitFor([&] { return m_x.hasWindowManager(); }, kWaitMs));
        QVERIFY2(dynamic_cast<X11Desktop*>(&desktop()), "the desktop of an xcb application is the X11 one");
    }

    void init()
    {
        FakeEngine::reset();
        m_pDispatch = new MessageDispatch;
        m_pOutbox = new Outbox(m_pDispatch);
        m_pAnswers = new QSignalSpy(m_pOutbox, &Outbox::text);
    }

    void cleanup()
    {
        for (const QString& uuid : manager()->uuids())
            manager()->releaseWindow(uuid);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Qt's requests reach the server before the windows they name go.
        xcb_connection_t* pConnection = QX11Info::connection();
        free(xcb_get_input_focus_reply(pConnection, xcb_get_input_focus(pConnection), nullptr));
        for (unsigned long w : qAsConst(m_foreign)) {
            if (m_x.exists(w))
                m_x.destroyWindow(w);
        }
        m_foreign.clear();
        // The window manager is done with them (and has moved the focus on)
        // before the next test starts.
        QVERIFY(QTest::qWaitFor([&] { return m_x.clientList().isEmpty(); }, kWaitMs));
        delete m_pAnswers;
        delete m_pOutbox;
        delete m_pDispatch;
    }

    // What the desktop reads is what the window manager shows.
    void readsTheWindowManagersView()
    {
        Desktop& rDesktop = desktop();
        const unsigned long hBack = foreignWindow(QStringLiteral("back"), QRect(50, 60, 300, 200));
        const unsigned long hFront = foreignWindow(QStringLiteral("Grüße ") + kUuid, QRect(400, 300, 320, 240));
        QVERIFY(activate(hFront));
        QTRY_VERIFY_WITH_TIMEOUT(m_x.stacking().indexOf(hFront) > m_x.stacking().indexOf(hBack), kWaitMs);

        const QList<NativeWindow> tops = rDesktop.topLevelWindows();
        QVERIFY(tops.indexOf(hFront) >= 0 && tops.indexOf(hFront) < tops.indexOf(hBack));
        QCOMPARE(rDesktop.windowAbove(hBack), NativeWindow(m_x.stacking().value(m_x.stacking().indexOf(hBack) + 1)));
        QCOMPARE(rDesktop.windowTitle(hFront), QStringLiteral("Grüße ") + kUuid);
        QCOMPARE(rDesktop.className(hFront), QStringLiteral("FakeBrowser"));
        QCOMPARE(rDesktop.foregroundWindow(), NativeWindow(hFront));
        QCOMPARE(rDesktop.parentWindow(hFront), NativeWindow(0));
        QVERIFY(rDesktop.childWindows(hFront).isEmpty());
        QVERIFY(rDesktop.isWindowVisible(hFront));
        // The outer rectangle is the window manager's frame; the client area lies inside it.
        const unsigned long hFrame = m_x.outermost(hFront);
        QVERIFY(hFrame != hFront);
        QCOMPARE(rDesktop.windowRect(hFront), m_x.outerRect(hFrame));
        QCOMPARE(rDesktop.clientOrigin(hFront), m_x.rootPosition(hFront));
        QVERIFY(rDesktop.windowRect(hFront).contains(QRect(m_x.rootPosition(hFront), QSize(320, 240))));
        QVERIFY(rDesktop.monitorOf(hFront).primary);
        QCOMPARE(rDesktop.monitorOf(hFront).rect, QGuiApplication::primaryScreen()->geometry());
        // Bare openbox has no panel.
        QCOMPARE(rDesktop.primaryTaskbar(), NativeWindow(0));

        // Gone windows answer nothing and break nothing.
        m_x.destroyWindow(hBack);
        QVERIFY(!rDesktop.isWindow(hBack));
        QCOMPARE(rDesktop.windowRect(hBack), QRect());
        QCOMPARE(rDesktop.windowTitle(hBack), QString());
        rDesktop.setTopmost(hBack, true);
        rDesktop.setWindowRegion(hBack, QRegion(0, 0, 5, 5));
        QVERIFY(rDesktop.isWindow(hFront));
    }

    // What the desktop keeps from the window system's events follows every
    // change: moves and sizes (told at once), titles, the focus, the end.
    void keepsUpWithChanges()
    {
        Desktop& rDesktop = desktop();
        const unsigned long hOther = foreignWindow(QStringLiteral("other"), QRect(500, 400, 200, 150));
        const unsigned long hBrowser = browser(QRect(100, 120, 400, 300));
        const unsigned long hFrame = m_x.outermost(hBrowser);
        QCOMPARE(rDesktop.windowRect(hBrowser), m_x.outerRect(hFrame));
        QCOMPARE(rDesktop.windowTitle(hBrowser), m_x.title(hBrowser));
        QList<NativeWindow> changed;
        const QMetaObject::Connection told = connect(&rDesktop, &Desktop::windowGeometryChanged, this,
                                                     [&changed](NativeWindow w) { changed.append(w); });

        m_x.moveWindow(hBrowser, QPoint(260, 210));
        QTRY_VERIFY_WITH_TIMEOUT(changed.contains(hBrowser), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.windowRect(hBrowser), m_x.outerRect(m_x.outermost(hBrowser)), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.clientOrigin(hBrowser), m_x.rootPosition(hBrowser), kWaitMs);

        changed.clear();
        m_x.resizeWindow(hBrowser, QSize(480, 360));
        QTRY_VERIFY_WITH_TIMEOUT(changed.contains(hBrowser), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.windowRect(hBrowser).size(), m_x.outerRect(m_x.outermost(hBrowser)).size(),
                                  kWaitMs);
        QVERIFY(rDesktop.windowRect(hBrowser).contains(QRect(m_x.rootPosition(hBrowser), QSize(480, 360))));

        m_x.setTitle(hBrowser, QStringLiteral("another page"));
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.windowTitle(hBrowser), QStringLiteral("another page"), kWaitMs);

        QVERIFY(activate(hOther));
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.foregroundWindow(), NativeWindow(hOther), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.topLevelWindows().value(0), NativeWindow(hOther), kWaitMs);
        QVERIFY(activate(hBrowser));
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.foregroundWindow(), NativeWindow(hBrowser), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rDesktop.windowAbove(hOther), NativeWindow(hBrowser), kWaitMs);

        m_x.destroyWindow(hBrowser);
        QTRY_VERIFY_WITH_TIMEOUT(!rDesktop.isWindow(hBrowser), kWaitMs);
        QCOMPARE(rDesktop.windowRect(hBrowser), QRect());
        QCOMPARE(rDesktop.windowTitle(hBrowser), QString());
        QVERIFY(rDesktop.isWindow(hOther));
        disconnect(told);
    }

    // Directly behind any other managed window, whether the window manager
    // honours restacking siblings or not; the others keep their order.
    void placeBehindAmongManagedWindows_data()
    {
        QTest::addColumn<int>("front");  // index, bottom to top, among A B C D
        QTest::newRow("behind the bottom one") << 0;
        QTest::newRow("behind the second") << 1;
        QTest::newRow("behind the third") << 2;
        QTest::newRow("behind the top one") << 3;
    }
    void placeBehindAmongManagedWindows()
    {
        QFETCH(int, front);
        QVector<unsigned long> others;
        for (const char* szName : {"A", "B", "C", "D"})
            others.append(foreignWindow(QString::fromLatin1(szName), QRect(40 * others.size(), 40, 200, 150)));
        const unsigned long hMoved = foreignWindow(QStringLiteral("moved"), QRect(500, 400, 200, 150));
        QVERIFY(activate(others.last()));
        m_x.restack(hMoved, 0, true);
        const auto order = [&] {
            QVector<unsigned long> result;
            for (unsigned long w : m_x.stacking()) {
                if (w == hMoved || others.contains(w))
                    result.append(w);
            }
            return result;
        };
        QTRY_COMPARE_WITH_TIMEOUT(order(), (QVector<unsigned long>{others[0], others[1], others[2], others[3], hMoved}), kWaitMs);

        desktop().placeBehind(hMoved, others.at(front), false);
        QVector<unsigned long> expected = others;
        expected.insert(front, hMoved);
        const auto names = [&](const QVector<unsigned long>& windows) {
            QStringList list;
            for (unsigned long w : windows)
                list.append(w == hMoved ? QStringLiteral("moved") : QString(QChar('A' + others.indexOf(w))));
            return list.join(QLatin1Char(' '));
        };
        QTRY_COMPARE_WITH_TIMEOUT(names(order()), names(expected), kWaitMs);
        QCOMPARE(m_x.activeWindow(), others.last());
    }

    void topmostBand()
    {
        Desktop& rDesktop = desktop();
        const unsigned long hTop = foreignWindow(QStringLiteral("on top"), QRect(50, 50, 300, 200));
        const unsigned long hOther = foreignWindow(QStringLiteral("other"), QRect(100, 100, 300, 200), kOtherColour);
        rDesktop.setTopmost(hTop, true);
        QTRY_VERIFY_WITH_TIMEOUT(m_x.isAbove(hTop), kWaitMs);
        QVERIFY(activate(hOther));
        QVERIFY(m_x.stacking().indexOf(hTop) > m_x.stacking().indexOf(hOther));
        QVERIFY(!m_x.isAbove(hOther));

        // In and out again before the window manager has answered (it is
        // paused): no request is lost for the state it still shows.
        const pid_t wmPid = pid_t(qEnvironmentVariableIntValue("X11_TEST_WM_PID"));
        QVERIFY2(wmPid > 0, "with_x11.sh names the window manager's process");
        const auto toggle = [&](bool first, bool second, unsigned long hActivate) {
            QCOMPARE(::kill(wmPid, SIGSTOP), 0);
            rDesktop.setTopmost(hTop, first);
            rDesktop.setTopmost(hTop, second);
            // Requests of one connection are taken in order: once this one
            // is answered, so are the two before.
            rDesktop.setForegroundWindow(hActivate);
            QCOMPARE(::kill(wmPid, SIGCONT), 0);
            QTRY_COMPARE_WITH_TIMEOUT(m_x.activeWindow(), hActivate, kWaitMs);
        };
        toggle(false, true, hTop);
        QVERIFY(m_x.isAbove(hTop));
        toggle(false, false, hOther);
        QVERIFY(!m_x.isAbove(hTop));
        toggle(true, false, hTop);
        QVERIFY(!m_x.isAbove(hTop));
        QVERIFY(m_x.stacking().indexOf(hTop) > m_x.stacking().indexOf(hOther));
    }

    // Where the window lands: embedded at the rectangle inside the browser
    // window; a follower on the screen at the client origin plus the
    // rectangle ("Chrome") or the frame's corner plus the rectangle (others).
    void createLandsOverTheRectangle_data()
    {
        QTest::addColumn<bool>("embed");
        QTest::addColumn<QString>("className");
        QTest::newRow("embedded") << true << "";
        QTest::newRow("embedded Chrome") << true << "Chrome";
        QTest::newRow("follower") << false << "";
        QTest::newRow("follower Chrome") << false << "Chrome";
    }
    void createLandsOverTheRectangle()
    {
        QFETCH(bool, embed);
        QFETCH(QString, className);
        const unsigned long hBrowser = browser();
        const QRect rect(30, 40, 320, 240);
        const QJsonObject answer = command(QStringLiteral("createWnd"),
                                           {{"embed", embed}, {"className", className}, {"rect", WindowFixture::rectJson(rect)}});
        QCOMPARE(answer.value(QStringLiteral("errorCode")).toInt(), 0);
        QVERIFY(window());
        QCOMPARE(window()->parentHwnd(), NativeWindow(hBrowser));
        // Plug-in windows are no page.
        QCOMPARE(desktop().className(self()), X11Desktop::ownClassName());
        QCOMPARE(window()->renderHwnd(), NativeWindow(0));

        QTRY_VERIFY_WITH_TIMEOUT(shown(embed), kWaitMs);
        if (embed) {
            QCOMPARE(m_x.parentOf(self()), hBrowser);
            QTRY_COMPARE_WITH_TIMEOUT(m_x.geometry(self()), rect, kWaitMs);
            QCOMPARE(desktop().parentWindow(self()), NativeWindow(hBrowser));
            QCOMPARE(desktop().childWindows(hBrowser), QList<NativeWindow>{self()});
        } else {
            const QPoint corner = className.isEmpty() ? m_x.outerRect(m_x.outermost(hBrowser)).topLeft()
                                                      : m_x.rootPosition(hBrowser);
            QTRY_COMPARE_WITH_TIMEOUT(QRect(m_x.rootPosition(self()), m_x.geometry(self()).size()),
                                      rect.translated(corner), kWaitMs);
        }
    }

    void followerFollowsTheBrowser()
    {
        const unsigned long hBrowser = browser();
        const QRect rect(30, 40, 320, 240);
        command(QStringLiteral("createWnd"), {{"embed", false}, {"className", "Chrome"}, {"rect", WindowFixture::rectJson(rect)}});
        QTRY_VERIFY_WITH_TIMEOUT(shown(false), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_x.rootPosition(self()), m_x.rootPosition(hBrowser) + rect.topLeft(), kWaitMs);
        const QPoint before = m_x.rootPosition(hBrowser);
        m_x.moveWindow(hBrowser, QPoint(250, 200));
        QTRY_VERIFY_WITH_TIMEOUT(m_x.rootPosition(hBrowser) != before, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_x.rootPosition(self()), m_x.rootPosition(hBrowser) + rect.topLeft(), kWaitMs);
    }

    // A new rectangle from the page: the window moves there and stays shown
    // (hidden and shown again on the way), without taking the browser's focus.
    void geometryCommandMovesTheWindow_data()
    {
        QTest::addColumn<bool>("embed");
        QTest::newRow("embedded") << true;
        QTest::newRow("follower") << false;
    }
    void geometryCommandMovesTheWindow()
    {
        QFETCH(bool, embed);
        const unsigned long hBrowser = browser();
        command(QStringLiteral("createWnd"), {{"embed", embed}, {"className", "Chrome"}, {"rect", WindowFixture::rectJson(QRect(30, 40, 320, 240))}});
        QTRY_VERIFY_WITH_TIMEOUT(shown(embed), kWaitMs);
        QVERIFY(activate(hBrowser));
        const QRect moved(60, 70, 200, 100);
        command(QStringLiteral("setWndGeometry"), {{"rect", WindowFixture::rectJson(moved)}});
        const QRect expected = embed ? moved : moved.translated(m_x.rootPosition(hBrowser));
        // Shown again: inside the browser window, or taken in by the window manager anew.
        QTRY_VERIFY_WITH_TIMEOUT(shown(embed), kWaitMs);
        QCOMPARE(m_x.parentOf(self()) == hBrowser, embed);
        QTRY_COMPARE_WITH_TIMEOUT(QRect(embed ? m_x.geometry(self()).topLeft() : m_x.rootPosition(self()),
                                        m_x.geometry(self()).size()), expected, kWaitMs);
        QCOMPARE(m_x.activeWindow(), hBrowser);
    }

    // Full screen takes the embedded window out of the browser window and puts it back afterwards.
    void fullScreenAndBack()
    {
        const unsigned long hBrowser = browser();
        const QRect rect(30, 40, 320, 240);
        command(QStringLiteral("createWnd"), {{"embed", true}, {"rect", WindowFixture::rectJson(rect)}});
        QTRY_VERIFY_WITH_TIMEOUT(m_x.isViewable(self()), kWaitMs);
        RenderWidget* pRender = window()->renderWidget();

        const auto video = [&](QJsonObject request) {
            request.insert(QStringLiteral("cmd"), QStringLiteral("video.fullScreen"));
            request.insert(QStringLiteral("uuid"), kUuid);
            m_pOutbox->send(text(request));
        };
        video({{"full", true}});
        QVERIFY(pRender->isFullScreen());
        QVERIFY(m_x.parentOf(self()) != hBrowser);
        const unsigned long hRender = pRender->winId();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QTRY_COMPARE_WITH_TIMEOUT(QRect(m_x.rootPosition(hRender), m_x.geometry(hRender).size()), screen, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_x.isViewable(hRender), kWaitMs);

        video({{"full", false}});
        QVERIFY(!pRender->isFullScreen());
        QTRY_COMPARE_WITH_TIMEOUT(m_x.parentOf(self()), hBrowser, kWaitMs);
        // The page puts its window back in place when it hears full screen ended.
        command(QStringLiteral("setWndGeometry"), {{"rect", WindowFixture::rectJson(rect)}});
        QTRY_COMPARE_WITH_TIMEOUT(m_x.geometry(self()), rect, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_x.isViewable(self()), kWaitMs);
        QVERIFY(!m_x.isManaged(self()));
    }

    // With another application in front, the follower stays directly above
    // the browser, and that application keeps the focus.
    void followerStaysDirectlyAboveTheBrowser_data()
    {
        QTest::addColumn<QString>("disturbance");
        QTest::newRow("plug-in sent to the bottom") << "lower plug-in";
        QTest::newRow("plug-in raised over the other application") << "raise plug-in";
        QTest::newRow("browser raised without the focus") << "raise browser";
    }
    void followerStaysDirectlyAboveTheBrowser()
    {
        QFETCH(QString, disturbance);
        const unsigned long hBrowser = browser();
        command(QStringLiteral("createWnd"), {{"embed", false}, {"rect", WindowFixture::rectJson(QRect(30, 40, 320, 240))}});
        QTRY_VERIFY_WITH_TIMEOUT(m_x.isManaged(self()), kWaitMs);
        const unsigned long hOther = foreignWindow(QStringLiteral("editor"), QRect(500, 500, 400, 300), kOtherColour);
        QVERIFY(activate(hOther));
        const auto directlyAbove = [&] {
            const QVector<unsigned long> order = m_x.stacking();
            return order.indexOf(self()) == order.indexOf(hBrowser) + 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(directlyAbove(), kWaitMs);

        if (disturbance == QLatin1String("lower plug-in"))
            m_x.restack(self(), 0, false);
        else if (disturbance == QLatin1String("raise plug-in"))
            m_x.restack(self(), 0, true);
        else
            m_x.restack(hBrowser, 0, true);
        // The window manager acts while this process handles no events, so no timer puts it back yet.
        QVERIFY(waitWithoutEvents([&] { return !directlyAbove(); }));
        QTRY_VERIFY_WITH_TIMEOUT(directlyAbove(), kWaitMs);
        QCOMPARE(m_x.activeWindow(), hOther);
    }

    // A cut hole shows what lies below: the page, whether the plug-in window
    // is inside the browser window or above it.
    void holeShowsThePage_data()
    {
        QTest::addColumn<bool>("embed");
        QTest::addColumn<int>("round");
        QTest::newRow("embedded") << true << 0;
        QTest::newRow("follower") << false << 0;
        QTest::newRow("embedded, rounded") << true << 20;
    }
    void holeShowsThePage()
    {
        QFETCH(bool, embed);
        QFETCH(int, round);
        const unsigned long hBrowser = browser();
        const QRect rect(30, 40, 320, 240);
        command(QStringLiteral("createWnd"), {{"embed", embed}, {"className", "Chrome"}, {"rect", WindowFixture::rectJson(rect)}});
        paintPlugin();
        QVERIFY(activate(hBrowser));
        QTRY_VERIFY_WITH_TIMEOUT(shown(embed), kWaitMs);
        const QPoint origin = m_x.rootPosition(hBrowser) + rect.topLeft();
        QTRY_COMPARE_WITH_TIMEOUT(m_x.rootPosition(self()), origin, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_x.pixel(origin + QPoint(100, 100)), kPluginColour, kWaitMs);

        const QRect hole(60, 50, 120, 90);
        command(QStringLiteral("cuttingPartWindow"), {{"rect", WindowFixture::rectJson(hole)}, {"round", round}});
        QVERIFY(window()->region());
        QTRY_COMPARE_WITH_TIMEOUT(m_x.boundingShape(self()), *window()->region(), kWaitMs);
        QVERIFY(!m_x.boundingShape(self()).contains(hole.center()));
        QTRY_COMPARE_WITH_TIMEOUT(m_x.pixel(origin + hole.center()), kPageColour, kWaitMs);
        QCOMPARE(m_x.pixel(origin + QPoint(10, 10)), kPluginColour);
        QCOMPARE(m_x.pixel(origin + QPoint(hole.right() + 10, hole.center().y())), kPluginColour);

        command(QStringLiteral("repairPartWindow"), {{"rect", WindowFixture::rectJson(hole)}, {"round", round}});
        QTRY_COMPARE_WITH_TIMEOUT(m_x.pixel(origin + hole.center()), kPluginColour, kWaitMs);
    }

    // The browser window goes, and the embedded window inside it with it. The
    // service goes on: the window stays registered, hidden, on a new native
    // window, and comes back in the next browser window that asks.
    void destroyedBrowserThenNewParent()
    {
        const unsigned long hFirst = browser();
        const QRect rect(30, 40, 320, 240);
        command(QStringLiteral("createWnd"), {{"embed", true}, {"rect", WindowFixture::rectJson(rect)}});
        paintPlugin();
        const QRect hole(10, 10, 50, 50);
        command(QStringLiteral("cuttingPartWindow"), {{"rect", WindowFixture::rectJson(hole)}});
        const unsigned long hOld = self();
        QTRY_VERIFY_WITH_TIMEOUT(m_x.isViewable(hOld), kWaitMs);
        QPointer<WindowControl> pWindow = window();

        m_x.destroyWindow(hFirst);
        QVERIFY(!m_x.exists(hOld));
        QTRY_VERIFY_WITH_TIMEOUT(pWindow && pWindow->isHiddenByParentDestroy(), kWaitMs);
        QCOMPARE(window(), pWindow.data());
        QVERIFY(!window()->isVisible());
        QVERIFY(self() != hOld);
        QVERIFY(m_x.exists(self()));
        QVERIFY(!m_x.isViewable(self()));
        // Timer ticks and commands meanwhile do no harm.
        QTest::qWait(300);
        command(QStringLiteral("setWndGeometry"), {{"rect", WindowFixture::rectJson(rect)}});
        QCOMPARE(window(), pWindow.data());

        const unsigned long hSecond = browser(QRect(200, 150, 700, 500));
        QVERIFY(activate(hSecond));
        QCOMPARE(command(QStringLiteral("updateParentWnd")).value(QStringLiteral("errorCode")).toInt(), 0);
        QCOMPARE(window()->parentHwnd(), NativeWindow(hSecond));
        QVERIFY(window()->isVisible());
        QVERIFY(!window()->isHiddenByParentDestroy());
        QTRY_VERIFY_WITH_TIMEOUT(m_x.isViewable(self()), kWaitMs);
        QCOMPARE(m_x.parentOf(self()), hSecond);
        QCOMPARE(m_x.geometry(self()), rect);
        QCOMPARE(m_x.boundingShape(self()), *window()->region());
        const QPoint origin = m_x.rootPosition(hSecond) + rect.topLeft();
        QTRY_COMPARE_WITH_TIMEOUT(m_x.pixel(origin + QPoint(100, 100)), kPluginColour, kWaitMs);
        QCOMPARE(m_x.pixel(origin + hole.center()), kPageColour);

        // And it goes along with the next one too.
        const unsigned long hNew = self();
        m_x.destroyWindow(hSecond);
        QTRY_VERIFY_WITH_TIMEOUT(self() != hNew && window()->isHiddenByParentDestroy(), kWaitMs);
    }
};

QTEST_MAIN(TestX11Desktop)
#include "tst_x11desktop.moc"
