// Following the browser window, z-order, taskbars, a destroyed browser, and
// the window region and cover margins, against the simulated desktop.
#include "dispatch/messagedispatch.h"
#include "support/windowfixture.h"
#include "windows/renderwidget.h"
#include "fake_engine/fake_engine.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {
const QString kUuid = QStringLiteral("{bbbbbbbb-2222-3333-4444-555555555555}");

// Counts the geometry changes a widget goes through.
class ResizeCounter : public QObject
{
public:
    explicit ResizeCounter(QWidget* pWidget) { pWidget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            ++count;
        return false;
    }
};
} // namespace

class TestTracking : public QObject, public WindowFixture
{
    Q_OBJECT

    NativeWindow m_hBrowser = 0;

    WindowControlManager* manager() { return WindowControlManager::instance(); }
    WindowControl* window() { return manager()->window(kUuid); }

    void command(const QString& cmd, const QJsonObject& request = QJsonObject())
    {
        sendRequest(QStringLiteral("window.") + cmd, request, kUuid);
    }
    NativeWindow topLevel(const QString& title, const QRect& rect, const QString& cls = QStringLiteral("App"))
    {
        return foreignWindow(title, cls, rect);
    }
    void create(bool embed, const QString& className = QString(), const QRect& rect = QRect(100, 200, 400, 300))
    {
        command(QStringLiteral("createWnd"),
                {{"embed", embed}, {"className", className},
                 {"rect", rectJson(rect)}});
        QVERIFY(window());
        m_pDesktop->clearCalls();
    }
    QString self() const { return QString::number(WindowControlManager::instance()->window(kUuid)->selfHwnd()); }

private slots:
    void init()
    {
        setUpWindows();
        m_hBrowser = topLevel(QStringLiteral("Page ") + kUuid, QRect(50, 40, 1200, 800), QStringLiteral("Chrome_WidgetWin_1"));
        m_pDesktop->setForeground(m_hBrowser);
    }
    void cleanup() { tearDownWindows(); }

    void followerIsReplacedOnTheNextTick()
    {
        create(false);
        QCOMPARE(window()->geometry(), QRect(150, 240, 400, 300));
        m_pDesktop->moveWindow(m_hBrowser, QRect(80, 60, 1200, 800));
        // The registry's 15 ms timer does it without being asked.
        QTRY_COMPARE(window()->geometry(), QRect(180, 260, 400, 300));
        QVERIFY(m_pDesktop->callsTo(QStringLiteral("placeBehind")).contains(
            QStringLiteral("placeBehind %1 %2 1").arg(self()).arg(m_pDesktop->primaryTaskbar())));
    }

    void stillBrowserCostsNoPlacement()
    {
        create(false);
        window()->followBrowser();
        m_pDesktop->clearCalls();
        ResizeCounter counter(window());
        for (int i = 0; i < 10; ++i)
            window()->followBrowser();
        QCOMPARE(counter.count, 0);
        QVERIFY(m_pDesktop->calls().isEmpty());
    }

    // An embedded window moves with the browser by itself and is redrawn once
    // the browser has rested: on the sixth quiet tick.
    void embeddedRedrawAfterTheBrowserRests()
    {
        create(true);
        window()->checkBrowserMove();  // learns the starting position
        for (int i = 0; i < 6; ++i)
            window()->checkBrowserMove();
        ResizeCounter counter(window());
        m_pDesktop->moveWindow(m_hBrowser, QRect(60, 40, 1200, 800));
        window()->checkBrowserMove();  // the move
        for (int quiet = 1; quiet <= 5; ++quiet) {
            window()->checkBrowserMove();
            QCOMPARE(counter.count, 0);
        }
        window()->checkBrowserMove();
        QCOMPARE(counter.count, 2);  // one pixel larger and back
        QCOMPARE(window()->geometry(), QRect(100, 200, 400, 300));
        for (int i = 0; i < 10; ++i)
            window()->checkBrowserMove();
        QCOMPARE(counter.count, 2);
    }

    void fullScreenChromeHidesTheTaskbar()
    {
        const NativeWindow hRender = m_pDesktop->createWindow({QString(), QStringLiteral("Chrome_RenderWidgetHostHWND"), QRect(58, 151, 1184, 681), QPoint(), true, false}, m_hBrowser);
        create(false, QStringLiteral("Chrome"));
        const NativeWindow hTaskbar = m_pDesktop->primaryTaskbar();
        const NativeWindow hButton = m_pDesktop->startButton();
        QCOMPARE(window()->renderHwnd(), hRender);
        QVERIFY(!window()->isBrowserFullScreen());

        // The page goes full screen: the browser covers the monitor and the page starts at its top.
        m_pDesktop->moveWindow(m_hBrowser, QRect(0, 0, 1920, 1080));
        m_pDesktop->moveWindow(hRender, QRect(0, 0, 1920, 1080));
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}}}});
        QVERIFY(window()->isBrowserFullScreen());
        QVERIFY(!m_pDesktop->isWindowVisible(hTaskbar));
        QVERIFY(!m_pDesktop->isWindowVisible(hButton));
        command(QStringLiteral("showWnd"));
        QVERIFY(m_pDesktop->isTopmost(window()->selfHwnd()));
        QVERIFY(window()->isTopMost());

        m_pDesktop->moveWindow(m_hBrowser, QRect(50, 40, 1200, 800));
        m_pDesktop->moveWindow(hRender, QRect(58, 151, 1184, 681));
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 200}, {"height", 100}}}});
        QVERIFY(!window()->isBrowserFullScreen());
        QVERIFY(m_pDesktop->isWindowVisible(hTaskbar));
        QVERIFY(m_pDesktop->isWindowVisible(hButton));
    }

    // A window without a browser (the browser went) is not over a full-screen
    // page: a taskbar hidden for the page comes back at its next placing.
    void browserGoneEndsFullScreen()
    {
        const NativeWindow hRender = m_pDesktop->createWindow({QString(), QStringLiteral("Chrome_RenderWidgetHostHWND"), QRect(58, 151, 1184, 681), QPoint(), true, false}, m_hBrowser);
        create(false, QStringLiteral("Chrome"));
        QCOMPARE(window()->renderHwnd(), hRender);
        m_pDesktop->moveWindow(m_hBrowser, QRect(0, 0, 1920, 1080));
        m_pDesktop->moveWindow(hRender, QRect(0, 0, 1920, 1080));
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 1920}, {"height", 1080}}}});
        QVERIFY(window()->isBrowserFullScreen());
        QVERIFY(!m_pDesktop->isWindowVisible(m_pDesktop->primaryTaskbar()));

        m_pDesktop->destroyWindow(m_hBrowser);
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 200}, {"height", 100}}}});
        QVERIFY(!window()->isBrowserFullScreen());
        QVERIFY(m_pDesktop->isWindowVisible(m_pDesktop->primaryTaskbar()));
        QVERIFY(m_pDesktop->isWindowVisible(m_pDesktop->startButton()));
    }

    void otherBrowsersLeaveTheTaskbarAlone()
    {
        create(false, QStringLiteral("Firefox"));
        m_pDesktop->moveWindow(m_hBrowser, QRect(0, 0, 1920, 1080));
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 10}, {"height", 10}}}});
        QVERIFY(window()->isBrowserFullScreen());
        QVERIFY(m_pDesktop->isWindowVisible(m_pDesktop->primaryTaskbar()));
    }

    void releaseShowsAHiddenTaskbar()
    {
        create(false, QStringLiteral("Chrome"));
        m_pDesktop->showWindow(m_pDesktop->primaryTaskbar(), false);
        manager()->releaseWindow(kUuid);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(m_pDesktop->isWindowVisible(m_pDesktop->primaryTaskbar()));
    }

    // Who is in front decides where a follower goes.
    void activation()
    {
        create(false);
        const QString taskbar = QString::number(m_pDesktop->primaryTaskbar());
        // Browser in front: directly behind the taskbar.
        window()->checkActivation();
        QCOMPARE(m_pDesktop->calls(), (QStringList{"setTopmost " + self() + " 0", "placeBehind " + self() + " " + taskbar + " 1"}));

        // Another application in front: directly above the browser, and the focus goes back.
        const NativeWindow hOther = topLevel(QStringLiteral("Editor"), QRect(0, 0, 300, 300));
        // Behind the last topmost window the plug-in window stayed in the
        // normal band (as on Win32): the editor comes in between.
        m_pDesktop->placeBehind(hOther, window()->selfHwnd(), false);
        QCOMPARE(m_pDesktop->windowAbove(m_hBrowser), hOther);
        m_pDesktop->setForeground(hOther);
        m_pDesktop->clearCalls();
        window()->checkActivation();
        const NativeWindow hAbove = m_pDesktop->windowAbove(m_hBrowser);
        QCOMPARE(hAbove, window()->selfHwnd());
        QCOMPARE(m_pDesktop->calls().last(), QStringLiteral("setForegroundWindow %1").arg(hOther));
        QCOMPARE(m_pDesktop->foregroundWindow(), hOther);
        // Already there: nothing more to do.
        m_pDesktop->clearCalls();
        window()->checkActivation();
        QVERIFY(m_pDesktop->calls().isEmpty());

        // Nothing in front at all: placed, but nobody to give the focus back to.
        m_pDesktop->setForeground(0);
        m_pDesktop->placeBehind(m_hBrowser, window()->selfHwnd(), false);
        m_pDesktop->clearCalls();
        window()->checkActivation();
        QVERIFY(m_pDesktop->callsTo(QStringLiteral("setForegroundWindow")).isEmpty());
        QCOMPARE(m_pDesktop->windowAbove(m_hBrowser), window()->selfHwnd());

        // The plug-in window itself in front counts like the browser.
        m_pDesktop->setForeground(window()->selfHwnd());
        m_pDesktop->clearCalls();
        window()->checkActivation();
        QCOMPARE(m_pDesktop->callsTo(QStringLiteral("placeBehind")), QStringList{"placeBehind " + self() + " " + taskbar + " 1"});
    }

    // Placing a follower asks for activation, which on Win32 does not take
    // the foreground from another application: it stays in front, and the
    // follower goes back directly above the browser, behind it.
    void followerLeavesAnotherApplicationInFront()
    {
        create(false);
        const NativeWindow hSelf = window()->selfHwnd();
        const NativeWindow hOther = topLevel(QStringLiteral("Editor"), QRect(0, 0, 300, 300));
        m_pDesktop->setForeground(hOther);
        m_pDesktop->moveWindow(m_hBrowser, QRect(80, 60, 1200, 800));
        window()->followBrowser();
        QCOMPARE(window()->geometry(), QRect(180, 260, 400, 300));
        QVERIFY(m_pDesktop->callsTo(QStringLiteral("placeBehind")).contains(
            QStringLiteral("placeBehind %1 %2 1").arg(hSelf).arg(m_pDesktop->primaryTaskbar())));
        QCOMPARE(m_pDesktop->foregroundWindow(), hOther);
        QCOMPARE(m_pDesktop->activeWindow(), hSelf);

        window()->checkActivation();
        QCOMPARE(m_pDesktop->foregroundWindow(), hOther);
        QCOMPARE(m_pDesktop->windowAbove(m_hBrowser), hSelf);
        const QList<NativeWindow> order = m_pDesktop->stackingOrder();
        QVERIFY(order.indexOf(hOther) < order.indexOf(hSelf));
    }

    void embeddedWindowsAreNotRestacked()
    {
        create(true);
        m_pDesktop->setForeground(topLevel(QStringLiteral("Editor"), QRect(0, 0, 300, 300)));
        m_pDesktop->moveWindow(m_hBrowser, QRect(70, 40, 1200, 800));
        // Both timers pass it by: it moves with the browser by itself.
        QTest::qWait(250);
        QVERIFY(m_pDesktop->calls().isEmpty());
        QCOMPARE(window()->geometry(), QRect(100, 200, 400, 300));
    }

    // The embedded window goes down with the browser and is told afterwards:
    // it lives on, hidden, on a new native window, and forgets the dead browser.
    void browserDestroyedThenNewParent()
    {
        const NativeWindow hRender = m_pDesktop->createWindow({QString(), QStringLiteral("Chrome_RenderWidgetHostHWND"), QRect(58, 151, 1184, 681), QPoint(), true, false}, m_hBrowser);
        create(true, QStringLiteral("Chrome"));
        const NativeWindow hOld = window()->selfHwnd();
        QCOMPARE(m_pDesktop->parentWindow(hOld), m_hBrowser);
        QCOMPARE(window()->renderHwnd(), hRender);
        m_pDesktop->destroyWindow(m_hBrowser);
        QVERIFY(window());
        QVERIFY(!m_pDesktop->isWindow(hOld));
        QVERIFY(window()->selfHwnd() != hOld);
        QVERIFY(!window()->isVisible());
        QVERIFY(window()->isHiddenByParentDestroy());
        QCOMPARE(window()->parentHwnd(), NativeWindow(0));
        QCOMPARE(window()->renderHwnd(), NativeWindow(0));
        // Commands meanwhile leave it hidden and out of any window.
        command(QStringLiteral("setWndGeometry"), {{"rect", rectJson(QRect(10, 20, 300, 200))}});
        QVERIFY(!window()->isVisible());
        QCOMPARE(m_pDesktop->parentWindow(window()->selfHwnd()), NativeWindow(0));

        const NativeWindow hNew = topLevel(QStringLiteral("reopened"), QRect(0, 0, 800, 600));
        m_pDesktop->setForeground(hNew);
        command(QStringLiteral("updateParentWnd"));
        QVERIFY(window()->parentChanged());
        QCOMPARE(window()->parentHwnd(), hNew);
        QCOMPARE(m_pDesktop->parentWindow(window()->selfHwnd()), hNew);
        QVERIFY(window()->isVisible());
        QVERIFY(!window()->isHiddenByParentDestroy());
        command(QStringLiteral("updateParentWnd"));
        QVERIFY(!window()->parentChanged());
    }

    void d3dWindowGetsClipSiblings()
    {
        const NativeWindow hD3d = m_pDesktop->createWindow({QString(), QStringLiteral("Intermediate D3D Window"), QRect(58, 71, 100, 100), QPoint(), true, false}, m_hBrowser);
        create(true, QStringLiteral("Chrome"));
        QCOMPARE(window()->d3dHwnd(), hD3d);
        QVERIFY(m_pDesktop->hasClipSiblings(hD3d));
    }

    // Holes: a window starts without a region; cuts and repairs work on what it has.
    void regions()
    {
        create(false, QString(), QRect(0, 0, 400, 300));
        const NativeWindow self = window()->selfHwnd();
        command(QStringLiteral("repairPartWindow"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 10}, {"height", 10}}}});
        QVERIFY(!window()->region().has_value());
        QVERIFY(!m_pDesktop->windowRegion(self).has_value());

        command(QStringLiteral("cuttingPartWindow"), {{"rect", QJsonObject{{"left", -5}, {"top", -5}, {"width", 20}, {"height", 20}}}});
        QCOMPARE(*m_pDesktop->windowRegion(self), QRegion(0, 0, 400, 300).subtracted(QRegion(0, 0, 20, 20)));

        command(QStringLiteral("cuttingPartWindow"), {{"rect", QJsonObject{{"left", 100}, {"top", 100}, {"width", 50}, {"height", 40}}}});
        command(QStringLiteral("repairPartWindow"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 20}, {"height", 20}}}});
        QCOMPARE(*m_pDesktop->windowRegion(self), QRegion(0, 0, 400, 300).subtracted(QRegion(100, 100, 50, 40)));

        // Resizing fills every hole inside the new size.
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 0}, {"top", 0}, {"width", 500}, {"height", 300}}}});
        QCOMPARE(*m_pDesktop->windowRegion(self), QRegion(0, 0, 500, 300));
        // Moving keeps the holes.
        command(QStringLiteral("cuttingPartWindow"), {{"rect", QJsonObject{{"left", 10}, {"top", 10}, {"width", 10}, {"height", 10}}}});
        const QRegion cut = *m_pDesktop->windowRegion(self);
        command(QStringLiteral("setWndGeometry"), {{"rect", QJsonObject{{"left", 50}, {"top", 0}, {"width", 500}, {"height", 300}}}});
        QCOMPARE(*m_pDesktop->windowRegion(self), cut);
    }

    void roundedHole()
    {
        create(false, QString(), QRect(0, 0, 400, 300));
        command(QStringLiteral("cuttingPartWindow"), {{"round", 20}, {"rect", QJsonObject{{"left", 100}, {"top", 100}, {"width", 100}, {"height", 100}}}});
        const QRegion region = *window()->region();
        QVERIFY(!region.contains(QPoint(150, 150)));   // inside the hole
        QVERIFY(region.contains(QPoint(100, 100)));    // a rounded-off corner stays
        QVERIFY(!region.contains(QPoint(150, 100)));   // the middle of an edge is cut
        QVERIFY(region.contains(QPoint(99, 150)));
    }

    void cover_data()
    {
        QTest::addColumn<QString>("position");
        QTest::addColumn<int>("size");
        QTest::addColumn<QRect>("window");
        QTest::addColumn<QRect>("render");
        QTest::newRow("left 40") << "left" << 40 << QRect(140, 50, 360, 300) << QRect(-40, 0, 400, 300);
        QTest::newRow("top 30") << "top" << 30 << QRect(100, 80, 400, 270) << QRect(0, -30, 400, 300);
        QTest::newRow("right 25") << "right" << 25 << QRect(100, 50, 375, 300) << QRect(0, 0, 400, 300);
        QTest::newRow("bottom 10") << "bottom" << 10 << QRect(100, 50, 400, 290) << QRect(0, 0, 400, 300);
        QTest::newRow("capitalised position ignored") << "Left" << 40 << QRect(100, 50, 400, 300) << QRect(0, 0, 400, 300);
    }
    void cover()
    {
        QFETCH(QString, position);
        QFETCH(int, size);
        QFETCH(QRect, window);
        QFETCH(QRect, render);
        // Embedded, so geometry is in page coordinates.
        create(true, QString(), QRect(100, 50, 400, 300));
        command(QStringLiteral("setWndCover"), {{"position", position}, {"size", size}});
        QCOMPARE(this->window()->geometry(), window);
        QCOMPARE(this->window()->renderWidget()->geometry(), render);
        // Back to 0: the window has its edge again.
        command(QStringLiteral("setWndCover"), {{"position", position}, {"size", 0}});
        QCOMPARE(this->window()->geometry(), QRect(100, 50, 400, 300));
        QCOMPARE(this->window()->renderWidget()->geometry(), QRect(0, 0, 400, 300));
    }

    void coverOnAWindowFillingItsParent()
    {
        command(QStringLiteral("createWnd"), {{"parentWnd", QString::number(m_hBrowser)},
                                              {"rect", QJsonObject{{"left", 100}, {"top", 50}, {"width", 400}, {"height", 300}}}});
        command(QStringLiteral("setWndCover"), {{"position", "left"}, {"size", 40}});
        QCOMPARE(window()->geometry(), QRect(0, 0, 400, 300));
        QCOMPARE(window()->renderWidget()->geometry(), QRect(0, 0, 400, 300));
    }
};

QTEST_MAIN(TestTracking)
#include "tst_tracking.moc"
