// End to end in an ordinary tabbed Chromium window (not app mode) on a real
// X server and window manager (with_x11.sh): the service binary from a copy
// of its folder, web/demo.html served over http, the screen read back. The
// page attaches its window to its rectangle (auto=1); the test scrolls the
// page and opens its menu through the DevTools protocol and checks that the
// plug-in colour lies exactly over the visible part of the rectangle, never
// over the toolbar, and not where the menu lies.
//
// Where the rectangle is on the screen is found by its colour before the
// service starts, so nothing of the page's own arithmetic goes into it.
#include "folderserver.h"
#include "support/serviceprocess.h"
#include "xclient.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

namespace {
constexpr int kStartMs = 60000;
constexpr int kWaitMs = 30000;

// The demo's #video element and its menu (web/demo.html).
const QColor kElementColour(0x2a, 0x6f, 0x97);
const QColor kMenuColour(0xff, 0xcc, 0x00);
const QColor kPluginColour(255, 0, 0);
// Pixels around the rectangle checked as well.
constexpr int kMargin = 6;

QString program()
{
    const QString name = qEnvironmentVariable("CHROMIUM", QStringLiteral("chromium"));
    const QFileInfo info(name);
    if (info.isAbsolute())
        return info.isFile() && info.isExecutable() ? name : QString();
    return QStandardPaths::findExecutable(name);
}

// The body of a GET answer; Chromium's DevTools server keeps the connection
// open, so the answer ends where its Content-Length says.
QByteArray httpGet(int port, const QByteArray& path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return {};
    // The answer's WebSocket addresses name the host given here.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
    QByteArray raw;
    const bool bDone = QTest::qWaitFor(
        [&] {
            socket.waitForReadyRead(100);
            raw += socket.readAll();
            const int end = raw.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            const QRegularExpression length(QStringLiteral("Content-Length:\\s*(\\d+)"),
                                            QRegularExpression::CaseInsensitiveOption);
            const QRegularExpressionMatch m = length.match(QString::fromLatin1(raw.left(end)));
            return m.hasMatch() && raw.size() - end - 4 >= m.captured(1).toInt();
        },
        5000);
    return bDone ? raw.mid(raw.indexOf("\r\n\r\n") + 4) : QByteArray();
}

// Runtime.evaluate on the page over the DevTools protocol.
class DevToolsPage
{
public:
    bool open(const QString& profileDir, int waitMs)
    {
        int port = 0;
        // Chromium writes the port it took into the profile.
        const bool bPort = QTest::qWaitFor(
            [&] {
                QFile file(QDir(profileDir).filePath(QStringLiteral("DevToolsActivePort")));
                if (file.open(QIODevice::ReadOnly))
                    port = file.readLine().trimmed().toInt();
                return port > 0;
            },
            waitMs);
        if (!bPort) {
            qWarning() << "no DevToolsActivePort";
            return false;
        }
        QString url;
        const bool bTarget = QTest::qWaitFor(
            [&] {
                for (const QJsonValue& target : QJsonDocument::fromJson(httpGet(port, "/json/list")).array()) {
                    const QJsonObject t = target.toObject();
                    if (t.value(QStringLiteral("type")).toString() == QLatin1String("page")
                        && t.value(QStringLiteral("url")).toString().contains(QLatin1String("demo.html")))
                        url = t.value(QStringLiteral("webSocketDebuggerUrl")).toString();
                }
                return !url.isEmpty();
            },
            waitMs);
        if (!bTarget) {
            qWarning() << "no page target on port" << port;
            return false;
        }
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value(QStringLiteral("id")).toInt() == m_id)
                m_answer = message;
        });
        m_socket.open(QUrl(url));
        if (!QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, waitMs)) {
            qWarning() << "no WebSocket to" << url << m_socket.errorString();
            return false;
        }
        return true;
    }

    // The expression's value (JSON), or an invalid value when it failed.
    QJsonValue evaluate(const QString& expression, int waitMs = kWaitMs)
    {
        m_answer = QJsonObject();
        const QJsonObject params{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
        m_socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"id", ++m_id}, {"method", "Runtime.evaluate"}, {"params", params}})
                .toJson(QJsonDocument::Compact)));
        if (!QTest::qWaitFor([&] { return !m_answer.isEmpty(); }, waitMs))
            return QJsonValue(QJsonValue::Undefined);
        return m_answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("result")).toObject().value(
            QStringLiteral("value"));
    }

    // A page rectangle (CSS pixels, the page at zoom 1 on an unscaled screen).
    QRect rectOf(const QString& selector)
    {
        const QJsonObject r = evaluate(QStringLiteral("(() => { const r = document.querySelector('%1')"
                                                      ".getBoundingClientRect(); return {x: r.x, y: r.y, "
                                                      "w: r.width, h: r.height}; })()")
                                           .arg(selector))
                                  .toObject();
        return QRect(qRound(r.value(QStringLiteral("x")).toDouble()), qRound(r.value(QStringLiteral("y")).toDouble()),
                     qRound(r.value(QStringLiteral("w")).toDouble()), qRound(r.value(QStringLiteral("h")).toDouble()));
    }

private:
    QWebSocket m_socket;
    int m_id = 0;
    QJsonObject m_answer;
};

} // namespace

class TestX11Tabbed : public QObject
{
    Q_OBJECT

    XClient m_x;
    QTemporaryDir m_dir;
    FolderServer m_web{QStringLiteral(WEB_DIR)};
    ServiceFolder m_folder;
    std::unique_ptr<ServiceProcess> m_pService;
    QProcess m_browser;
    DevToolsPage m_page;
    unsigned long m_hBrowser = 0;

    unsigned long findBrowser() const
    {
        for (unsigned long w : m_x.clientList()) {
            if (m_x.title(w).startsWith(QLatin1String("localservice demo")))
                return w;
        }
        return 0;
    }
    QString diagnostics()
    {
        const QString service = m_pService ? m_pService->output().right(3000) : QString();
        QFile log(m_dir.filePath(QStringLiteral("chromium.log")));
        QString browser;
        if (log.open(QIODevice::ReadOnly))
            browser = QString::fromLocal8Bit(log.readAll()).right(2000);
        return QStringLiteral("\n--- service:\n%1\n--- chromium:\n%2").arg(service, browser);
    }

    // Waits until the plug-in colour lies exactly on the pixels of `area`
    // for which `plugin` says so; empty then, else the first wrong pixels.
    QString wrongPixels(const QRect& area, const std::function<bool(const QPoint&)>& plugin, const char* szWhat)
    {
        const QRgb red = kPluginColour.rgb();
        QStringList wrong;
        const bool bOk = QTest::qWaitFor(
            [&] {
                const QImage shown = m_x.grab(area);
                wrong.clear();
                int count = 0;
                for (int y = 0; y < area.height(); ++y) {
                    for (int x = 0; x < area.width(); ++x) {
                        const QPoint screen = area.topLeft() + QPoint(x, y);
                        const bool bRed = (shown.pixel(x, y) & 0xffffff) == (red & 0xffffff);
                        if (bRed == plugin(screen))
                            continue;
                        if (++count <= 8)
                            wrong << QStringLiteral("(%1,%2) %3").arg(screen.x()).arg(screen.y()).arg(bRed ? "plug-in" : "page");
                    }
                }
                if (count > 8)
                    wrong << QStringLiteral("%1 in all").arg(count);
                return count == 0;
            },
            kWaitMs);
        if (bOk)
            return QString();
        return QStringLiteral("%1: wrong pixels %2").arg(QLatin1String(szWhat), wrong.join(QStringLiteral(", ")))
            + diagnostics();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_x.isOpen(), "no X server: run through with_x11.sh");
        QVERIFY(m_x.hasWindowManager());
        QVERIFY(m_dir.isValid());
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

    void windowFollowsScrollAndMenuInATabbedWindow()
    {
        const int port = m_folder.freshConfig(1).value(QStringLiteral("ServicePortStart")).toInt();
        QVERIFY(port > 0);
        const QString url = QStringLiteral("http://127.0.0.1:%1/demo.html?port=%2&channel=websocket&auto=1&color=%3")
                                .arg(m_web.port())
                                .arg(port)
                                .arg(kPluginColour.name().mid(1));
        const QString profile = m_dir.filePath(QStringLiteral("profile"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path());
        m_browser.setProcessEnvironment(env);
        m_browser.setProgram(program());
        m_browser.setArguments({url, QStringLiteral("--user-data-dir=") + profile, QStringLiteral("--test-type"),
                                QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                                QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
                                QStringLiteral("--disable-background-networking"),
                                QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                                QStringLiteral("--disable-quic"), QStringLiteral("--force-device-scale-factor=1"),
                                QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--hide-scrollbars"),
                                QStringLiteral("--window-position=40,30"), QStringLiteral("--window-size=1000,900")});
        m_browser.setProcessChannelMode(QProcess::MergedChannels);
        m_browser.setStandardOutputFile(m_dir.filePath(QStringLiteral("chromium.log")));
        m_browser.start();
        QVERIFY2(m_browser.waitForStarted(kWaitMs), qPrintable(m_browser.errorString()));
        QVERIFY2(QTest::qWaitFor([&] { return (m_hBrowser = findBrowser()) != 0; }, kStartMs),
                 qPrintable(QStringLiteral("no demo window") + diagnostics()));
        QVERIFY2(m_page.open(profile, kStartMs), "no DevTools connection to the page");

        // The rectangle on the screen, by its colour, once the page holds still.
        const QRect window = m_x.outerRect(m_hBrowser).intersected(m_x.screen());
        QRect element;
        const bool bDrawn = QTest::qWaitFor(
            [&] {
                const QRect found = boundsOf(m_x.grab(window), kElementColour).translated(window.topLeft());
                const bool bSame = found.isValid() && found == element;
                element = found;
                return bSame;
            },
            kStartMs);
        QVERIFY2(bDrawn, qPrintable(QStringLiteral("the demo's rectangle never showed") + diagnostics()));
        const QRect inPage = m_page.rectOf(QStringLiteral("#video"));
        QCOMPARE(inPage.size(), element.size());
        // The viewport's top-left on the screen: below the tab strip and toolbar.
        const QPoint viewport = element.topLeft() - inPage.topLeft();
        QVERIFY2(viewport.y() > window.top() + 20, "the page starts at the window's top: not a tabbed window?");

        m_pService = std::make_unique<ServiceProcess>(m_folder);
        QProcessEnvironment serviceEnv = m_pService->process().processEnvironment();
        serviceEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_pService->process().setProcessEnvironment(serviceEnv);
        QVERIFY2(m_pService->start(kStartMs), qPrintable(m_pService->failure()));

        const QRegularExpression titled(QStringLiteral("^localservice demo \\{[0-9a-f-]{36}\\}"));
        QVERIFY2(QTest::qWaitFor([&] { return titled.match(m_x.title(m_hBrowser)).hasMatch(); }, kWaitMs),
                 qPrintable(QStringLiteral("title stayed \"%1\"").arg(m_x.title(m_hBrowser)) + diagnostics()));

        // After load: exactly over the rectangle.
        const QRect area = element.adjusted(-kMargin, -kMargin, kMargin, kMargin);
        QString wrong = wrongPixels(area, [&](const QPoint& p) { return element.contains(p); }, "after load");
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

        // Scrolled so that half the rectangle has left the viewport: the
        // visible half covered, nothing over the toolbar above it.
        const int half = element.height() / 2;
        const int scroll = inPage.top() + half;
        QVERIFY(!m_page.evaluate(QStringLiteral("window.scrollTo(0, %1); window.scrollY").arg(scroll)).isUndefined());
        const QRect visibleHalf(element.left(), viewport.y(), element.width(), element.height() - half);
        const QRect scrolledArea = QRect(element.left(), viewport.y() - 60, element.width(), element.height())
                                       .adjusted(-kMargin, 0, kMargin, kMargin);
        wrong = wrongPixels(scrolledArea, [&](const QPoint& p) { return visibleHalf.contains(p); }, "scrolled by half");
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

        // Back, and the menu opened over the rectangle: it shows through its hole.
        m_page.evaluate(QStringLiteral("window.scrollTo(0, 0)"));
        wrong = wrongPixels(area, [&](const QPoint& p) { return element.contains(p); }, "scrolled back");
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        m_page.evaluate(QStringLiteral("document.getElementById('menuButton').click()"));
        const QRect menu = m_page.rectOf(QStringLiteral("#menu")).translated(viewport);
        QVERIFY2(element.intersects(menu), "the menu does not open over the rectangle");
        wrong = wrongPixels(area, [&](const QPoint& p) { return element.contains(p) && !menu.contains(p); }, "menu open");
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        const QRect menuOverVideo = menu.intersected(element).adjusted(2, 2, -2, -2);
        QCOMPARE(boundsOf(m_x.grab(menuOverVideo), kMenuColour).isValid(), true);

        // Closed again: the whole rectangle covered.
        m_page.evaluate(QStringLiteral("document.getElementById('menuButton').click()"));
        wrong = wrongPixels(area, [&](const QPoint& p) { return element.contains(p); }, "menu closed");
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (program().isEmpty()) {
        std::printf("SKIP: chromium is not installed (apt-get install chromium), or $CHROMIUM is no executable\n");
        return 77;
    }
    TestX11Tabbed test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_x11tabbed.moc"
