// The Windows build of the service over a Windows browser, all under Wine on
// a private X server: a page asks for a window over its page, and the
// plug-in window is read back through Win32 by the browser program
// (fakebrowser.exe) and as pixels from the X screen. Run by with_wine.sh
// --host, which names Wine and the Windows build.
#include "support/serviceprocess.h"
#include "support/wsclient.h"
#include "../x11/xclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {

const QColor kPageColour(0, 200, 0);  // what fakebrowser.exe paints its render child with
constexpr int kWaitMs = 30000;

struct ChildWindow {
    QString className;
    QRect rect;      // on the screen
    int regionRects = 0;
};

struct BrowserInfo {
    bool found = false;
    QPoint clientOrigin;
    QPoint renderOrigin;
    QList<ChildWindow> children;
};

} // namespace

class TestWindowsService : public QObject
{
    Q_OBJECT

    XClient m_x;
    std::unique_ptr<ServiceFolder> m_pFolder;
    std::unique_ptr<ServiceProcess> m_pService;
    WsClient m_page;
    QString m_strUuid;
    QProcess m_browser;

    QJsonObject command(const QString& cmd, QJsonObject request)
    {
        request.insert(QStringLiteral("cmd"), QStringLiteral("window.") + cmd);
        request.insert(QStringLiteral("uuid"), m_strUuid);
        request.insert(QStringLiteral("sequence"), cmd);
        const QString answer = m_page.call(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), kWaitMs);
        return QJsonDocument::fromJson(answer.toUtf8()).object();
    }

    static QJsonObject rectJson(const QRect& r)
    {
        return QJsonObject{{"left", r.x()}, {"top", r.y()}, {"width", r.width()}, {"height", r.height()}};
    }

    // A line of the browser program, or an empty one when none came in time.
    QByteArray browserLine()
    {
        while (!m_browser.canReadLine()) {
            if (m_browser.state() != QProcess::Running || !m_browser.waitForReadyRead(kWaitMs))
                return m_browser.canReadLine() ? m_browser.readLine().trimmed() : QByteArray();
        }
        return m_browser.readLine().trimmed();
    }

    BrowserInfo browserInfo()
    {
        BrowserInfo info;
        m_browser.write("info\n");
        for (QByteArray line = browserLine(); !line.isEmpty() && line != "end"; line = browserLine()) {
            const QList<QByteArray> f = line.split(' ');
            if (f[0] == "browser" && f.size() == 3) {
                info.found = true;
                info.clientOrigin = QPoint(f[1].toInt(), f[2].toInt());
            } else if (f[0] == "render" && f.size() == 3) {
                info.renderOrigin = QPoint(f[1].toInt(), f[2].toInt());
            } else if (f[0] == "child" && f.size() == 8) {
                info.children.append({QString::fromUtf8(f[2]),
                                      QRect(f[3].toInt(), f[4].toInt(), f[5].toInt(), f[6].toInt()), f[7].toInt()});
            }
        }
        return info;
    }

private slots:
    void initTestCase()
    {
        if (!ServiceFolder::testsWindowsBuild() || ServiceFolder::launcher().isEmpty())
            QSKIP("drives the Windows build under Wine: run through with_wine.sh --host");
        QVERIFY2(m_x.isOpen(), "no X server: run through with_wine.sh --host");
        m_pFolder = std::make_unique<ServiceFolder>();
        m_pFolder->freshConfig(3);
        m_pService = std::make_unique<ServiceProcess>(*m_pFolder);
        QVERIFY2(m_pService->start(60000), qPrintable(m_pService->failure()));
        QVERIFY(m_pService->port() > 0);
        QVERIFY(m_page.open(m_pService->port()));
        m_strUuid = m_page.webconnect();
        QVERIFY(!m_strUuid.isEmpty());

        m_browser.setProgram(ServiceFolder::launcher());
        m_browser.setArguments({QStringLiteral(FAKEBROWSER_EXE), m_strUuid});
        m_browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_browser.start();
        QVERIFY(m_browser.waitForStarted(kWaitMs));
        QCOMPARE(browserLine(), QByteArray("ready"));
        QVERIFY(browserInfo().found);
    }

    void cleanupTestCase()
    {
        if (m_browser.state() == QProcess::Running) {
            m_browser.write("quit\n");
            if (!m_browser.waitForFinished(10000))
                m_browser.kill();
        }
        m_pService.reset();
    }

    // Windows-only start-up paths: under Wine the user counts as an
    // administrator, so no elevation is asked for.
    void startUpTookTheWindowsPaths()
    {
        const QString out = m_pService->output();
        QVERIFY2(out.contains(QLatin1String("enablePrivileges::RunAsAdmin")), qPrintable(out));
        QVERIFY2(!out.contains(QLatin1String("enablePrivileges::enablePrivileges")), qPrintable(out));
    }

    // Embedded: a child of the browser window, placed at the page rectangle
    // below the render child's offset; a cut part is a window region, both
    // read back through Win32. (Wine shows no child window of another
    // process on the X screen, so the pixels are the follower's, below.)
    void embeddedOverThePage()
    {
        const QRect rect(50, 40, 320, 240);
        command(QStringLiteral("createWnd"), {{"embed", true}, {"className", "Chrome"}, {"rect", rectJson(rect)}});
        BrowserInfo info;
        QVERIFY(QTest::qWaitFor([&] { info = browserInfo(); return !info.children.isEmpty(); }, kWaitMs));
        QCOMPARE(info.children.size(), 1);
        const QRect expected(info.renderOrigin + rect.topLeft(), rect.size());
        QTRY_COMPARE_WITH_TIMEOUT(browserInfo().children.value(0).rect, expected, kWaitMs);
        QCOMPARE(browserInfo().children.value(0).regionRects, 0);

        command(QStringLiteral("cuttingPartWindow"), {{"rect", rectJson(QRect(100, 50, 80, 60))}});
        // The rest of the window around the hole: four rectangles.
        QTRY_COMPARE_WITH_TIMEOUT(browserInfo().children.value(0).regionRects, 4, kWaitMs);
        command(QStringLiteral("repairPartWindow"), {{"rect", rectJson(QRect(100, 50, 80, 60))}});
        QTRY_COMPARE_WITH_TIMEOUT(browserInfo().children.value(0).regionRects, 1, kWaitMs);
        command(QStringLiteral("destroyWnd"), QJsonObject());
        QTRY_VERIFY_WITH_TIMEOUT(browserInfo().children.isEmpty(), kWaitMs);
    }

    // Following: a top-level window over the page, on the X screen where the
    // page's pixels are; a cut part shows them.
    void followerOverThePageWithAHole()
    {
        const BrowserInfo info = browserInfo();
        const QRect rect(50, 40, 320, 240);
        command(QStringLiteral("createWnd"), {{"embed", false}, {"className", "Chrome"}, {"rect", rectJson(rect)}});
        const QRect expected(info.renderOrigin + rect.topLeft(), rect.size());
        QTRY_VERIFY_WITH_TIMEOUT(m_x.pixel(expected.center()) != kPageColour, kWaitMs);
        QCOMPARE(m_x.pixel(expected.topLeft() + QPoint(2, 2)), m_x.pixel(expected.center()));
        QCOMPARE(m_x.pixel(expected.topLeft() - QPoint(4, 4)), kPageColour);
        QCOMPARE(m_x.pixel(expected.bottomRight() + QPoint(4, 4)), kPageColour);

        const QRect hole(100, 50, 80, 60);
        command(QStringLiteral("cuttingPartWindow"), {{"rect", rectJson(hole)}});
        QTRY_COMPARE_WITH_TIMEOUT(m_x.pixel(expected.topLeft() + hole.center()), kPageColour, kWaitMs);
        QVERIFY(m_x.pixel(expected.topLeft() + QPoint(10, 10)) != kPageColour);
    }

    // The browser window goes while the plug-in window is its child (Windows
    // destroys it along, from another process): the service stays, the page's
    // window answers its commands, and the page goes on being served.
    void browserDestroyedIsSurvived()
    {
        command(QStringLiteral("destroyWnd"), QJsonObject());
        const QRect rect(50, 40, 320, 240);
        command(QStringLiteral("createWnd"), {{"embed", true}, {"className", "Chrome"}, {"rect", rectJson(rect)}});
        QTRY_COMPARE_WITH_TIMEOUT(browserInfo().children.size(), 1, kWaitMs);

        m_browser.write("destroy\n");
        QCOMPARE(browserLine(), QByteArray("destroyed"));
        QTest::qWait(1000);
        QCOMPARE(m_pService->process().state(), QProcess::Running);
        for (const QString& cmd : {QStringLiteral("setWndGeometry"), QStringLiteral("showWnd"),
                                   QStringLiteral("cuttingPartWindow")}) {
            command(cmd, {{"rect", rectJson(QRect(10, 10, 100, 100))}});
            QCOMPARE(m_pService->process().state(), QProcess::Running);
        }
        WsClient other;
        QVERIFY(other.open(m_pService->port()));
        QVERIFY(!other.webconnect().isEmpty());
        QVERIFY(!m_page.call(QStringLiteral(R"({"cmd":"window.destroyWnd","uuid":"%1","sequence":"last"})").arg(m_strUuid)).isNull());
    }
};

QTEST_GUILESS_MAIN(TestWindowsService)
#include "tst_windowsservice.moc"
