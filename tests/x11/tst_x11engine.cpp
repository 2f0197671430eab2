// End to end with the reference engine on a real X server and window manager
// (with_x11.sh): the service binary with its real engine on xcb, a plain X
// window standing in for the browser (titled with the page's uuid), a stream
// of four solid quadrants served over RTSP by GStreamer's server, and the
// screen read back over the rectangle the page asked for. Each part is its
// own process; nothing here but the checks.
#include "support/serviceprocess.h"
#include "support/wsclient.h"
#include "xclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
// Upper bound for starting each process and for each wait on an answer, an event or the screen.
constexpr int kStartMs = 60000;
constexpr int kWaitMs = 60000;

// Where the page wants the video, relative to its window's client area.
const QRect kRect(40, 30, 480, 360);
const QColor kPageColour(0x2a, 0x6f, 0x97);

// Four 160x120 tiles, red and lime side by side over blue and white, stacked into one 320x240
// frame.
const char* const kQuadrants = "color=red:s=160x120:r=25[a];color=lime:s=160x120:r=25[b];"
                               "color=blue:s=160x120:r=25[c];color=white:s=160x120:r=25[d];"
                               "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack";

// Each channel may differ by up to 48, e.g. (220, 30, 20) counts as red (255, 0, 0) while (200, 0,
// 0) does not.
bool near(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) <= 48 && qAbs(a.green() - b.green()) <= 48 && qAbs(a.blue() - b.blue()) <= 48;
}

// Text that is not a JSON object gives an empty object, which matches no sequence and no event.
QJsonObject parse(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}
} // namespace

// The fields are shared by all slots; initTestCase sets up the media, RTSP server, service and
// WebSocket session that the test function relies on.
class TestX11Engine : public QObject
{
    Q_OBJECT

    XClient m_x;
    QTemporaryDir m_dir;
    ServiceFolder m_folder;
    // Created only once the config folder is written; null until then, which cleanup and
    // diagnostics check.
    std::unique_ptr<ServiceProcess> m_pService;
    QProcess m_rtsp;
    QString m_url;
    WsClient m_ws;
    QString m_uuid;
    // Every message read that was not the awaited answer, in arrival order; waitForStream and
    // diagnostics read it.
    QList<QJsonObject> m_events;
    // Incremented per command so each answer is matched to its request.
    int m_sequence = 0;

    // Sends a command and returns its answer; events meanwhile are kept.
    QJsonObject command(const QString& cmd, QJsonObject request = QJsonObject())
    {
        // Sent as a string and compared as a string, e.g. the third command sends and waits for
        // "3".
        const int sequence = ++m_sequence;
        request.insert(QStringLiteral("cmd"), cmd);
        request.insert(QStringLiteral("uuid"), m_uuid);
        request.insert(QStringLiteral("sequence"), QString::number(sequence));
        m_ws.send(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kWaitMs) {
            // Polls a second at a time; a null string means nothing came in that second.
            const QString text = m_ws.next(1000);
            if (text.isNull())
                continue;
            const QJsonObject message = parse(text);
            // Anything with another sequence (events, late answers) is stored rather than dropped.
            if (message.value(QStringLiteral("sequence")).toString() == QString::number(sequence))
                return message;
            m_events.append(message);
        }
        // On timeout the empty object makes callers' toInt(-1) give -1, so an errorCode check
        // fails.
        return QJsonObject();
    }

    // Waits for a stream event of the pane in that state; keeps every message read.
    bool waitForStream(const QString& state)
    {
        // Searches every stored event, so one that arrived while an earlier command was waiting
        // still counts.
        auto seen = [&] {
            for (const QJsonObject& e : m_events) {
                if (e.value(QStringLiteral("cmd")) == QLatin1String("window.onPluginEventHandler")
                    && e.value(QStringLiteral("state")) == state)
                    return true;
            }
            return false;
        };
        QElapsedTimer timer;
        timer.start();
        while (!seen() && timer.elapsed() < kWaitMs) {
            const QString text = m_ws.next(1000);
            if (!text.isNull())
                m_events.append(parse(text));
        }
        // Checked once more so an event read in the last round is not missed.
        return seen();
    }

    QString diagnostics()
    {
        QStringList events;
        for (const QJsonObject& e : m_events)
            events << QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
        return QStringLiteral("\nevents: %1\n--- service:\n%2")
            .arg(events.join(QLatin1Char(' ')), m_pService ? m_pService->output().right(3000) : QString());
    }

private slots:
    // Order matters: X server and window manager first, then the media file, the RTSP server whose
    // address the test needs, and finally the service and its session.
    void initTestCase()
    {
        QVERIFY2(m_x.isOpen(), "no X server: run through with_x11.sh");
        QVERIFY(m_x.hasWindowManager());
        QVERIFY(m_dir.isValid());
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (ffmpeg.isEmpty())
            QSKIP("ffmpeg is not installed (see ENGINE_TEST_PACKAGES in scripts/common.sh)");
        const QString media = m_dir.filePath(QStringLiteral("quadrants.h264"));
        // Two minutes at 25 frames per second with a keyframe every 25 frames, written as a raw
        // H.264 stream.
        QCOMPARE(QProcess::execute(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", QLatin1String(kQuadrants), "-t",
                                            "120", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                                            "yuv420p", "-f", "h264", media}),
                 0);

        m_rtsp.setProgram(QStringLiteral("/usr/bin/python3"));
        m_rtsp.setArguments({QStringLiteral(SCRIPTS_DIR "/rtsp_server.py"), "/cam=" + media});
        m_rtsp.start();
        QVERIFY(m_rtsp.waitForStarted(kStartMs));
        QByteArray line;
        // Reads output for at most 600 rounds of 100 ms, until a full line arrives or the server
        // exits.
        for (int i = 0; i < 600 && !line.contains('\n') && m_rtsp.state() == QProcess::Running; ++i) {
            m_rtsp.waitForReadyRead(100);
            line += m_rtsp.readAllStandardOutput();
        }
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("listening on (127\\.0\\.0\\.1:\\d+)")).match(QString::fromLatin1(line));
        // A missing address skips the test instead of failing it.
        if (!m.hasMatch())
            QSKIP(qPrintable("no RTSP server (see ENGINE_TEST_PACKAGES): " + m_rtsp.readAllStandardError().right(500)));
        m_url = "rtsp://" + m.captured(1) + "/cam";

        m_folder.freshConfig(3);
        m_pService = std::make_unique<ServiceProcess>(m_folder);
        QProcessEnvironment env = m_pService->process().processEnvironment();
        // The xcb platform puts the service on this same X server.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_pService->process().setProcessEnvironment(env);
        QVERIFY2(m_pService->start(kStartMs), qPrintable(m_pService->failure()));
        QVERIFY(m_ws.open(m_pService->port()));
        // The uuid goes into every command and into the page window's title.
        m_uuid = m_ws.webconnect();
        QVERIFY(!m_uuid.isEmpty());
    }

    void cleanupTestCase()
    {
        // The session closes before the service is stopped, then the RTSP server gets ten seconds
        // before it is killed.
        m_ws.close();
        if (m_pService) {
            m_pService->sendSignal(SIGTERM);
            m_pService->waitForExit(kWaitMs);
        }
        if (m_rtsp.state() != QProcess::NotRunning) {
            m_rtsp.terminate();
            if (!m_rtsp.waitForFinished(10000))
                m_rtsp.kill();
        }
    }

    void cameraShowsOverThePage()
    {
        const unsigned long hPage =
            m_x.createWindow(QStringLiteral("camera page ") + m_uuid, QRect(60, 50, 640, 480), kPageColour);
        // Commands start only once the manager has taken the window and it is on the screen.
        QVERIFY(QTest::qWaitFor([&] { return m_x.isManaged(hPage) && m_x.isViewable(hPage); }, kWaitMs));

        const QJsonObject created = command(QStringLiteral("window.createWnd"),
                                            {{"embed", true},
                                             {"rect", QJsonObject{{"left", kRect.x()}, {"top", kRect.y()},
                                                                  {"width", kRect.width()}, {"height", kRect.height()}}}});
        // A missing errorCode reads as -1 and fails.
        QVERIFY2(created.value(QStringLiteral("errorCode")).toInt(-1) == 0, qPrintable(diagnostics()));

        const QJsonObject played = command(QStringLiteral("video.startPlay"), {{"url", m_url}, {"wndIndex", 0}});
        QVERIFY2(played.value(QStringLiteral("errorCode")).toInt(-1) == 0, qPrintable(diagnostics()));
        QVERIFY2(waitForStream(QStringLiteral("playing")), qPrintable(diagnostics()));

        // The stream's quadrants on the screen, over the page's rectangle.
        const QRect onScreen = kRect.translated(m_x.rootPosition(hPage));
        // One sample at the centre of each quadrant, with the colour that tile should show.
        const struct {
            double x, y;
            QColor colour;
        } samples[] = {{0.25, 0.25, QColor(255, 0, 0)}, {0.75, 0.25, QColor(0, 255, 0)},
                       {0.25, 0.75, QColor(0, 0, 255)}, {0.75, 0.75, QColor(255, 255, 255)}};
        QString wrong;
        // Grabs and checks again until all four samples match; wrong keeps only the last round's
        // mismatches.
        const bool bShown = QTest::qWaitFor(
            [&] {
                const QImage screen = m_x.grab(onScreen);
                wrong.clear();
                for (const auto& s : samples) {
                    // For a 480x360 grab the points are (120, 90), (360, 90), (120, 270) and (360,
                    // 270).
                    const QPoint p(int(onScreen.width() * s.x), int(onScreen.height() * s.y));
                    if (!near(screen.pixelColor(p), s.colour))
                        wrong += QStringLiteral(" (%1,%2) %3 not %4")
                                     .arg(p.x())
                                     .arg(p.y())
                                     .arg(screen.pixelColor(p).name(), s.colour.name());
                }
                return wrong.isEmpty();
            },
            kWaitMs);
        QVERIFY2(bShown, qPrintable(wrong + diagnostics()));
        // The page around the rectangle stays the page's.
        QCOMPARE(m_x.pixel(onScreen.topLeft() - QPoint(5, 5)), kPageColour);

        const QJsonObject info = command(QStringLiteral("video.getPlayInfo"), {{"wndIndex", 0}});
        QCOMPARE(info.value(QStringLiteral("state")).toString(), QStringLiteral("playing"));
        // 320 is two 160-wide tiles side by side.
        QCOMPARE(info.value(QStringLiteral("width")).toInt(), 320);

        // Releasing the window while it plays: answered, and the service lives on.
        QCOMPARE(command(QStringLiteral("window.destroyWnd")).value(QStringLiteral("errorCode")).toInt(-1), 0);
        // Any answer shows the service still handles commands after the release.
        QVERIFY(!command(QStringLiteral("window.getLocalServiceVersion")).isEmpty());
        // The X window goes only after the service has let go of it.
        m_x.destroyWindow(hPage);
    }
};

QTEST_MAIN(TestX11Engine)
#include "tst_x11engine.moc"
