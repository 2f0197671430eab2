// End to end on a real X server and window manager (with_x11.sh), nothing in
// this process but the checks: the service binary from a copy of its folder,
// Debian's Chromium in app mode on web/demo.html served over http, and the
// screen read back. The page (auto=1) keeps trying to connect, puts its uuid
// into its title, asks for the plug-in window over its rectangle and cuts a
// hole; the reference engine paints the window in the colour the page asked for.
//
// The service starts only after the page is on the screen, so the test sees
// the page's rectangle before anything covers it and compares every pixel
// around it afterwards.
#include "support/serviceprocess.h"
#include "folderserver.h"
#include "xclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {
// Bounds for a loaded machine; a run normally takes a few seconds.
constexpr int kStartMs = 60000;
constexpr int kWaitMs = 30000;

// The background of the demo's #video element (web/demo.html).
const QColor kElementColour(0x2a, 0x6f, 0x97);
// The colour the page asks for (?color=) and the reference engine paints.
const QColor kPluginColour(255, 0, 0);
// Asked for with ?hole=, relative to the plug-in window.
const QRect kHole(120, 70, 160, 100);
// Pixels around the rectangle that must stay the page's own.
constexpr int kMargin = 6;

// $CHROMIUM (a path or a name on the PATH), else chromium; empty when it is no executable.
QString program()
{
    const QString name = qEnvironmentVariable("CHROMIUM", QStringLiteral("chromium"));
    const QFileInfo info(name);
    if (info.isAbsolute())
        return info.isFile() && info.isExecutable() ? name : QString();
    return QStandardPaths::findExecutable(name);
}

} // namespace

class TestX11Demo : public QObject
{
    Q_OBJECT

    XClient m_x;
    QTemporaryDir m_dir;
    FolderServer m_web{QStringLiteral(WEB_DIR)};
    ServiceFolder m_folder;
    std::unique_ptr<ServiceProcess> m_pService;
    QProcess m_browser;
    unsigned long m_hBrowser = 0;

    unsigned long findBrowser() const
    {
        for (unsigned long w : m_x.clientList()) {
            if (m_x.title(w).startsWith(QLatin1String("localservice demo")))
                return w;
        }
        return 0;
    }
    // The browser window's client area on the screen: the page's viewport in app mode.
    QRect clientRect() const
    {
        return QRect(m_x.rootPosition(m_hBrowser), m_x.geometry(m_hBrowser).size()).intersected(m_x.screen());
    }
    QString diagnostics()
    {
        QFile log(m_dir.filePath(QStringLiteral("chromium.log")));
        QStringList lines;
        if (log.open(QIODevice::ReadOnly)) {
            // Without a session bus Chromium complains on every start; that says nothing here.
            for (const QString& line : QString::fromLocal8Bit(log.readAll()).split(QLatin1Char('\n'))) {
                if (!line.contains(QLatin1String("dbus/")))
                    lines << line;
            }
        }
        const QString browser = lines.join(QLatin1Char('\n')).right(3000);
        const QString service = m_pService ? m_pService->output().right(3000) : QString();
        return QStringLiteral("\npage requests: %1\n--- service:\n%2\n--- chromium:\n%3")
            .arg(m_web.requests().join(QLatin1Char(' ')), service, browser);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_x.isOpen(), "no X server: run through with_x11.sh");
        QVERIFY(m_x.hasWindowManager());
        QVERIFY(m_dir.isValid());
        QVERIFY(QFile::exists(QDir(m_folder.path()).filePath(QStringLiteral("libvideo_control.so"))));
        QVERIFY(m_web.listen());
    }

    void cleanupTestCase()
    {
        if (m_browser.state() != QProcess::NotRunning) {
            m_browser.terminate();
            if (!m_browser.waitForFinished(kWaitMs)) {
                m_browser.kill();
                m_browser.waitForFinished(kWaitMs);
            }
        }
        if (m_pService) {
            m_pService->sendSignal(SIGTERM);
            m_pService->waitForExit(kWaitMs);
        }
    }

    void demoPageGetsItsWindowWithAHole()
    {
        // A range of one port, so the page knows where the service will listen.
        const int port = m_folder.freshConfig(1).value(QStringLiteral("ServicePortStart")).toInt();
        QVERIFY(port > 0);
        const QString url = QStringLiteral("http://127.0.0.1:%1/demo.html?port=%2&channel=websocket&auto=1"
                                           "&color=%3&hole=%4,%5,%6,%7")
                                .arg(m_web.port())
                                .arg(port)
                                .arg(kPluginColour.name().mid(1))
                                .arg(kHole.x())
                                .arg(kHole.y())
                                .arg(kHole.width())
                                .arg(kHole.height());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path());
        m_browser.setProcessEnvironment(env);
        m_browser.setProgram(program());
        m_browser.setArguments({QStringLiteral("--app=") + url,
                                QStringLiteral("--user-data-dir=") + m_dir.filePath(QStringLiteral("profile")),
                                QStringLiteral("--test-type"), QStringLiteral("--no-sandbox"),
                                QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                                QStringLiteral("--disable-background-networking"),
                                QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                                QStringLiteral("--disable-quic"), QStringLiteral("--force-device-scale-factor=1"),
                                QStringLiteral("--window-position=40,30"), QStringLiteral("--window-size=1000,900")});
        m_browser.setProcessChannelMode(QProcess::MergedChannels);
        m_browser.setStandardOutputFile(m_dir.filePath(QStringLiteral("chromium.log")));
        m_browser.start();
        QVERIFY2(m_browser.waitForStarted(kWaitMs), qPrintable(m_browser.errorString()));

        QVERIFY2(QTest::qWaitFor([&] { return (m_hBrowser = findBrowser()) != 0; }, kStartMs),
                 qPrintable(QStringLiteral("no demo window") + diagnostics()));

        // The element, found by its colour, once the page is drawn and holds still.
        QRect element;
        const bool bDrawn = QTest::qWaitFor(
            [&] {
                const QRect client = clientRect();
                const QRect found = boundsOf(m_x.grab(client), kElementColour);
                const bool bSame = !found.isEmpty() && found.translated(client.topLeft()) == element;
                element = found.isEmpty() ? QRect() : found.translated(client.topLeft());
                return bSame;
            },
            kStartMs);
        QVERIFY2(bDrawn, qPrintable(QStringLiteral("the demo's rectangle never showed") + diagnostics()));
        QVERIFY2(QRect(QPoint(), element.size()).contains(kHole.adjusted(-10, -10, 10, 10)),
                 qPrintable(QStringLiteral("rectangle %1x%2 too small for the hole")
                                .arg(element.width())
                                .arg(element.height())));
        const QRect area = element.adjusted(-kMargin, -kMargin, kMargin, kMargin);
        const QImage before = m_x.grab(area);
        QVERIFY(!before.isNull());
        // No title with a uuid yet: nothing has answered the page.
        QCOMPARE(m_x.title(m_hBrowser), QStringLiteral("localservice demo"));

        m_pService = std::make_unique<ServiceProcess>(m_folder);
        QProcessEnvironment serviceEnv = m_pService->process().processEnvironment();
        serviceEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_pService->process().setProcessEnvironment(serviceEnv);
        QVERIFY2(m_pService->start(kStartMs), qPrintable(m_pService->failure()));
        QCOMPARE(m_pService->port(), port);

        // The page found the service: its uuid is in the title.
        const QRegularExpression titled(QStringLiteral("^localservice demo (\\{[0-9a-f-]{36}\\})$"));
        QVERIFY2(QTest::qWaitFor([&] { return titled.match(m_x.title(m_hBrowser)).hasMatch(); }, kWaitMs),
                 qPrintable(QStringLiteral("title stayed \"%1\"").arg(m_x.title(m_hBrowser)) + diagnostics()));

        // The window over the rectangle in the plug-in colour, the page in the
        // hole, and the page untouched around it.
        const QRect hole = kHole.translated(element.topLeft());
        QImage expected = before;
        for (int y = 0; y < area.height(); ++y) {
            for (int x = 0; x < area.width(); ++x) {
                const QPoint screen = area.topLeft() + QPoint(x, y);
                if (element.contains(screen) && !hole.contains(screen))
                    expected.setPixelColor(x, y, kPluginColour);
            }
        }
        QImage shown;
        const bool bShown = QTest::qWaitFor([&] { return (shown = m_x.grab(area)) == expected; }, kWaitMs);
        if (!bShown) {
            QStringList wrong;
            int count = 0;
            for (int y = 0; y < area.height(); ++y) {
                for (int x = 0; x < area.width(); ++x) {
                    if (shown.pixel(x, y) == expected.pixel(x, y))
                        continue;
                    if (++count <= 8) {
                        wrong << QStringLiteral("(%1,%2) %3 not %4")
                                     .arg(area.x() + x)
                                     .arg(area.y() + y)
                                     .arg(shown.pixelColor(x, y).name(), expected.pixelColor(x, y).name());
                    }
                }
            }
            QFAIL(qPrintable(QStringLiteral("%1 pixels wrong around rectangle (%2,%3 %4x%5), e.g. %6")
                                 .arg(count)
                                 .arg(element.x())
                                 .arg(element.y())
                                 .arg(element.width())
                                 .arg(element.height())
                                 .arg(wrong.join(QStringLiteral(", ")))
                             + diagnostics()));
        }
        // The same for a few named points, to read in the test.
        QCOMPARE(m_x.pixel(element.topLeft()), kPluginColour);
        QCOMPARE(m_x.pixel(element.bottomRight()), kPluginColour);
        QCOMPARE(m_x.pixel(element.topLeft() - QPoint(1, 1)), before.pixelColor(kMargin - 1, kMargin - 1));
        QCOMPARE(m_x.pixel(hole.center()), kElementColour);
        QCOMPARE(m_x.pixel(hole.topLeft() - QPoint(1, 1)), kPluginColour);

        // It is the service's window, embedded in the page's browser window and
        // shaped around the hole.
        unsigned long plugin = 0;
        for (unsigned long child : m_x.children(m_hBrowser)) {
            if (m_x.isViewable(child) && QRect(m_x.rootPosition(child), m_x.geometry(child).size()) == element)
                plugin = child;
        }
        QVERIFY2(plugin, "no child of the browser window lies over the rectangle");
        QCOMPARE(m_x.boundingShape(plugin), QRegion(QRect(QPoint(), element.size())).subtracted(kHole));
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (program().isEmpty()) {
        std::printf("SKIP: chromium is not installed (apt-get install chromium), or $CHROMIUM is no executable\n");
        return 77;
    }
    TestX11Demo test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_x11demo.moc"
