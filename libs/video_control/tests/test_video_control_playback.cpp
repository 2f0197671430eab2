// Reference engine playing real media: files made with ffmpeg at test time
// (and served over RTSP by GStreamer's server when it is installed), decoded
// into panes whose pixels are read back, failures of every kind ending in
// their event, snapshots and recordings checked with ffprobe, the mouse on
// the panes, and start/stop cycles that leave no threads behind.

#include "engine_calls.h"
#include "video_control.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QHash>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <memory>

namespace {

constexpr int kEventWaitMs = 60000; // well above the engine's own 10 s bounds
// A stopped player's threads end within this, also when its source hangs.
constexpr int kStopEndsMs = 10000;


// Every event the engine raised, in order.
struct Event {
    VC_EventType type;
    QWidget* render;
    QJsonObject body;
};
QMutex eventMutex;
QList<Event> events;

void recordEvent(VC_EventType type, QWidget* render, const QJsonDocument* event)
{
    QMutexLocker locker(&eventMutex);
    events.append({type, render, event ? event->object() : QJsonObject()});
}

QList<Event> eventsOf(QWidget* render, VC_EventType type)
{
    QMutexLocker locker(&eventMutex);
    QList<Event> found;
    for (const Event& e : events) {
        if (e.render == render && e.type == type)
            found.append(e);
    }
    return found;
}

// The last stream event of a pane ("state" member), or empty.
QJsonObject lastStreamEvent(QWidget* render, int pane)
{
    QJsonObject last;
    for (const Event& e : eventsOf(render, VC_EVENT_STREAM)) {
        if (e.body.value("wndIndex").toInt(-1) == pane)
            last = e.body;
    }
    return last;
}

QString lastState(QWidget* render, int pane)
{
    return lastStreamEvent(render, pane).value("state").toString();
}

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// A figure of /proc/self/status in KiB: VmRSS now, VmHWM the peak.
qint64 statusKiB(const char* field = "VmRSS")
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QRegularExpression rss(QStringLiteral("%1:\\s*(\\d+)").arg(QLatin1String(field)));
    return rss.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

qint64 residentKiB()
{
    return statusKiB();
}

// The peak so far, after starting it afresh at what is resident now where the
// kernel allows (Linux 4.0 on).
qint64 peakResidentKiBReset()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    clear.close();
    return statusKiB("VmHWM");
}

bool near(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) <= 48 && qAbs(a.green() - b.green()) <= 48 && qAbs(a.blue() - b.blue()) <= 48;
}

// The test picture: four solid quadrants, large enough to survive compression.
const QColor kTopLeft(255, 0, 0);
const QColor kTopRight(0, 255, 0);
const QColor kBottomLeft(0, 0, 255);
const QColor kBottomRight(255, 255, 255);
const char* const kQuadrants = "color=red:s=160x120:r=25[a];color=lime:s=160x120:r=25[b];"
                               "color=blue:s=160x120:r=25[c];color=white:s=160x120:r=25[d];"
                               "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack";

// Checks the quadrant colours over a rectangle of a picture.
QString quadrantMismatch(const QImage& image, const QRect& r)
{
    const struct {
        double x, y;
        QColor colour;
    } samples[] = {{0.25, 0.25, kTopLeft}, {0.75, 0.25, kTopRight}, {0.25, 0.75, kBottomLeft}, {0.75, 0.75, kBottomRight}};
    for (const auto& s : samples) {
        const QPoint p(r.x() + int(r.width() * s.x), r.y() + int(r.height() * s.y));
        const QColor got = image.pixelColor(p);
        if (!near(got, s.colour))
            return QStringLiteral("at %1,%2: %3, want %4").arg(p.x()).arg(p.y()).arg(got.name(), s.colour.name());
    }
    return QString();
}

// Accepts connections and never says a word: a camera that hangs.
class SilentServer : public QTcpServer
{
public:
    QList<QTcpSocket*> held;

protected:
    void incomingConnection(qintptr socket) override
    {
        auto* s = new QTcpSocket(this);
        s->setSocketDescriptor(socket);
        held.append(s);
    }
};

// Answers every HTTP request with the same response, as a camera refusing a login would.
class ReplyServer : public QTcpServer
{
public:
    explicit ReplyServer(const QByteArray& response)
        : m_response(response)
    {
    }

protected:
    void incomingConnection(qintptr socket) override
    {
        auto* s = new QTcpSocket(this);
        s->setSocketDescriptor(socket);
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
            m_received[s] += s->readAll();
            if (m_received[s].contains("\r\n\r\n") && !m_received[s].isEmpty()) {
                m_received[s].clear();
                s->write(m_response);
                s->disconnectFromHost();
            }
        });
    }

private:
    QByteArray m_response;
    QHash<QTcpSocket*, QByteArray> m_received;
};

// A server whose answer is huge: an RTSP server that answers OPTIONS, then
// DESCRIBE with a session description of the given size (in its
// Content-Length), or an HTTP server whose answer is an HLS playlist of that
// many bytes of variants. It sends as fast as it goes, or in a trickle.
class HugeAnswerServer : public QTcpServer
{
public:
    enum Kind { RtspDescription, HttpPlaylist };

    HugeAnswerServer(Kind kind, qint64 size, bool trickle)
        : m_kind(kind)
        , m_size(size)
        , m_trickle(trickle)
    {
    }

    std::atomic<qint64> sent{0};

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* s = new QTcpSocket(this);
        s->setSocketDescriptor(descriptor);
        auto* received = new QByteArray;
        connect(s, &QObject::destroyed, [received] { delete received; });
        connect(s, &QTcpSocket::readyRead, s, [this, s, received] {
            *received += s->readAll();
            const int end = received->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray request = received->left(end);
            received->remove(0, end + 4);
            if (m_kind == HttpPlaylist) {
                s->write("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nConnection: close\r\n\r\n"
                         "#EXTM3U\n");
                startFeeding(s);
                return;
            }
            const QByteArray cseq =
                QRegularExpression("CSeq: *(\\d+)").match(QString::fromLatin1(request)).captured(1).toLatin1();
            if (request.startsWith("OPTIONS")) {
                s->write("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nPublic: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n");
            } else if (request.startsWith("DESCRIBE")) {
                s->write("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nContent-Type: application/sdp\r\nContent-Length: "
                         + QByteArray::number(m_size) + "\r\n\r\n");
                startFeeding(s);
            }
        });
    }

private:
    void startFeeding(QTcpSocket* s)
    {
        if (!m_trickle)
            connect(s, &QTcpSocket::bytesWritten, s, [this, s] { feed(s); });
        feed(s);
    }

    void feed(QTcpSocket* s)
    {
        const QByteArray unit = m_kind == HttpPlaylist ? "#EXT-X-STREAM-INF:BANDWIDTH=1\nx\n" : "a";
        const QByteArray chunk = unit.repeated((m_trickle ? 1024 : 1024 * 1024) / unit.size());
        while (s->bytesToWrite() < 4 * chunk.size() && sent < m_size) {
            s->write(chunk);
            sent += chunk.size();
            if (m_trickle) {
                // One more kilobyte every 50 ms: the transfer lasts.
                QTimer::singleShot(50, s, [this, s] { feed(s); });
                return;
            }
        }
        if (sent >= m_size && m_kind == HttpPlaylist)
            s->disconnectFromHost();
    }

    const Kind m_kind;
    const qint64 m_size;
    const bool m_trickle;
};

} // namespace

class TestVideoControlPlayback : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_ffmpeg;
    QString m_ffprobe;
    QProcess m_rtspServer;
    QString m_rtspBase; // rtsp://127.0.0.1:port, empty without the server

    QString file(const QString& name) const { return m_dir.filePath(name); }

    bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            qWarning() << program << arguments << process.readAllStandardError().right(2000);
            return false;
        }
        if (output)
            *output = process.readAllStandardOutput();
        return true;
    }

    bool makeMedia(const QString& name, const QStringList& encode, const char* seconds = "3")
    {
        return run(m_ffmpeg, QStringList{"-v", "error", "-y", "-f", "lavfi", "-i", QLatin1String(kQuadrants), "-t",
                                         QLatin1String(seconds)}
                       + encode + QStringList{file(name)});
    }

    // The quadrants in four slices a picture, one key frame and 2 s of
    // pictures that repeat it, with the bottom slice of the first of them
    // lost: what a lost packet leaves. The pictures after it repeat whatever
    // the decoder made of the hole.
    bool makeDamaged(const QString& name)
    {
        if (!makeMedia("whole.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "100", "-x264-params",
                                      "slices=4", "-pix_fmt", "yuv420p", "-f", "h264"},
                       "2"))
            return false;
        QFile whole(file("whole.h264"));
        if (!whole.open(QIODevice::ReadOnly))
            return false;
        const QByteArray stream = whole.readAll();
        const QByteArray startCode("\0\0\1", 3);
        QByteArray damaged;
        int slices = 0; // of pictures after the key frame
        for (int at = stream.indexOf(startCode); at >= 0;) {
            const int next = stream.indexOf(startCode, at + 3);
            const QByteArray unit = stream.mid(at, next < 0 ? -1 : next - at);
            // NAL unit type 1: a slice of a picture that is no key frame.
            if ((unit.at(3) & 0x1f) != 1 || ++slices != 4)
                damaged += unit;
            at = next;
        }
        QFile out(file(name));
        return slices > 4 && out.open(QIODevice::WriteOnly) && out.write(damaged) == damaged.size();
    }

    // The quadrants with a 1 kHz tone of the given rate, encoded as audio asks; 60 s.
    bool makeTone(const QString& name, const QStringList& audio, int rate)
    {
        return run(m_ffmpeg, QStringList{"-v", "error", "-y", "-f", "lavfi", "-i", QLatin1String(kQuadrants), "-f",
                                         "lavfi", "-i",
                                         QStringLiteral("sine=frequency=1000:sample_rate=%1:samples_per_frame=%2")
                                             .arg(rate).arg(rate / 50),
                                         "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0",
                                         "-pix_fmt", "yuv420p"}
                       + audio + QStringList{file(name)});
    }

    // The sound of a recording: its codec, the frequency of its first channel
    // (from its zero crossings) and its length in seconds; empty codec without sound.
    struct Sound {
        QString codec;
        double hz = 0;
        double seconds = 0;
    };
    Sound soundOf(const QString& path)
    {
        Sound sound;
        QByteArray out;
        if (!run(m_ffprobe, {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate",
                             "-of", "json", path},
                 &out))
            return sound;
        const QJsonObject stream = QJsonDocument::fromJson(out).object().value("streams").toArray().first().toObject();
        sound.codec = stream.value("codec_name").toString();
        const double rate = stream.value("sample_rate").toString().toDouble();
        if (sound.codec.isEmpty() || rate <= 0)
            return sound;
        auto astats = [&](const QString& filter) {
            QProcess ffmpeg;
            ffmpeg.start(m_ffmpeg, {"-hide_banner", "-i", path, "-map", "0:a:0", "-af", filter, "-f", "null", "-"});
            ffmpeg.waitForFinished(120000);
            return QString::fromLatin1(ffmpeg.readAllStandardError());
        };
        sound.seconds =
            QRegularExpression("Number of samples: (\\d+)").match(astats("astats")).captured(1).toDouble() / rate;
        // A second from past the start, where an AAC encoder's priming and
        // the first piece's edge would count, and before its padding at the end.
        const QString middle = astats(QStringLiteral("atrim=start=0.3:duration=1,astats"));
        sound.hz = QRegularExpression("Zero crossings rate: (\\S+)").match(middle).captured(1).toDouble() * rate / 2;
        return sound;
    }

    // The first video stream of a file as ffprobe sees it, frames counted.
    QJsonObject probe(const QString& path)
    {
        QByteArray out;
        if (!run(m_ffprobe, {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,nb_read_frames", "-of", "json", path},
                 &out))
            return QJsonObject();
        return QJsonDocument::fromJson(out).object().value("streams").toArray().first().toObject();
    }

    // What ffprobe reads of a recording: its duration in seconds and its video
    // packets; zeros when it reads nothing.
    QPair<double, int> readable(const QString& path)
    {
        QByteArray out;
        if (!run(m_ffprobe, {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                             "format=duration:stream=nb_read_packets", "-of", "json", path},
                 &out))
            return {0, 0};
        const QJsonObject probed = QJsonDocument::fromJson(out).object();
        return {probed.value("format").toObject().value("duration").toString().toDouble(),
                probed.value("streams").toArray().first().toObject().value("nb_read_packets").toString().toInt()};
    }

    // RTSP through GStreamer's server, as a camera would serve it: /live (60 s),
    // /short (2 s), /alike, /live with every picture stamped alike, as some
    // cameras send, and /tone and /aactone with a 1 kHz tone in G.711 µ-law
    // and in AAC. rtsp://127.0.0.1:port, or empty when it does not start.
    QString startRtspServer(QProcess& server)
    {
        server.setProgram(QStringLiteral("/usr/bin/python3"));
        server.setArguments({QStringLiteral(SCRIPTS_DIR "/rtsp_server.py"), "--stamped-alike", "/alike",
                             "/live=" + file("live.h264"), "/short=" + file("short.h264"),
                             "/alike=" + file("live.h264"), "/tone=" + file("tone.mkv"),
                             "/damaged=" + file("damaged.h264"),
                             "/aactone=" + file("aactone.mp4")});
        server.start();
        if (!server.waitForStarted(10000))
            return QString();
        QByteArray line;
        for (int i = 0; i < 300 && !line.contains('\n') && server.state() == QProcess::Running; ++i) {
            server.waitForReadyRead(100);
            line += server.readAllStandardOutput();
        }
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("listening on (127\\.0\\.0\\.1:\\d+)")).match(QString::fromLatin1(line));
        return m.hasMatch() ? "rtsp://" + m.captured(1) : QString();
    }

    // A render widget with a layout, of the given size; not shown: grab() paints it.
    std::unique_ptr<QWidget> newRender(const char* layout, const QSize& size = QSize(320, 240))
    {
        auto render = std::make_unique<QWidget>();
        render->resize(size);
        VC_Release(VC_Initialize(render.get()));
        const QJsonDocument document = QJsonDocument::fromJson(layout);
        VC_Release(VC_SetLayout(render.get(), &document));
        return render;
    }

    QJsonObject play(QWidget* render, int pane, const QString& url, const QJsonObject& extra = QJsonObject())
    {
        QJsonObject request{{"url", url}, {"wndIndex", pane}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            request.insert(it.key(), it.value());
        return call(VC_Play, render, request);
    }

    QJsonObject status(QWidget* render, int pane)
    {
        return call(VC_QueryPlayStatus, render, QJsonObject{{"wndIndex", pane}});
    }

private slots:
    void initTestCase()
    {
        VC_InstallEventCallback(VC_EVENT_WINDOW_SELECTED, recordEvent);
        VC_InstallEventCallback(VC_EVENT_PANE_ACTIVATED, recordEvent);
        VC_InstallEventCallback(VC_EVENT_STREAM, recordEvent);
        m_ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        m_ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (m_ffmpeg.isEmpty() || m_ffprobe.isEmpty())
            QSKIP("ffmpeg is not installed (see ENGINE_TEST_PACKAGES in scripts/common.sh)");
        QVERIFY(m_dir.isValid());
        QVERIFY(makeMedia("h264.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"}));
        QVERIFY(makeMedia("hevc.mkv", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                                       "-pix_fmt", "yuv420p"}));
        QVERIFY(makeMedia("mjpeg.avi", {"-c:v", "mjpeg", "-q:v", "3"}));
        QVERIFY(makeMedia("live.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                                        "-f", "h264"},
                          "60"));
        QVERIFY(makeMedia("short.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                                         "-f", "h264"},
                          "2"));
        QVERIFY(makeDamaged("damaged.h264"));
        // With a 1 kHz tone, in G.711 µ-law (in pieces of 20 ms, as cameras send it) and in AAC.
        QVERIFY(makeTone("tone.mkv", {"-c:a", "pcm_mulaw"}, 8000));
        QVERIFY(makeTone("aactone.mp4", {"-c:a", "aac"}, 16000));
        // A codec no decoder knows: the Motion JPEG file with its tags made up.
        QFile mjpeg(file("mjpeg.avi"));
        QVERIFY(mjpeg.open(QIODevice::ReadOnly));
        QFile unknown(file("unknown.avi"));
        QVERIFY(unknown.open(QIODevice::WriteOnly));
        unknown.write(mjpeg.readAll().replace("MJPG", "QQQQ"));
        unknown.close();
        QFile corrupt(file("corrupt.mp4"));
        QVERIFY(corrupt.open(QIODevice::WriteOnly));
        QByteArray noise(64 * 1024, 0);
        quint32 x = 12345;
        for (char& c : noise)
            c = char((x = x * 1103515245 + 12345) >> 24);
        corrupt.write(noise);
        corrupt.close();
        QVERIFY(mkfifo(QFile::encodeName(file("fifo")).constData(), 0600) == 0);

        m_rtspBase = startRtspServer(m_rtspServer);
        if (m_rtspBase.isEmpty())
            qWarning() << "no RTSP server; RTSP cases skip:" << m_rtspServer.readAllStandardError().right(1000);
    }

    // Widgets of earlier tests may come back at the same address.
    void init()
    {
        QMutexLocker locker(&eventMutex);
        events.clear();
    }

    void cleanupTestCase()
    {
        if (m_rtspServer.state() != QProcess::NotRunning) {
            m_rtspServer.terminate();
            if (!m_rtspServer.waitForFinished(10000))
                m_rtspServer.kill();
        }
    }

    void decodesIntoThePane_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QJsonObject>("extra");
        QTest::newRow("H.264 in MP4") << "h264.mp4" << QJsonObject();
        QTest::newRow("H.265 in Matroska") << "hevc.mkv" << QJsonObject();
        QTest::newRow("Motion JPEG in AVI") << "mjpeg.avi" << QJsonObject();
        QTest::newRow("file:// URL") << "file://h264.mp4" << QJsonObject();
        QTest::newRow("RTSP over TCP") << "rtsp:/live" << QJsonObject();
        QTest::newRow("RTSP over UDP") << "rtsp:/live" << QJsonObject{{"transport", "udp"}};
    }

    void decodesIntoThePane()
    {
        QFETCH(QString, source);
        QFETCH(QJsonObject, extra);
        QString url = file(source);
        if (source.startsWith("file://"))
            url = "file://" + file(source.mid(7));
        if (source.startsWith("rtsp:")) {
            if (m_rtspBase.isEmpty())
                QSKIP("no RTSP server");
            url = m_rtspBase + source.mid(5);
        }
        auto render = newRender("[[{},{}],[{},{}]]", QSize(640, 480));
        const QJsonObject answer = play(render.get(), 2, url, extra);
        QCOMPARE(answer.value("errorCode").toInt(-1), 0);
        QCOMPARE(answer.value("wndIndex").toInt(-1), 2);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 2), QStringLiteral("playing"), kEventWaitMs);
        QVERIFY(VC_IsWindowPlaying(render.get(), 2));
        QVERIFY(!VC_IsWindowPlaying(render.get(), 0));

        // Pane 2 is the bottom-left quarter, inside its one-pixel border.
        const QRect pane(1, 241, 318, 238);
        QString mismatch;
        QTRY_VERIFY2_WITH_TIMEOUT((mismatch = quadrantMismatch(render->grab().toImage(), pane)).isEmpty(),
                                  qPrintable(mismatch), kEventWaitMs);
        const QJsonObject size = call(VC_GetPictureSize, render.get(), QJsonObject{{"wndIndex", 2}});
        QCOMPARE(size.value("width").toInt(), 320);
        QCOMPARE(size.value("height").toInt(), 240);
        QVERIFY(call(VC_GetOSDTime, render.get(), QJsonObject{{"wndIndex", 2}}).value("osdTime").toDouble(-1) >= 0);

        QCOMPARE(call(VC_Stop, render.get(), QJsonObject{{"wndIndex", 2}}).value("errorCode").toInt(-1), 0);
        QVERIFY(!VC_IsWindowPlaying(render.get(), 2));
        QCOMPARE(status(render.get(), 2).value("state").toString(), QStringLiteral("stopped"));
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // A picture that lost part of its data shows what FFmpeg's concealment
    // makes of it, never the memory nothing was decoded into (green, as
    // YUV zeros): FFmpeg's H.264 decoder conceals only without slice threads.
    // From a file, concealment restores the picture; over RTP, FFmpeg's
    // depacketizer makes more of the loss, and concealment less of it.
    void lostSlicesAreConcealed_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("restored");
        QTest::newRow("file") << "damaged.h264" << true;
        QTest::newRow("RTSP") << "rtsp:/damaged" << false;
    }

    void lostSlicesAreConcealed()
    {
        QFETCH(QString, source);
        QFETCH(bool, restored);
        QString url = file(source);
        if (source.startsWith("rtsp:")) {
            if (m_rtspBase.isEmpty())
                QSKIP("no RTSP server");
            url = m_rtspBase + source.mid(5);
        }
        auto render = newRender("[[{}]]", QSize(320, 240));
        QCOMPARE(play(render.get(), 0, url).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("ended"), kEventWaitMs);
        QVERIFY(status(render.get(), 0).value("framesDecoded").toDouble() > 25);
        // The last picture stays, repeating what became of the hole.
        const QImage shown = render->grab().toImage();
        const QColor undecoded(0, 135, 0);
        for (int y = 4; y < shown.height(); y += 8) {
            for (int x = 4; x < shown.width(); x += 8)
                QVERIFY2(!near(shown.pixelColor(x, y), undecoded), qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
        }
        if (restored)
            QCOMPARE(quadrantMismatch(shown, shown.rect()), QString());
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // A pane says in words what it is doing when it has no pictures to show.
    void paneSaysItsState_data()
    {
        QTest::addColumn<QString>("server");  // "silent", "refused" or a file
        QTest::addColumn<QString>("state");   // waited for
        QTest::addColumn<bool>("stopAfter");
        QTest::addColumn<bool>("words");
        QTest::newRow("connecting") << "silent" << "connecting" << false << true;
        QTest::newRow("failed") << "refused" << "failed" << false << true;
        QTest::newRow("stopped") << "silent" << "connecting" << true << false;
        QTest::newRow("playing") << "h264.mp4" << "playing" << false << false;
    }

    void paneSaysItsState()
    {
        QFETCH(QString, server);
        QFETCH(QString, state);
        QFETCH(bool, stopAfter);
        QFETCH(bool, words);
        SilentServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 closedPort = closed.serverPort();
        closed.close();
        QString url = file(server);
        if (server == "silent")
            url = QStringLiteral("rtsp://127.0.0.1:%1/x").arg(silent.serverPort());
        else if (server == "refused")
            url = QStringLiteral("rtsp://127.0.0.1:%1/x").arg(closedPort);
        auto render = newRender("[[{}]]", QSize(320, 240));
        QCOMPARE(play(render.get(), 0, url).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), state, kEventWaitMs);
        if (stopAfter)
            QCOMPARE(call(VC_Stop, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 0);
        // White text in the middle of the dark background; a picture of the
        // quadrants has its white quarter at the bottom right only.
        auto lettering = [&] {
            const QImage shown = render->grab().toImage();
            int white = 0;
            for (int y = 90; y < 150; ++y) {
                for (int x = 20; x < 300; ++x)
                    white += qGray(shown.pixel(x, y)) > 200 && !(x >= 160 && y >= 120);
            }
            return white;
        };
        if (words)
            QTRY_VERIFY_WITH_TIMEOUT(lettering() > 20, kEventWaitMs);
        else
            QCOMPARE(lettering(), 0);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // A camera that stops sending, its connection still open, is "No signal"
    // over its last picture before its read times out.
    void aSilentCameraHasNoSignal()
    {
        QProcess server;
        const QString base = startRtspServer(server);
        if (base.isEmpty())
            QSKIP("no RTSP server");
        auto render = newRender("[[{}]]", QSize(160, 120));
        QCOMPARE(play(render.get(), 0, base + "/live").value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("playing"), kEventWaitMs);
        QCOMPARE(status(render.get(), 0).value("stateText").toString(), QString());
        ::kill(static_cast<pid_t>(server.processId()), SIGSTOP);
        QTRY_COMPARE_WITH_TIMEOUT(status(render.get(), 0).value("stateText").toString(), QStringLiteral("No signal"),
                                  kEventWaitMs);
        QCOMPARE(status(render.get(), 0).value("state").toString(), QStringLiteral("playing"));
        VC_Release(VC_DestroyedWnd(render.get()));
        ::kill(static_cast<pid_t>(server.processId()), SIGCONT);
        server.terminate();
        server.waitForFinished(10000);
    }

    // All at once in one layout, so the hanging ones share their wait.
    void failuresEndInTheirEvent()
    {
        SilentServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 closedPort = closed.serverPort();
        closed.close();
        const QString hang = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());
        const QString refused = QStringLiteral("127.0.0.1:%1").arg(closedPort);
        ReplyServer locked("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
        QVERIFY(locked.listen(QHostAddress::LocalHost, 0));

        const struct {
            QString url;
            const char* reason;
        } cases[] = {
            {"rtsp://" + hang + "/x", "timedOut"},
            {"http://" + hang + "/x", "timedOut"},
            {"rtsp://user:secret@" + refused + "/x", "refused"},
            {"http://" + refused + "/x", "refused"},
            {QStringLiteral("http://user:wrong@127.0.0.1:%1/x").arg(locked.serverPort()), "unauthorised"},
            {"rtsp://unresolvable.invalid/x", "unreachable"},
            {file("corrupt.mp4"), "invalidData"},
            {file("unknown.avi"), "unsupportedCodec"},
            {file("missing.mp4"), "notFound"},
        };
        auto render = newRender("[[{},{},{}],[{},{},{}],[{},{},{}]]");
        int pane = 0;
        for (const auto& c : cases)
            QCOMPARE(play(render.get(), pane++, c.url).value("errorCode").toInt(-1), 0);
        pane = 0;
        for (const auto& c : cases) {
            const int index = pane++;
            QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), index), QStringLiteral("failed"), kEventWaitMs);
            QVERIFY2(lastStreamEvent(render.get(), index).value("reason") == QLatin1String(c.reason),
                     qPrintable(c.url + ": " + QJsonDocument(lastStreamEvent(render.get(), index)).toJson()));
            QVERIFY(!VC_IsWindowPlaying(render.get(), index));
        }
        // The silent server saw both hanging clients.
        QCOMPARE(silent.held.size(), 2);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    void requestsThatArePlainlyWrong_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<int>("errorCode");
        QTest::newRow("no url") << QJsonObject{} << 3;
        QTest::newRow("url not text") << QJsonObject{{"url", 5}} << 3;
        QTest::newRow("huge url") << QJsonObject{{"url", QString(5000, 'a')}} << 3;
        QTest::newRow("other scheme") << QJsonObject{{"url", "concat:/etc/passwd|/etc/passwd"}} << 3;
        QTest::newRow("relative path") << QJsonObject{{"url", "video.mp4"}} << 3;
        QTest::newRow("ftp") << QJsonObject{{"url", "ftp://127.0.0.1/x"}} << 3;
        QTest::newRow("bad transport") << QJsonObject{{"url", "rtsp://127.0.0.1:1/x"}, {"transport", "sctp"}} << 3;
        QTest::newRow("negative pane") << QJsonObject{{"url", "rtsp://127.0.0.1:1/x"}, {"wndIndex", -1}} << 4;
        QTest::newRow("pane past the end") << QJsonObject{{"url", "rtsp://127.0.0.1:1/x"}, {"wndIndex", 4}} << 4;
        QTest::newRow("huge pane") << QJsonObject{{"url", "rtsp://127.0.0.1:1/x"}, {"wndIndex", 1e300}} << 4;
        QTest::newRow("fractional pane") << QJsonObject{{"url", "rtsp://127.0.0.1:1/x"}, {"wndIndex", 1.5}} << 4;
        QTest::newRow("pane as text") << QJsonObject{{"url", "rtsp://127.0.0.1:1/x"}, {"wndIndex", "1"}} << 4;
    }

    void requestsThatArePlainlyWrong()
    {
        QFETCH(QJsonObject, request);
        QFETCH(int, errorCode);
        auto render = newRender("[[{},{}],[{},{}]]");
        QCOMPARE(call(VC_Play, render.get(), request).value("errorCode").toInt(-1), errorCode);
        for (int i = 0; i < 4; ++i)
            QVERIFY(!VC_IsWindowPlaying(render.get(), i));
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // Every implemented function, with requests of every wrong shape, answers and survives.
    void hostileRequestsAreAnswered()
    {
        using Fn = QJsonDocument* (*)(QWidget*, const QJsonDocument*);
        const Fn functions[] = {VC_Play, VC_Stop, VC_StartSave, VC_StopSave, VC_Pause, VC_Resume, VC_Slow, VC_Fast,
                                VC_FrameForward, VC_Snapshot, VC_ArrangeWindow, VC_EnableEZoom, VC_GetOSDTime,
                                VC_QueryPlayStatus, VC_SetReconnectInfo, VC_SetWndRatioMode, VC_GetPictureSize,
                                VC_SelectPlayWindow, VC_SetLayout};
        const QByteArray requests[] = {
            "[]", "[[{}]]", "{}", R"({"wndIndex":-5})", R"({"wndIndex":99999999999})", R"({"wndIndex":null})",
            R"({"path":"/"})", R"({"path":"/nonexistent-dir/x.png"})", R"({"rows":1000,"columns":1000})",
            R"({"rect":{"x":2,"y":0,"width":1,"height":1}})", R"({"mode":"sideways"})", R"({"delay":-1,"count":1e9})",
        };
        QWidget unknown;
        auto render = newRender("[[{}]]");
        // A layout far larger than any screen is refused as a whole.
        QString huge = "[";
        for (int r = 0; r < 300; ++r)
            huge += QStringLiteral("%1[{},{},{},{},{},{},{},{},{},{}]").arg(r ? "," : "");
        huge += "]";
        const QJsonDocument hugeLayout = QJsonDocument::fromJson(huge.toUtf8());
        QCOMPARE(answerOf(VC_SetLayout(render.get(), &hugeLayout)).value("errorCode").toInt(-1), 2);
        QCOMPARE(VC_WindowCount(render.get()), 1);

        for (QWidget* target : {render.get(), &unknown, static_cast<QWidget*>(nullptr)}) {
            for (Fn fn : functions) {
                QVERIFY(answerOf(fn(target, nullptr)).contains("errorCode"));
                for (const QByteArray& text : requests) {
                    const QJsonDocument request = QJsonDocument::fromJson(text);
                    QVERIFY(answerOf(fn(target, &request)).contains("errorCode"));
                }
            }
            QVERIFY(answerOf(VC_StopRealPlayAll(target)).contains("errorCode"));
            QVERIFY(answerOf(VC_DisableEZoom(target)).contains("errorCode"));
        }
        QCOMPARE(VC_WindowCount(render.get()), 1);

        // A FIFO would block whoever opens it: refused for playing, snapshots and recordings.
        QCOMPARE(play(render.get(), 0, file("fifo")).value("errorCode").toInt(-1), 3);
        QCOMPARE(play(render.get(), 0, file("h264.mp4")).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("playing"), kEventWaitMs);
        QCOMPARE(call(VC_Snapshot, render.get(), QJsonObject{{"path", file("fifo")}}).value("errorCode").toInt(-1), 3);
        QCOMPARE(call(VC_StartSave, render.get(), QJsonObject{{"path", file("fifo")}}).value("errorCode").toInt(-1), 3);
        QCOMPARE(call(VC_Snapshot, render.get(), QJsonObject{{"path", file("x.gif")}}).value("errorCode").toInt(-1), 3);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    void layoutSelectionAndClicks()
    {
        VC_SetWndColor("000000", "000000", "0000FF", "FFFF00");
        auto render = newRender("[[{},{}],[{},{}]]", QSize(400, 300));
        QCOMPARE(VC_WindowCount(render.get()), 4);

        // A click selects the pane under it, a double click activates it.
        QTest::mouseClick(render.get(), Qt::LeftButton, {}, QPoint(300, 200));
        QTRY_COMPARE(eventsOf(render.get(), VC_EVENT_WINDOW_SELECTED).size(), 1);
        QCOMPARE(eventsOf(render.get(), VC_EVENT_WINDOW_SELECTED).last().body, (QJsonObject{{"wndIndex", 3}}));
        QTest::mouseDClick(render.get(), Qt::LeftButton, {}, QPoint(300, 50));
        QTRY_COMPARE(eventsOf(render.get(), VC_EVENT_PANE_ACTIVATED).size(), 1);
        QCOMPARE(eventsOf(render.get(), VC_EVENT_PANE_ACTIVATED).last().body, (QJsonObject{{"wndIndex", 1}}));

        // The selected pane has the selection border, the others the plain one.
        QImage drawn = render->grab().toImage();
        QCOMPARE(drawn.pixelColor(0, 0), QColor(0, 0, 255));
        QCOMPARE(drawn.pixelColor(200, 0), QColor(255, 255, 0));

        // Playing without a pane plays in the selected one.
        QCOMPARE(call(VC_SelectPlayWindow, render.get(), QJsonObject{{"wndIndex", 3}}).value("errorCode").toInt(-1), 0);
        const QJsonObject answer = call(VC_Play, render.get(), QJsonObject{{"url", file("h264.mp4")}});
        QCOMPARE(answer.value("wndIndex").toInt(-1), 3);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 3), QStringLiteral("playing"), kEventWaitMs);
        QString mismatch;
        QTRY_VERIFY2_WITH_TIMEOUT((mismatch = quadrantMismatch(render->grab().toImage(), QRect(201, 151, 198, 148)))
                                      .isEmpty(),
                                  qPrintable(mismatch), kEventWaitMs);

        // Hiding the other panes gives the whole widget to the one left.
        for (int i : {0, 1, 2})
            VC_HideWindow(render.get(), i);
        QTRY_VERIFY2_WITH_TIMEOUT((mismatch = quadrantMismatch(render->grab().toImage(), QRect(0, 0, 400, 300))).isEmpty(),
                                  qPrintable(mismatch), kEventWaitMs);
        for (int i : {0, 1, 2})
            VC_ShowWindow(render.get(), i);

        // A smaller layout keeps what plays in the panes that remain; a grid replaces it.
        const QJsonDocument two = QJsonDocument::fromJson("[[{},{}]]");
        VC_Release(VC_SetLayout(render.get(), &two));
        QCOMPARE(VC_WindowCount(render.get()), 2);
        QVERIFY(!VC_IsWindowPlaying(render.get(), 1));
        QCOMPARE(call(VC_ArrangeWindow, render.get(), QJsonObject{{"rows", 3}, {"columns", 2}}).value("errorCode").toInt(-1), 0);
        QCOMPARE(VC_WindowCount(render.get()), 6);
        VC_Release(VC_DestroyedWnd(render.get()));
        VC_SetWndColor("343434", "343434", "171C20", "FFCC00");
    }

    // A page's colours are for the windows set up after them: another page's
    // windows keep theirs.
    void coloursApplyToWindowsSetUpAfter()
    {
        auto before = newRender("[[{},{}]]", QSize(200, 100));
        VC_SetWndColor("102030", "102030", "405060", "708090");
        auto after = newRender("[[{},{}]]", QSize(200, 100));
        VC_SetWndColor("343434", "343434", "171C20", "FFCC00");
        // Inside the first pane, and its border (the selected pane's).
        QCOMPARE(before->grab().toImage().pixelColor(50, 50), QColor(0x34, 0x34, 0x34));
        QCOMPARE(before->grab().toImage().pixelColor(0, 50), QColor(0xFF, 0xCC, 0x00));
        QCOMPARE(after->grab().toImage().pixelColor(50, 50), QColor(0x10, 0x20, 0x30));
        QCOMPARE(after->grab().toImage().pixelColor(0, 50), QColor(0x70, 0x80, 0x90));
        QCOMPARE(after->grab().toImage().pixelColor(150, 0), QColor(0x40, 0x50, 0x60));
        VC_Release(VC_DestroyedWnd(before.get()));
        VC_Release(VC_DestroyedWnd(after.get()));
    }

    void zoomAndAspect()
    {
        VC_SetWndColor("000000", "000000", "171C20", "FFCC00");
        auto render = newRender("[[{}]]", QSize(400, 200));
        QCOMPARE(play(render.get(), 0, file("h264.mp4")).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("playing"), kEventWaitMs);
        // Paused: what changes how the picture is shown shows it again at once, without a step.
        QCOMPARE(call(VC_Pause, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 0);
        QTRY_VERIFY(status(render.get(), 0).value("paused").toBool());
        const double decoded = status(render.get(), 0).value("framesDecoded").toDouble();

        // Dragging over the top-left quarter fills the pane with it.
        QCOMPARE(call(VC_EnableEZoom, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 0);
        QTest::mousePress(render.get(), Qt::LeftButton, {}, QPoint(20, 10));
        QTest::mouseMove(render.get(), QPoint(100, 50));
        QTest::mouseRelease(render.get(), Qt::LeftButton, {}, QPoint(180, 90));
        QTRY_VERIFY_WITH_TIMEOUT(near(render->grab().toImage().pixelColor(390, 190), kTopLeft), kEventWaitMs);
        QVERIFY(near(render->grab().toImage().pixelColor(10, 10), kTopLeft));

        VC_Release(VC_DisableEZoom(render.get()));
        QString mismatch;
        QTRY_VERIFY2_WITH_TIMEOUT((mismatch = quadrantMismatch(render->grab().toImage(), QRect(0, 0, 400, 200))).isEmpty(),
                                  qPrintable(mismatch), kEventWaitMs);

        // Keeping the 4:3 picture's aspect in a 2:1 pane leaves bars at the sides.
        QCOMPARE(call(VC_SetWndRatioMode, render.get(), QJsonObject{{"mode", "keep"}}).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(render->grab().toImage().pixelColor(10, 100), QColor(0, 0, 0), kEventWaitMs);
        QCOMPARE(quadrantMismatch(render->grab().toImage(), QRect(67, 0, 266, 200)), QString());
        QCOMPARE(status(render.get(), 0).value("framesDecoded").toDouble(), decoded);
        VC_Release(VC_DestroyedWnd(render.get()));
        VC_SetWndColor("343434", "343434", "171C20", "FFCC00");
    }

    void pauseStepAndSpeed()
    {
        auto render = newRender("[[{}]]");
        QCOMPARE(play(render.get(), 0, file("h264.mp4")).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("playing"), kEventWaitMs);
        QCOMPARE(call(VC_Pause, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 0);
        QTRY_VERIFY(status(render.get(), 0).value("paused").toBool());
        // Once paused, the shown time stands still but for single steps of one frame (40 ms).
        const double before = call(VC_GetOSDTime, render.get(), QJsonObject{}).value("osdTime").toDouble();
        VC_Release(VC_FrameForward(render.get(), nullptr));
        QTRY_COMPARE(call(VC_GetOSDTime, render.get(), QJsonObject{}).value("osdTime").toDouble(), before + 40);
        QCOMPARE(call(VC_Fast, render.get(), QJsonObject{}).value("speed").toDouble(), 2.0);
        QCOMPARE(call(VC_Fast, render.get(), QJsonObject{}).value("speed").toDouble(), 4.0);
        QCOMPARE(call(VC_Slow, render.get(), QJsonObject{}).value("speed").toDouble(), 2.0);
        QCOMPARE(call(VC_Resume, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 0);
        // The 3 s file ends, and says so.
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("ended"), kEventWaitMs);
        QVERIFY(!VC_IsWindowPlaying(render.get(), 0));

        // A live stream plays as it comes.
        QCOMPARE(play(render.get(), 0, "rtsp://127.0.0.1:1/x").value("errorCode").toInt(-1), 0);
        for (auto fn : {VC_Pause, VC_Resume, VC_Fast, VC_Slow, VC_FrameForward})
            QCOMPARE(call(fn, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 7);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    void snapshots_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("codec");
        QTest::newRow("png") << "shot.png" << "png";
        QTest::newRow("jpeg") << "shot.jpg" << "mjpeg";
    }

    void snapshots()
    {
        QFETCH(QString, name);
        QFETCH(QString, codec);
        auto render = newRender("[[{}]]", QSize(160, 100));
        // Nothing to take before anything plays.
        QCOMPARE(call(VC_Snapshot, render.get(), QJsonObject{{"path", file(name)}}).value("errorCode").toInt(-1), 5);
        QCOMPARE(play(render.get(), 0, file("h264.mp4")).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("playing"), kEventWaitMs);
        const QJsonObject answer = call(VC_Snapshot, render.get(), QJsonObject{{"path", file(name)}});
        QCOMPARE(answer.value("errorCode").toInt(-1), 0);
        QCOMPARE(answer.value("path").toString(), file(name));
        // The picture at its own size, not the pane's.
        QCOMPARE(answer.value("width").toInt(), 320);
        QCOMPARE(answer.value("height").toInt(), 240);
        // Written off the caller's thread: an event says when the file is there.
        auto written = [&] {
            for (const Event& e : eventsOf(render.get(), VC_EVENT_STREAM)) {
                if (e.body.value("snapshot") == file(name))
                    return e.body;
            }
            return QJsonObject();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!written().isEmpty(), kEventWaitMs);
        QCOMPARE(written().value("errorCode").toInt(-1), 0);
        QCOMPARE(written().value("wndIndex").toInt(-1), 0);
        const QJsonObject probed = probe(file(name));
        QCOMPARE(probed.value("codec_name").toString(), codec);
        QCOMPARE(probed.value("width").toInt(), 320);
        const QImage image(file(name));
        QCOMPARE(quadrantMismatch(image, image.rect()), QString());
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // However a recording ends, the file plays.
    void recordings_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("endedBy");
        QTest::addColumn<QString>("sound"); // the recording's sound codec; empty: none
        QTest::newRow("mp4, stopSave") << "h264.mp4" << "a.mp4" << "stopSave" << "";
        QTest::newRow("mkv, stopSave") << "h264.mp4" << "a.mkv" << "stopSave" << "";
        QTest::newRow("mp4, stopAll") << "h264.mp4" << "b.mp4" << "stopAll" << "";
        QTest::newRow("mkv, released window") << "h264.mp4" << "b.mkv" << "release" << "";
        QTest::newRow("RTSP to mp4, stopSave") << "rtsp:/live" << "c.mp4" << "stopSave" << "";
        QTest::newRow("RTSP to mkv, released window") << "rtsp:/live" << "c.mkv" << "release" << "";
        QTest::newRow("RTSP stamped alike to mp4") << "rtsp:/alike" << "d.mp4" << "stopSave" << "";
        // Neither container takes G.711 (FFmpeg's Matroska writer only as a
        // Windows sound format): converted to AAC; AAC is copied.
        QTest::newRow("G.711 file to mp4") << "tone.mkv" << "e.mp4" << "stopSave" << "aac";
        QTest::newRow("G.711 file to mkv") << "tone.mkv" << "e.mkv" << "stopAll" << "aac";
        QTest::newRow("RTSP G.711 to mp4") << "rtsp:/tone" << "f.mp4" << "stopSave" << "aac";
        QTest::newRow("RTSP G.711 to mkv") << "rtsp:/tone" << "f.mkv" << "release" << "aac";
        QTest::newRow("RTSP AAC to mp4") << "rtsp:/aactone" << "g.mp4" << "stopSave" << "aac";
        QTest::newRow("RTSP AAC to mkv") << "rtsp:/aactone" << "g.mkv" << "stopSave" << "aac";
    }

    void recordings()
    {
        QFETCH(QString, source);
        QFETCH(QString, name);
        QFETCH(QString, endedBy);
        QFETCH(QString, sound);
        QString url = file(source);
        if (source.startsWith("rtsp:")) {
            if (m_rtspBase.isEmpty())
                QSKIP("no RTSP server");
            url = m_rtspBase + source.mid(5);
        }
        auto render = newRender("[[{}]]", QSize(160, 120));
        QCOMPARE(play(render.get(), 0, url).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("playing"), kEventWaitMs);
        const QJsonObject started = call(VC_StartSave, render.get(), QJsonObject{{"path", file(name)}});
        QCOMPARE(started.value("errorCode").toInt(-1), 0);
        QCOMPARE(call(VC_StartSave, render.get(), QJsonObject{{"path", file("again.mp4")}}).value("errorCode").toInt(-1), 5);
        QVERIFY(status(render.get(), 0).value("recording").toBool());
        // Long enough to hold at least one key frame (one a second); with sound,
        // seconds past it.
        const double from = status(render.get(), 0).value("framesDecoded").toDouble();
        const int pictures = sound.isEmpty() ? 30 : 100;
        QTRY_VERIFY_WITH_TIMEOUT(status(render.get(), 0).value("framesDecoded").toDouble() > from + pictures,
                                 kEventWaitMs);
        if (endedBy == "stopSave") {
            const QJsonObject stopped = call(VC_StopSave, render.get(), QJsonObject{});
            QCOMPARE(stopped.value("errorCode").toInt(-1), 0);
            QCOMPARE(stopped.value("path").toString(), file(name));
            QCOMPARE(call(VC_StopSave, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 5);
        } else if (endedBy == "stopAll") {
            VC_Release(VC_StopRealPlayAll(render.get()));
        } else {
            VC_Release(VC_StopRealPlayAll(render.get()));
            render.reset(); // the widget goes without VC_DestroyedWnd
        }
        const QJsonObject probed = probe(file(name));
        QCOMPARE(probed.value("codec_name").toString(), QStringLiteral("h264"));
        QCOMPARE(probed.value("width").toInt(), 320);
        QVERIFY2(probed.value("nb_read_frames").toString().toInt() > 0, qPrintable(QJsonDocument(probed).toJson()));
        // The pictures at 25 a second from the first key frame on, also from a
        // camera that stamps them all alike (arrival paces those).
        const double duration = readable(file(name)).first;
        const int frames = probed.value("nb_read_frames").toString().toInt();
        QVERIFY2(duration > 0.8 * (frames - 1) / 25 && duration < 1.25 * frames / 25 + 1,
                 qPrintable(QStringLiteral("%1 s for %2 pictures").arg(duration).arg(frames)));
        // The tone all along the pictures.
        const Sound recorded = soundOf(file(name));
        QCOMPARE(recorded.codec, sound);
        if (!sound.isEmpty()) {
            QVERIFY2(qAbs(recorded.hz - 1000) < 30 && qAbs(recorded.seconds - duration) < 0.5,
                     qPrintable(QStringLiteral("%1 Hz for %2 s of %3 s").arg(recorded.hz).arg(recorded.seconds).arg(duration)));
        }
        if (render)
            VC_Release(VC_DestroyedWnd(render.get()));
    }

    // The service ends by releasing its windows: every pane's recording is
    // closed as after stopSave, however many panes record.
    void recordingsCloseWithTheirWindow()
    {
        if (m_rtspBase.isEmpty())
            QSKIP("no RTSP server");
        auto render = newRender("[[{},{}],[{},{}]]", QSize(320, 240));
        const QString names[] = {"w0.mp4", "w1.mkv", "w2.mp4", "w3.mkv"};
        for (int pane = 0; pane < 4; ++pane) {
            const QString url = pane < 2 ? file("h264.mp4") : m_rtspBase + "/live";
            QCOMPARE(play(render.get(), pane, url).value("errorCode").toInt(-1), 0);
        }
        QList<double> from;
        for (int pane = 0; pane < 4; ++pane) {
            QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), pane), QStringLiteral("playing"), kEventWaitMs);
            const QJsonObject started =
                call(VC_StartSave, render.get(), QJsonObject{{"wndIndex", pane}, {"path", file(names[pane])}});
            QCOMPARE(started.value("errorCode").toInt(-1), 0);
            from << status(render.get(), pane).value("framesDecoded").toDouble();
        }
        // Past a key frame (one a second) in each.
        for (int pane = 0; pane < 4; ++pane)
            QTRY_VERIFY_WITH_TIMEOUT(status(render.get(), pane).value("framesDecoded").toDouble() > from[pane] + 30,
                                     kEventWaitMs);
        VC_Release(VC_DestroyedWnd(render.get()));
        for (const QString& name : names) {
            QFile recorded(file(name));
            QVERIFY(recorded.open(QIODevice::ReadOnly));
            const QByteArray data = recorded.readAll();
            // What only closing writes: a fragmented MP4's closing index (its
            // last box, mfro), Matroska's cues.
            if (name.endsWith(".mp4"))
                QVERIFY2(data.right(16).mid(4, 4) == "mfro", qPrintable(name));
            else
                QVERIFY2(data.contains("\x1C\x53\xBB\x6B"), qPrintable(name));
            QVERIFY2(readable(file(name)).second > 0, qPrintable(name));
        }
    }

    // A recording survives its process: killed while recording, the service
    // leaves files that play up to their last second or so.
    void recordingsSurviveAKill()
    {
        if (m_rtspBase.isEmpty())
            QSKIP("no RTSP server");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--record", m_rtspBase + "/live", file("killed.mp4"), file("killed.mkv")});
        QVERIFY(child.waitForStarted(kEventWaitMs));
        // A few seconds of recording: several fragments and clusters.
        int recorded = 0;
        const QDeadlineTimer deadline(kEventWaitMs);
        while (recorded < 100 && child.state() == QProcess::Running && !deadline.hasExpired()) {
            if (!child.canReadLine())
                child.waitForReadyRead(1000);
            while (child.canReadLine())
                recorded = child.readLine().split(' ').value(1).trimmed().toInt();
        }
        QVERIFY2(child.state() == QProcess::Running, qPrintable(QStringLiteral("exit code %1").arg(child.exitCode())));
        QVERIFY2(recorded >= 100, qPrintable(QStringLiteral("%1 pictures recorded").arg(recorded)));
        child.kill();
        QVERIFY(child.waitForFinished(kEventWaitMs));
        // Matroska states its duration only once closed; MP4 fragments carry theirs.
        QVERIFY(readable(file("killed.mp4")).first > 0);
        QVERIFY(readable(file("killed.mp4")).second > 0);
        QVERIFY(readable(file("killed.mkv")).second > 0);
    }

    // The camera ends its stream after 2 s; the pane comes back once, then stays ended.
    void reconnectsADroppedLiveStream()
    {
        if (m_rtspBase.isEmpty())
            QSKIP("no RTSP server");
        auto render = newRender("[[{}]]", QSize(160, 120));
        QCOMPARE(call(VC_SetReconnectInfo, render.get(), QJsonObject{{"delay", 100}, {"count", 1}})
                     .value("errorCode").toInt(-1), 0);
        QCOMPARE(play(render.get(), 0, m_rtspBase + "/short").value("errorCode").toInt(-1), 0);
        auto states = [&] {
            QStringList list;
            for (const Event& e : eventsOf(render.get(), VC_EVENT_STREAM))
                list << e.body.value("state").toString();
            return list;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(states().size() >= 5, qPrintable(states().join(' ')), kEventWaitMs);
        QCOMPARE(states().mid(0, 4), (QStringList{"connecting", "playing", "reconnecting", "playing"}));
        QVERIFY2(states().at(4) == "ended" || states().at(4) == "failed", qPrintable(states().join(' ')));
        QCOMPARE(states().size(), 5);
        QVERIFY(!VC_IsWindowPlaying(render.get(), 0));
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // A camera that goes away is no stream that ended: "ended" only when the
    // camera said so (RTCP BYE), "failed" with reason "disconnected" when its
    // server died, also once the attempts to reconnect are used up.
    void aLostCameraIsNoEnd_data()
    {
        QTest::addColumn<QString>("mount");
        QTest::addColumn<bool>("killServer");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<int>("reconnects");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QString>("reason");
        QTest::newRow("server killed") << "/live" << true << "tcp" << 0
                                       << QStringList{"connecting", "playing", "failed"} << "disconnected";
        QTest::newRow("server killed, UDP") << "/live" << true << "udp" << 0
                                            << QStringList{"connecting", "playing", "failed"} << "disconnected";
        QTest::newRow("server killed, reconnecting")
            << "/live" << true << "tcp" << 2
            << QStringList{"connecting", "playing", "reconnecting", "reconnecting", "failed"} << "disconnected";
        QTest::newRow("stream ends") << "/short" << false << "tcp" << 0
                                     << QStringList{"connecting", "playing", "ended"} << QString();
    }

    void aLostCameraIsNoEnd()
    {
        QFETCH(QString, mount);
        QFETCH(bool, killServer);
        QFETCH(QString, transport);
        QFETCH(int, reconnects);
        QFETCH(QStringList, states);
        QFETCH(QString, reason);
        QProcess server;
        const QString base = startRtspServer(server);
        if (base.isEmpty())
            QSKIP("no RTSP server");
        auto render = newRender("[[{}]]", QSize(160, 120));
        QCOMPARE(call(VC_SetReconnectInfo, render.get(), QJsonObject{{"delay", 100}, {"count", reconnects}})
                     .value("errorCode").toInt(-1), 0);
        QCOMPARE(play(render.get(), 0, base + mount, QJsonObject{{"transport", transport}}).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("playing"), kEventWaitMs);
        if (killServer)
            server.kill();
        auto events = [&] { return eventsOf(render.get(), VC_EVENT_STREAM); };
        QTRY_VERIFY_WITH_TIMEOUT(events().size() >= states.size(), kEventWaitMs);
        QStringList got;
        for (const Event& e : events()) {
            got << e.body.value("state").toString();
            if (got.last() == "reconnecting" || got.last() == "failed")
                QVERIFY2(e.body.value("reason").toString() == reason, qPrintable(QJsonDocument(e.body).toJson()));
        }
        QCOMPARE(got, states);
        QVERIFY(lastStreamEvent(render.get(), 0).value("reason").toString() == reason);
        QVERIFY(!VC_IsWindowPlaying(render.get(), 0));
        VC_Release(VC_DestroyedWnd(render.get()));
        server.terminate();
        server.waitForFinished(10000);
    }

    // What a source declares or sends must not take memory beyond a bound, and
    // a stop while it arrives ends the player at once.
    void hugeAnswersAreBounded_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("trickle");
        QTest::addColumn<bool>("stopMeanwhile");
        QTest::addColumn<QString>("reason"); // of the failure when not stopped
        const int rtsp = HugeAnswerServer::RtspDescription;
        const int http = HugeAnswerServer::HttpPlaylist;
        QTest::newRow("RTSP description of 1.5 GB") << rtsp << qint64(1500000000) << false << false << "invalidData";
        QTest::newRow("stopped while 1.5 GB stream in") << rtsp << qint64(1500000000) << false << true << QString();
        QTest::newRow("stopped while 100 MB trickle in") << rtsp << qint64(100000000) << true << true << QString();
        // 100 000 variants: some 9 KB of memory each.
        QTest::newRow("HLS playlist of 3 MB") << http << qint64(3000000) << false << false << "unsupportedCodec";
    }

    void hugeAnswersAreBounded()
    {
        QFETCH(int, kind);
        QFETCH(qint64, size);
        QFETCH(bool, trickle);
        QFETCH(bool, stopMeanwhile);
        QFETCH(QString, reason);
        HugeAnswerServer server(HugeAnswerServer::Kind(kind), size, trickle);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const int threads = threadCount();
        auto render = newRender("[[{}]]", QSize(160, 120));
        const qint64 peakBefore = peakResidentKiBReset();
        const QString url = QStringLiteral("%1://127.0.0.1:%2/x")
                                .arg(kind == HugeAnswerServer::RtspDescription ? "rtsp" : "http")
                                .arg(server.serverPort());
        QCOMPARE(play(render.get(), 0, url).value("errorCode").toInt(-1), 0);
        if (stopMeanwhile) {
            // Well into the transfer, unless the player gave up on it first.
            const qint64 into = trickle ? 8 * 1024 : 256 * 1024 * 1024;
            QTRY_VERIFY_WITH_TIMEOUT(server.sent > into || lastState(render.get(), 0) == "failed", kEventWaitMs);
            QCOMPARE(call(VC_Stop, render.get(), QJsonObject{}).value("errorCode").toInt(-1), 0);
            // The player's threads end soon after, however much the source still sends.
            QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threads, kStopEndsMs);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(lastState(render.get(), 0), QStringLiteral("failed"), kEventWaitMs);
        }
        const qint64 grown = statusKiB("VmHWM") - peakBefore;
        QVERIFY2(grown < 300 * 1024, qPrintable(QStringLiteral("peak grew by %1 MiB, %2 MB sent")
                                                     .arg(grown / 1024).arg(server.sent / 1000000)));
        if (!stopMeanwhile)
            QCOMPARE(lastStreamEvent(render.get(), 0).value("reason").toString(), reason);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    void stopWhileConnecting()
    {
        SilentServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const int threads = threadCount();
        auto render = newRender("[[{},{}]]");
        QCOMPARE(play(render.get(), 0, QStringLiteral("rtsp://127.0.0.1:%1/x").arg(silent.serverPort())).value("errorCode").toInt(-1), 0);
        QCOMPARE(play(render.get(), 1, QStringLiteral("http://127.0.0.1:%1/x").arg(silent.serverPort())).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE(silent.held.size(), 2);
        QCOMPARE(call(VC_Stop, render.get(), QJsonObject{{"wndIndex", 0}}).value("errorCode").toInt(-1), 0);
        QVERIFY(!VC_IsWindowPlaying(render.get(), 0));
        // The window goes away while its other pane still connects.
        QWidget* gone = render.get();
        const int streamEvents = eventsOf(gone, VC_EVENT_STREAM).size();
        render.reset();
        QTRY_COMPARE(threadCount(), threads);
        // Stopped players report nothing more, not even their failure.
        QCOMPARE(eventsOf(gone, VC_EVENT_STREAM).size(), streamEvents);
    }

    // Start/stop cycles leave threads and memory where they were.
    void startStopCycles()
    {
        const int threads = threadCount();
        auto render = newRender("[[{}]]", QSize(160, 120));
        auto cycle = [&] {
            VC_Release(VC_StopRealPlayAll(render.get()));
            QVERIFY(play(render.get(), 0, file("h264.mp4")).value("errorCode").toInt(-1) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(status(render.get(), 0).value("framesDecoded").toDouble() > 0, kEventWaitMs);
        };
        for (int i = 0; i < 10; ++i)
            cycle();
        VC_Release(VC_StopRealPlayAll(render.get()));
        // Stopping does not wait for the players' threads: they end on their own.
        QTRY_COMPARE(threadCount(), threads);
        const qint64 memory = residentKiB();
        for (int i = 0; i < 100; ++i)
            cycle();
        VC_Release(VC_DestroyedWnd(render.get()));
        QTRY_COMPARE(threadCount(), threads);
        // Allocator slack, not 100 streams' worth of decoders and pictures.
        QVERIFY2(residentKiB() - memory < 16 * 1024,
                 qPrintable(QStringLiteral("%1 KiB more").arg(residentKiB() - memory)));
    }
};

// The child recordingsSurviveAKill kills: plays URL in one pane per PATH and
// records it there, saying on its output how many pictures came since.
int recordUntilKilled(const QString& url, const QStringList& paths)
{
    QWidget render;
    render.resize(160 * paths.size(), 120);
    VC_Release(VC_Initialize(&render));
    call(VC_ArrangeWindow, &render, QJsonObject{{"rows", 1}, {"columns", paths.size()}});
    for (int pane = 0; pane < paths.size(); ++pane) {
        if (call(VC_Play, &render, QJsonObject{{"url", url}, {"wndIndex", pane}}).value("errorCode").toInt(-1) != 0)
            return 1;
    }
    auto decoded = [&](int pane) {
        return call(VC_QueryPlayStatus, &render, QJsonObject{{"wndIndex", pane}}).value("framesDecoded").toDouble();
    };
    QList<double> from;
    for (int pane = 0; pane < paths.size(); ++pane) {
        if (!QTest::qWaitFor([&] { return decoded(pane) > 0; }, kEventWaitMs))
            return 2;
        if (call(VC_StartSave, &render, QJsonObject{{"path", paths[pane]}, {"wndIndex", pane}}).value("errorCode").toInt(-1) != 0)
            return 3;
        from << decoded(pane);
    }
    QTextStream out(stdout);
    for (;;) {
        QTest::qWait(100);
        double least = -1;
        for (int pane = 0; pane < paths.size(); ++pane)
            least = least < 0 ? decoded(pane) - from[pane] : qMin(least, decoded(pane) - from[pane]);
        out << "recorded " << least << Qt::endl;
    }
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc > 3 && qstrcmp(argv[1], "--record") == 0)
        return recordUntilKilled(app.arguments().at(2), app.arguments().mid(3));
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestVideoControlPlayback test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_video_control_playback.moc"
