// The plug-in window over a real Chromium page (Debian's chromium in app
// mode, software rendering) on a real X server and window manager: found by
// the uuid in the page title, laid over the page rectangle, and a cut hole
// showing the page, all read back as pixels from the screen.
#include "dispatch/messagedispatch.h"
#include "windows/renderwidget.h"
#include "fake_engine/fake_engine.h"
#include "windows/windowcontrol.h"
#include "windows/windowcontrolmanager.h"
#include "windows/x11desktop.h"
#include "paintsolid.h"
#include "support/windowfixture.h"
#include "xclient.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QX11Info>

#include <xcb/xcb.h>

namespace {
QString text(const QJsonObject& obj) { return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)); }

const QString kUuid = QStringLiteral("{0badcafe-2222-3333-4444-555555555555}");
const QColor kPageColour(0, 0, 255);
const QColor kPluginColour(255, 0, 0);
// A browser starting on a loaded machine takes its time.
constexpr int kStartMs = 60000;
constexpr int kWaitMs = 15000;

} // namespace

// Drives the service's window code inside this process against one Chromium started once for the
// whole run. initTestCase waits for Chromium's window and its drawn page, init gives each row a
// fresh dispatcher and fake engine, and cleanup releases every window a row created.
class TestX11Chromium : public QObject
{
    Q_OBJECT

    XClient m_x;
    QTemporaryDir m_dir;
    QProcess m_browser;
    // X window of the Chromium top-level, 0 until findBrowser sees the uuid in a title; each row
    // expects it as the parent.
    unsigned long m_hBrowser = 0;
    // Created in init and deleted in cleanup, so every row uses its own dispatcher.
    MessageDispatch* m_pDispatch = nullptr;

    WindowControlManager* manager() { return WindowControlManager::instance(); }
    // Null until a createWnd for kUuid has been handled.
    WindowControl* window() { return manager()->window(kUuid); }

    // Adds the window. prefix and the fixed uuid and passes a default Reply, so no answer is read
    // here; rows check the effects on the screen instead.
    void command(const QString& cmd, QJsonObject request = QJsonObject())
    {
        request.insert(QStringLiteral("cmd"), QStringLiteral("window.") + cmd);
        request.insert(QStringLiteral("uuid"), kUuid);
        m_pDispatch->dispatchText(text(request).toUtf8(), Reply());
    }
    // The uuid reaches the title through the page's <title>; 0 is returned while no top-level
    // shows it yet.
    unsigned long findBrowser() const
    {
        for (NativeWindow w : desktop().topLevelWindows()) {
            if (desktop().windowTitle(w).contains(kUuid))
                return w;
        }
        return 0;
    }
    QString browserLog() const
    {
        // The last 4000 bytes of Chromium's merged output, for failure messages; empty when the
        // log can't be opened.
        QFile log(m_dir.filePath(QStringLiteral("chromium.log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll().right(4000)) : QString();
    }

private slots:
    void initTestCase()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (program.isEmpty())
            QSKIP("chromium is not installed (apt-get install chromium)");
        QVERIFY2(m_x.isOpen(), "no X server: run through with_x11.sh");
        QVERIFY(dynamic_cast<X11Desktop*>(&desktop()));
        QVERIFY(m_dir.isValid());

        // One colour from edge to edge, so any pixel of the page tells it is there.
        QFile page(m_dir.filePath(QStringLiteral("page.html")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        // Zero margin and a #0000ff background make the whole viewport kPageColour.
        page.write(QStringLiteral("<!DOCTYPE html><html><head><title>Camera %1</title></head>"
                                  "<body style=\"margin:0;background:#0000ff\"></body></html>")
                       .arg(kUuid)
                       .toUtf8());
        page.close();

        m_browser.setProgram(program);
        // A fixed position and size keep the window on screen with room for the 300x200 rectangle
        // placed at (40,60).
        m_browser.setArguments({QStringLiteral("--app=") + QUrl::fromLocalFile(page.fileName()).toString(),
                                QStringLiteral("--user-data-dir=") + m_dir.filePath(QStringLiteral("profile")),
                                QStringLiteral("--test-type"), QStringLiteral("--no-sandbox"),
                                QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                                QStringLiteral("--disable-background-networking"),
                                QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                                QStringLiteral("--window-position=80,60"), QStringLiteral("--window-size=900,700")});
        m_browser.setProcessChannelMode(QProcess::MergedChannels);
        m_browser.setStandardOutputFile(m_dir.filePath(QStringLiteral("chromium.log")));
        m_browser.start();
        QVERIFY2(m_browser.waitForStarted(kWaitMs), qPrintable(m_browser.errorString()));

        // The assignment inside the lambda leaves the last lookup in m_hBrowser.
        const bool bFound = QTest::qWaitFor([&] { return (m_hBrowser = findBrowser()) != 0; }, kStartMs);
        QVERIFY2(bFound, qPrintable(QStringLiteral("no window titled with the uuid; chromium said:\n") + browserLog()));
        QCOMPARE(desktop().className(m_hBrowser), QStringLiteral("Chromium"));
        // The page is drawn once its colour shows at the client origin.
        const QPoint origin = desktop().clientOrigin(m_hBrowser);
        // Waits until the page itself, not an empty window, is drawn 20 pixels into the client
        // area.
        QVERIFY2(QTest::qWaitFor([&] { return m_x.pixel(origin + QPoint(20, 20)) == kPageColour; }, kStartMs),
                 qPrintable(browserLog()));
    }

    void cleanupTestCase()
    {
        if (m_browser.state() == QProcess::NotRunning)
            return;
        m_browser.terminate();
        // Terminate first; kill only when Chromium has not exited within kWaitMs.
        if (!m_browser.waitForFinished(kWaitMs)) {
            m_browser.kill();
            m_browser.waitForFinished(kWaitMs);
        }
    }

    void init()
    {
        FakeEngine::reset();
        m_pDispatch = new MessageDispatch;
    }

    void cleanup()
    {
        for (const QString& uuid : manager()->uuids())
            manager()->releaseWindow(uuid);
        // Runs pending deleteLater deletions now, so objects released above are gone before the
        // next row starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        xcb_connection_t* pConnection = QX11Info::connection();
        // A synchronous round trip: the reply arrives only after the X server has processed every
        // earlier request; it is freed unread.
        free(xcb_get_input_focus_reply(pConnection, xcb_get_input_focus(pConnection), nullptr));
        delete m_pDispatch;
    }

    void overThePageWithAHole_data()
    {
        QTest::addColumn<bool>("embed");
        // The same checks run for a window embedded in the browser window and for one that follows
        // it.
        QTest::newRow("embedded") << true;
        QTest::newRow("follower") << false;
    }
    void overThePageWithAHole()
    {
        QFETCH(bool, embed);
        const QRect rect(40, 60, 300, 200);
        command(QStringLiteral("createWnd"), {{"embed", embed}, {"className", "Chrome"}, {"rect", WindowFixture::rectJson(rect)}});
        QVERIFY(window());
        // Both rows expect the Chromium window as the parent, embedded or not.
        QCOMPARE(window()->parentHwnd(), NativeWindow(m_hBrowser));
        // The fake engine paints nothing, so both the window and its render widget are filled red
        // to tell them from the blue page.
        paintSolid(window(), kPluginColour);
        paintSolid(window()->renderWidget(), kPluginColour);
        m_x.activate(m_hBrowser);
        if (embed)
            QTRY_COMPARE_WITH_TIMEOUT(m_x.parentOf(window()->selfHwnd()), m_hBrowser, kWaitMs);

        // The page starts at the client origin: Chromium has no child window on X11.
        const QPoint origin = desktop().clientOrigin(m_hBrowser) + rect.topLeft();
        // Centre of the 300x200 rectangle: origin plus (150,100).
        QTRY_COMPARE_WITH_TIMEOUT(m_x.pixel(origin + QPoint(150, 100)), kPluginColour, kWaitMs);
        // Ten pixels outside opposite corners must still show the page, so the window covers no
        // more than asked.
        QCOMPARE(m_x.pixel(origin + QPoint(-10, -10)), kPageColour);
        QCOMPARE(m_x.pixel(origin + QPoint(rect.width() + 10, rect.height() + 10)), kPageColour);

        const QRect hole(100, 50, 80, 60);
        command(QStringLiteral("cuttingPartWindow"), {{"rect", WindowFixture::rectJson(hole)}});
        // The hole (100,50,80,60) has its centre at (139,79) in window coordinates, offset by
        // origin like the window.
        QTRY_COMPARE_WITH_TIMEOUT(m_x.pixel(origin + hole.center()), kPageColour, kWaitMs);
        // (10,10) lies above and left of the hole and (199,79) right of it (right edge 179), so
        // only the hole shows the page.
        QCOMPARE(m_x.pixel(origin + QPoint(10, 10)), kPluginColour);
        QCOMPARE(m_x.pixel(origin + QPoint(hole.right() + 20, hole.center().y())), kPluginColour);
    }
};

QTEST_MAIN(TestX11Chromium)
#include "tst_x11chromium.moc"
