// The engine's sound through real parts: a PulseAudio server of the test's
// own with a null sink, streams with a tone played into panes, the engine's
// output recorded from the sink's monitor with parec and measured with
// FFmpeg's astats (frequency from the zero crossings, RMS level).
//
// The server runs as whoever runs the test, root included (it warns, then
// serves), with its runtime folder and socket in the test's temporary folder,
// so it neither needs nor touches a session's sound server. Without
// pulseaudio, parec or ffmpeg the test skips.

#include "engine_calls.h"
#include "video_control.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {

// Longest wait for any engine event, for a capture to find its sound and for the child process of
// noDeviceIsRefused: 60 s.
constexpr int kEventWaitMs = 60000;
// The tone's own figures, and what the engine may make of them.
constexpr double kToneHz = 1000;
constexpr double kOtherToneHz = 500;
// A measured frequency passes only strictly within 30 Hz of the tone: 975 Hz passes for 1000, 1030
// Hz does not.
constexpr double kHzTolerance = 30;
// What reaches the sink before it is measured: the device's buffer and the
// engine's, well covered.
constexpr int kSettleMs = 800;
// Each capture's length; at 4 bytes a frame that is 48000 * 4 * 1500 / 1000 = 288000 bytes.
constexpr int kCaptureMs = 1500;
// Past a sound's start, for its bringing in step.
constexpr int kSettleAfterSoundMs = 300;
// Name given to the null sink at the server's start; capture records from its monitor,
// "engine_test.monitor".
constexpr char kSink[] = "engine_test";


// recordEvent is called by the engine, while the test reads the same lists from its own thread;
// every access to streamEvents and clipStates takes this lock.
QMutex eventMutex;
// Every event other than VC_EVENT_AUDIO_INFO, in arrival order; statesOf picks a pane's states out
// of it, and init empties it before each test.
QList<QJsonObject> streamEvents;
QStringList clipStates; // "audioPlay" of the clips' events, in order

// Installed for both event types in initTestCase. A null event is still recorded, as an empty
// string or object, so the counts that playing and the clip checks rely on still grow.
void recordEvent(VC_EventType type, QWidget*, const QJsonDocument* event)
{
    QMutexLocker locker(&eventMutex);
    if (type == VC_EVENT_AUDIO_INFO)
        clipStates.append(event ? event->object().value("audioPlay").toString() : QString());
    else
        streamEvents.append(event ? event->object() : QJsonObject());
}

// Hands out a copy taken under the lock, so QTRY_COMPARE compares a fixed list while the engine
// may go on appending.
QStringList clipEvents()
{
    QMutexLocker locker(&eventMutex);
    return clipStates;
}

// For engine calls that take only a request and no render widget; an empty request by default. The
// answer document is read by answerOf.
QJsonObject callRequest(QJsonDocument* (*fn)(const QJsonDocument*), const QJsonObject& request = QJsonObject())
{
    const QJsonDocument document(request);
    return answerOf(fn(&document));
}

// The pane's stream states so far.
QStringList statesOf(int pane)
{
    QMutexLocker locker(&eventMutex);
    QStringList states;
    // toInt(-1) means an event without wndIndex never matches a pane, and events without "state"
    // are passed over.
    for (const QJsonObject& e : streamEvents) {
        if (e.value("wndIndex").toInt(-1) == pane && e.contains("state"))
            states << e.value("state").toString();
    }
    return states;
}

// What astats makes of a recording's first channel.
struct Measured {
    // Derived from astats' zero crossings rate; stays 0 when measuring fails, which no tone check
    // accepts.
    double hz = 0;
    double rmsDb = -1000; // digital silence
};

} // namespace

// Drives the engine through its VC_ calls against real processes: initTestCase makes the media
// files, starts the sound server and the RTSP script, and each test builds a render widget, plays
// into its panes and judges what the sink's monitor records.
class TestVideoControlSound : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Paths found in initTestCase; empty ones make the whole case skip.
    QString m_ffmpeg;
    QString m_parec;
    // capture strips the "unix:" prefix with mid(5) to pass parec the bare socket path.
    QString m_server; // unix:PATH of the test's sound server
    // Lives through the whole run; cleanupTestCase stops it.
    QProcess m_pulse;
    QProcess m_rtsp;
    // Empty when the RTSP script announced no address; RTSP rows then skip.
    QString m_rtspBase;

    // Every made file, recording and the server's folder live in the temporary folder, which
    // QTemporaryDir removes when the test object goes.
    QString file(const QString& name) const { return m_dir.filePath(name); }

    // Output is merged so a failure's log holds stderr too. A timeout of 120 s, a crash or a
    // nonzero exit all count as failure and log the last 2000 bytes; output is only filled on
    // success.
    bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            qWarning() << program << arguments << process.readAll().right(2000);
            return false;
        }
        if (output)
            *output = process.readAll();
        return true;
    }

    // Pictures with a tone of hz, its sound encoded as audio asks.
    bool makeTone(const QString& name, double hz, int rate, const QStringList& audio)
    {
        // samples_per_frame is rate / 50, so 20 ms a piece: 160 samples at 8000 Hz, 320 at 16000.
        // 25 pictures a second with a GOP of 25 give one keyframe a second and no B-frames; files
        // last 60 s, longer than any test plays them.
        return run(m_ffmpeg, QStringList{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=25", "-f",
                                         "lavfi", "-i",
                                         // Pieces of 20 ms, as cameras send G.711.
                                         QStringLiteral("sine=frequency=%1:sample_rate=%2:samples_per_frame=%3")
                                             .arg(hz).arg(rate).arg(rate / 50),
                                         "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25",
                                         "-pix_fmt", "yuv420p"}
                       + audio + QStringList{file(name)});
    }

    // Records ms of the sink; raw 48 kHz stereo 16-bit samples. With
    // afterSound, from a moment after the first sound: a sound server can
    // take a second to start a new stream, more on a busy machine.
    QByteArray capture(int ms, bool afterSound)
    {
        // Asks for the format the byte arithmetic below assumes: s16le, 48 kHz, 2 channels, 4
        // bytes a frame; the short latency keeps data coming in small pieces.
        QProcess parec;
        parec.start(m_parec, {"--server=" + m_server.mid(5), "-d", QStringLiteral("%1.monitor").arg(kSink), "--raw",
                              "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"});
        // For kCaptureMs, 288000 bytes.
        const int bytes = 48000 * 4 * ms / 1000;
        QByteArray samples;
        // -1 means no sound found yet; without afterSound the recording counts from its first
        // byte.
        int from = afterSound ? -1 : 0;
        const QDeadlineTimer deadline(kEventWaitMs);
        // Stops when enough bytes follow the start, when parec ends, or after 60 s.
        while ((from < 0 || samples.size() < from + bytes) && parec.state() != QProcess::NotRunning
               && !deadline.hasExpired()) {
            parec.waitForReadyRead(100);
            samples += parec.readAllStandardOutput();
            // Looks for the first sample louder than 100 of 32767, going over all bytes read so
            // far each time data comes, until one is found.
            for (int i = 0; from < 0 && i + 1 < samples.size(); i += 2) {
                int16_t sample;
                std::memcpy(&sample, samples.constData() + i, 2);
                if (qAbs(sample) > 100)
                    from = (i & ~3) + 48000 * 4 * kSettleAfterSoundMs / 1000;
            }
        }
        parec.kill();
        parec.waitForFinished(10000);
        // When no sound was found, from stays -1 and the kept part starts at byte 0, so silence is
        // measured from what was recorded; after a timeout it can be shorter than bytes.
        return samples.mid(qMax(0, from), bytes);
    }

    Measured measure(const QByteArray& samples)
    {
        Measured measured;
        // The same capture.raw is overwritten on each measurement.
        QFile raw(file("capture.raw"));
        if (!raw.open(QIODevice::WriteOnly))
            return measured;
        raw.write(samples);
        raw.close();
        QByteArray out;
        if (!run(m_ffmpeg, {"-hide_banner", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", raw.fileName(), "-af",
                            "astats", "-f", "null", "-"},
                 &out))
            return measured;
        const QString text = QString::fromLatin1(out);
        // The first figures are the first channel's.
        const QString rms = QRegularExpression("RMS level dB: (\\S+)").match(text).captured(1);
        const double rate = QRegularExpression("Zero crossings rate: (\\S+)").match(text).captured(1).toDouble();
        // A sine crosses zero twice per period, so crossings per sample times 48000 / 2 is its
        // frequency: a rate of 0.0416667 gives 1000 Hz.
        measured.hz = rate * 48000 / 2;
        bool ok = false;
        const double db = rms.toDouble(&ok);
        // A figure that does not read as a number counts as silence, below every sound threshold
        // the tests use.
        measured.rmsDb = ok ? db : -1000;
        return measured;
    }

    // What is heard once the sound has settled; silence when none comes.
    Measured listen(int settleMs = kSettleMs)
    {
        // The wait comes first so what the engine has buffered reaches the sink before recording;
        // capture then skips a further kSettleAfterSoundMs past the sound's start.
        QTest::qWait(settleMs);
        return measure(capture(kCaptureMs, true));
    }

    // What is heard now: for silence, which has no start to wait for.
    Measured listenNow()
    {
        QTest::qWait(kSettleMs);
        // Without afterSound, capture does not wait up to 60 s for a sound that should not come.
        return measure(capture(kCaptureMs, false));
    }

    std::unique_ptr<QWidget> newRender(const char* layout)
    {
        // The widget is never shown; the engine gets its pointer as the render target.
        auto render = std::make_unique<QWidget>();
        render->resize(320, 120);
        // The answers to VC_Initialize and VC_SetLayout are released without being read; in these
        // tests each {} of the layout is one pane, counted from 0.
        VC_Release(VC_Initialize(render.get()));
        const QJsonDocument document = QJsonDocument::fromJson(layout);
        VC_Release(VC_SetLayout(render.get(), &document));
        return render;
    }

    QString url(const QString& source) const
    {
        // "rtsp:/mulaw" becomes m_rtspBase followed by "/mulaw"; anything else is a file in the
        // temporary folder.
        return source.startsWith("rtsp:") ? m_rtspBase + source.mid(5) : file(source);
    }

    // Plays source in the pane until its first picture.
    bool playing(QWidget* render, int pane, const QString& source)
    {
        // Only states after this count, so a "playing" left by an earlier stream in the same pane
        // cannot satisfy the wait, as when soundMovesToTheOpenedPane plays a new stream in pane 1.
        const int before = statesOf(pane).size();
        // A missing errorCode reads as -1 and fails the call.
        if (call(VC_Play, render, {{"url", url(source)}, {"wndIndex", pane}}).value("errorCode").toInt(-1) != 0)
            return false;
        return QTest::qWaitFor([&] { return statesOf(pane).mid(before).contains("playing"); }, kEventWaitMs);
    }

    QJsonObject info(QWidget* render, int pane)
    {
        return call(VC_QueryPlayStatus, render, {{"wndIndex", pane}});
    }

private slots:
    void initTestCase()
    {
        // Both callbacks go to recordEvent, which sorts the events by type.
        VC_InstallEventCallback(VC_EVENT_STREAM, recordEvent);
        VC_InstallEventCallback(VC_EVENT_AUDIO_INFO, recordEvent);
        m_ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        m_parec = QStandardPaths::findExecutable("parec");
        const QString pulseaudio = QStandardPaths::findExecutable("pulseaudio");
        if (m_ffmpeg.isEmpty() || m_parec.isEmpty() || pulseaudio.isEmpty())
            QSKIP("ffmpeg, parec or pulseaudio is not installed (see ENGINE_TEST_PACKAGES in scripts/common.sh)");
        // The files below are all made in this folder before any test runs.
        QVERIFY(m_dir.isValid());

        QVERIFY(makeTone("mulaw.mkv", kToneHz, 8000, {"-c:a", "pcm_mulaw"}));
        QVERIFY(makeTone("aac.mp4", kToneHz, 16000, {"-c:a", "aac"}));
        QVERIFY(makeTone("alaw.mkv", kToneHz, 8000, {"-c:a", "pcm_alaw"}));
        QVERIFY(makeTone("g726.mkv", kToneHz, 8000, {"-c:a", "g726", "-b:a", "32k"}));
        QVERIFY(makeTone("opus.mkv", kToneHz, 48000, {"-c:a", "libopus"}));
        QVERIFY(makeTone("mp3.mkv", kToneHz, 44100, {"-c:a", "libmp3lame"}));
        QVERIFY(makeTone("pcm.mkv", kToneHz, 16000, {"-c:a", "pcm_s16le"}));
        QVERIFY(makeTone("other.mkv", kOtherToneHz, 8000, {"-c:a", "pcm_mulaw"}));
        QVERIFY(makeTone("silent.mp4", kToneHz, 8000, {"-an"}));
        // Audio clips: sound alone, a long one and one of a second.
        QVERIFY(run(m_ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i",
                               QStringLiteral("sine=frequency=%1:sample_rate=44100").arg(kOtherToneHz), "-t", "60",
                               "-c:a", "libmp3lame", file("clip.mp3")}));
        QVERIFY(run(m_ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=16000", "-t",
                               "1", file("short.wav")}));

        // The test's own sound server: no configuration but a null sink and its
        // socket. It ends 30 s after its last client, should the test crash.
        const QString socket = file("pulse/native");
        // The runtime folder must exist before the server starts.
        QVERIFY(QDir(m_dir.path()).mkpath("pulse"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // HOME and the runtime paths point into the temporary folder, so the server's state and
        // socket stay out of any session's folders.
        environment.insert("HOME", m_dir.path());
        environment.insert("XDG_RUNTIME_DIR", file("pulse"));
        environment.insert("PULSE_RUNTIME_PATH", file("pulse"));
        m_pulse.setProcessEnvironment(environment);
        m_pulse.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // -n skips the default configuration, so the only modules are the two loaded here;
        // anonymous authentication lets clients in without a cookie; the 30 s idle exit ends it if
        // the test dies.
        m_pulse.start(pulseaudio, {"--system=false", "-n", "--daemonize=no", "--exit-idle-time=30",
                                   "--use-pid-file=false", "--disable-shm", "--log-level=error",
                                   "-L", QStringLiteral("module-null-sink sink_name=%1 rate=48000").arg(kSink),
                                   "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket});
        QVERIFY(m_pulse.waitForStarted(10000));
        // Waits until the socket appears or the server ends, whichever comes first; the next line
        // tells the two apart.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket) || m_pulse.state() != QProcess::Running, 10000);
        QVERIFY2(m_pulse.state() == QProcess::Running, "pulseaudio ended");
        m_server = "unix:" + socket;
        // Before the engine looks for a device for the first time.
        qputenv("PULSE_SERVER", m_server.toUtf8());

        // The script serves the two files as RTSP paths and prints its address on its first line.
        m_rtsp.setProgram("/usr/bin/python3");
        m_rtsp.setArguments({SCRIPTS_DIR "/rtsp_server.py", "/mulaw=" + file("mulaw.mkv"), "/aac=" + file("aac.mp4")});
        m_rtsp.start();
        QVERIFY(m_rtsp.waitForStarted(10000));
        QByteArray line;
        // Reads until a full line, at most 300 waits of 100 ms, and stops early if the script
        // ends.
        for (int i = 0; i < 300 && !line.contains('\n') && m_rtsp.state() == QProcess::Running; ++i) {
            m_rtsp.waitForReadyRead(100);
            line += m_rtsp.readAllStandardOutput();
        }
        // The host and port are taken from that line to build m_rtspBase.
        const auto match = QRegularExpression("listening on (127\\.0\\.0\\.1:\\d+)").match(QString::fromLatin1(line));
        if (match.hasMatch())
            m_rtspBase = "rtsp://" + match.captured(1);
        else
            qWarning() << "no RTSP server; RTSP cases skip:" << m_rtsp.readAllStandardError().right(1000);
    }

    void cleanupTestCase()
    {
        // Each process is asked to end, then killed if still running after 10 s.
        for (QProcess* process : {&m_rtsp, &m_pulse}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(10000))
                    process->kill();
            }
        }
    }

    // Runs before each test function and each data row, so event checks only see the current
    // test's events.
    void init()
    {
        QMutexLocker locker(&eventMutex);
        streamEvents.clear();
        clipStates.clear();
    }

    // Each codec's sound is heard at the tone's frequency once its pane is opened.
    void heardAtItsTone_data()
    {
        QTest::addColumn<QString>("source");
        // The name the engine reports as audioCodec for that stream.
        QTest::addColumn<QString>("codec");
        QTest::newRow("G.711 µ-law over RTSP") << "rtsp:/mulaw" << "pcm_mulaw";
        QTest::newRow("AAC over RTSP") << "rtsp:/aac" << "aac";
        QTest::newRow("G.711 µ-law file") << "mulaw.mkv" << "pcm_mulaw";
        QTest::newRow("G.711 A-law file") << "alaw.mkv" << "pcm_alaw";
        QTest::newRow("AAC file") << "aac.mp4" << "aac";
        QTest::newRow("G.726 file") << "g726.mkv" << "adpcm_g726";
        QTest::newRow("Opus file") << "opus.mkv" << "opus";
        QTest::newRow("MP3 file") << "mp3.mkv" << "mp3";
        QTest::newRow("PCM file") << "pcm.mkv" << "pcm_s16le";
    }

    void heardAtItsTone()
    {
        QFETCH(QString, source);
        QFETCH(QString, codec);
        // Only RTSP rows depend on the script; file rows run without it.
        if (source.startsWith("rtsp:") && m_rtspBase.isEmpty())
            QSKIP("no RTSP server");
        auto render = newRender("[[{}]]");
        QVERIFY(playing(render.get(), 0, source));
        // Sound starts off after play; toBool(true) makes a missing soundOn fail the check.
        QCOMPARE(info(render.get(), 0).value("soundOn").toBool(true), false);
        QCOMPARE(call(VC_OpenSound, render.get(), {{"wndIndex", 0}}).value("errorCode").toInt(-1), 0);
        // Opening is awaited through the status, which may turn on later than the call returns.
        QTRY_VERIFY_WITH_TIMEOUT(info(render.get(), 0).value("soundOn").toBool(), kEventWaitMs);
        const QJsonObject status = info(render.get(), 0);
        QCOMPARE(status.value("audioCodec").toString(), codec);
        // A pane's default volume is 100.
        QCOMPARE(status.value("volume").toInt(), 100);
        const Measured heard = listen();
        // The tone must be within tolerance and louder than -40 dB, so a faint leftover cannot
        // pass.
        QVERIFY2(qAbs(heard.hz - kToneHz) < kHzTolerance && heard.rmsDb > -40,
                 qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(heard.hz).arg(heard.rmsDb)));
        // Sound is closed before the widget's panes are destroyed.
        VC_Release(VC_CloseSound());
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // Volume 50 halves the amplitude (-6 dB); closing the sound leaves silence.
    void volumeAndSilence()
    {
        auto render = newRender("[[{}]]");
        QVERIFY(playing(render.get(), 0, "mulaw.mkv"));
        QCOMPARE(call(VC_OpenSound, render.get(), {{"wndIndex", 0}}).value("errorCode").toInt(-1), 0);
        const Measured full = listen();
        QVERIFY2(qAbs(full.hz - kToneHz) < kHzTolerance, qPrintable(QString::number(full.hz)));
        // The new volume is read back through the status.
        const QJsonObject set = call(VC_SetVolume, render.get(), {{"wndIndex", 0}, {"volume", 50}});
        QCOMPARE(set.value("errorCode").toInt(-1), 0);
        QCOMPARE(info(render.get(), 0).value("volume").toInt(), 50);
        const Measured half = listen();
        // Halving the amplitude lowers the level by 20 * log10(2) ≈ 6.02 dB: -10 dB then -16.02 dB
        // passes, anything off by a decibel or more fails.
        QVERIFY2(qAbs(full.rmsDb - half.rmsDb - 6.02) < 1,
                 qPrintable(QStringLiteral("%1 dB, then %2 dB").arg(full.rmsDb).arg(half.rmsDb)));
        VC_Release(VC_CloseSound());
        QCOMPARE(info(render.get(), 0).value("soundOn").toBool(true), false);
        // listenNow, since silence has no start for capture to wait for.
        const Measured closed = listenNow();
        QVERIFY2(closed.rmsDb < -80, qPrintable(QString::number(closed.rmsDb)));
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // One pane is heard at a time: opening another moves the sound there.
    void soundMovesToTheOpenedPane()
    {
        auto render = newRender("[[{},{}]]");
        QVERIFY(playing(render.get(), 0, "mulaw.mkv"));
        QVERIFY(playing(render.get(), 1, "other.mkv"));
        QCOMPARE(call(VC_OpenSound, render.get(), {{"wndIndex", 0}}).value("errorCode").toInt(-1), 0);
        const Measured first = listen();
        QVERIFY2(qAbs(first.hz - kToneHz) < kHzTolerance, qPrintable(QString::number(first.hz)));
        QCOMPARE(call(VC_OpenSound, render.get(), {{"wndIndex", 1}}).value("errorCode").toInt(-1), 0);
        const Measured second = listen();
        QVERIFY2(qAbs(second.hz - kOtherToneHz) < kHzTolerance, qPrintable(QString::number(second.hz)));
        // Opening pane 1 turned pane 0's sound off; only one pane is heard.
        QCOMPARE(info(render.get(), 0).value("soundOn").toBool(true), false);
        QVERIFY(info(render.get(), 1).value("soundOn").toBool());
        // A new stream in the heard pane is heard too.
        QVERIFY(playing(render.get(), 1, "mulaw.mkv"));
        // Replacing pane 1's stream keeps its sound on once the new stream is playing.
        QTRY_VERIFY_WITH_TIMEOUT(info(render.get(), 1).value("soundOn").toBool(), kEventWaitMs);
        const Measured replaced = listen();
        QVERIFY2(qAbs(replaced.hz - kToneHz) < kHzTolerance, qPrintable(QString::number(replaced.hz)));
        VC_Release(VC_CloseSound());
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    void requestsThatCannotBeHeard_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<int>("errorCode");
        // A stream with pictures alone gives 8; a pane outside the one-pane layout gives 4; in
        // both cases pane 0's sound stays off.
        QTest::newRow("stream without sound") << "silent.mp4" << QJsonObject{{"wndIndex", 0}} << 8;
        QTest::newRow("no such pane") << "mulaw.mkv" << QJsonObject{{"wndIndex", 3}} << 4;
    }

    void requestsThatCannotBeHeard()
    {
        QFETCH(QString, source);
        QFETCH(QJsonObject, request);
        QFETCH(int, errorCode);
        auto render = newRender("[[{}]]");
        QVERIFY(playing(render.get(), 0, source));
        QCOMPARE(call(VC_OpenSound, render.get(), request).value("errorCode").toInt(-1), errorCode);
        QCOMPARE(info(render.get(), 0).value("soundOn").toBool(true), false);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    void volumesThatAreWrong_data()
    {
        QTest::addColumn<QJsonObject>("request");
        // Every row, including a missing volume, expects 3 and leaves pane 0 at 100; no stream
        // plays in it.
        QTest::newRow("none") << QJsonObject{};
        QTest::newRow("above 100") << QJsonObject{{"volume", 101}};
        QTest::newRow("negative") << QJsonObject{{"volume", -1}};
        QTest::newRow("fraction") << QJsonObject{{"volume", 50.5}};
        QTest::newRow("text") << QJsonObject{{"volume", "50"}};
    }

    void volumesThatAreWrong()
    {
        QFETCH(QJsonObject, request);
        auto render = newRender("[[{}]]");
        QCOMPARE(call(VC_SetVolume, render.get(), request).value("errorCode").toInt(-1), 3);
        QCOMPARE(info(render.get(), 0).value("volume").toInt(), 100);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // An audio clip is heard, pauses, tells how far it played, and stops.
    void clipIsHeardPausedAndStopped()
    {
        auto render = newRender("[[{}]]");
        // A clip needs no pane; only its url is given.
        QCOMPARE(call(VC_AudioPlay, render.get(), {{"url", file("clip.mp3")}}).value("errorCode").toInt(-1), 0);
        // Exactly one "playing" must arrive before listening.
        QTRY_COMPARE_WITH_TIMEOUT(clipEvents(), QStringList{"playing"}, kEventWaitMs);
        const Measured heard = listen();
        QVERIFY2(qAbs(heard.hz - kOtherToneHz) < kHzTolerance, qPrintable(QString::number(heard.hz)));
        const double played = callRequest(VC_GetAudioPlayedTime).value("playedTime").toDouble(-1);
        QVERIFY2(played > 0, qPrintable(QString::number(played)));

        // Pausing leaves the played time fixed: the value read after the silence check must equal
        // the one read 300 ms later.
        QCOMPARE(callRequest(VC_AudioPlayPasue).value("errorCode").toInt(-1), 0);
        const Measured paused = listenNow();
        QVERIFY2(paused.rmsDb < -80, qPrintable(QString::number(paused.rmsDb)));
        const double stood = callRequest(VC_GetAudioPlayedTime).value("playedTime").toDouble(-1);
        QTest::qWait(300);
        QCOMPARE(callRequest(VC_GetAudioPlayedTime).value("playedTime").toDouble(-1), stood);
        QVERIFY(stood >= played);

        // Resuming goes through VC_SetAudioPlayStatus; the played time must then grow past where
        // it stood.
        QCOMPARE(callRequest(VC_SetAudioPlayStatus, {{"status", "play"}}).value("errorCode").toInt(-1), 0);
        const Measured resumed = listen();
        QVERIFY2(qAbs(resumed.hz - kOtherToneHz) < kHzTolerance, qPrintable(QString::number(resumed.hz)));
        QVERIFY(callRequest(VC_GetAudioPlayedTime).value("playedTime").toDouble(-1) > stood);

        QCOMPARE(callRequest(VC_StopAudioPlay).value("errorCode").toInt(-1), 0);
        const Measured stopped = listenNow();
        QVERIFY2(stopped.rmsDb < -80, qPrintable(QString::number(stopped.rmsDb)));
        // Once stopped, both the time query and a second stop answer 5.
        QCOMPARE(callRequest(VC_GetAudioPlayedTime).value("errorCode").toInt(-1), 5);
        QCOMPARE(callRequest(VC_StopAudioPlay).value("errorCode").toInt(-1), 5);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    void clipEndsOrFails_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("states");
        // A one-second file ends by itself; a file with no sound or no file at all fails.
        // VC_AudioPlay still answers 0 for each, so the outcome is only seen in the events.
        QTest::newRow("a second of sound") << "short.wav" << QStringList{"playing", "ended"};
        QTest::newRow("pictures alone") << "silent.mp4" << QStringList{"failed"};
        QTest::newRow("no such file") << "missing.mp3" << QStringList{"failed"};
    }

    void clipEndsOrFails()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, states);
        auto render = newRender("[[{}]]");
        QCOMPARE(call(VC_AudioPlay, render.get(), {{"url", file(source)}}).value("errorCode").toInt(-1), 0);
        QTRY_COMPARE_WITH_TIMEOUT(clipEvents(), states, kEventWaitMs);
        // With the clip ended or failed, pausing answers 5.
        QCOMPARE(callRequest(VC_AudioPlayPasue).value("errorCode").toInt(-1), 5);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // A clip in step with a pane plays beside it, and stands when the pane's pictures do.
    void clipFollowsItsPane()
    {
        auto render = newRender("[[{}]]");
        // Before any stream plays in pane 0, a synced clip is refused with 5.
        QCOMPARE(call(VC_StartSycAudioPlay, render.get(), {{"url", file("clip.mp3")}, {"wndIndex", 0}})
                     .value("errorCode").toInt(-1),
                 5);
        // silent.mp4 has no sound, so the 500 Hz heard below can only be the clip's.
        QVERIFY(playing(render.get(), 0, "silent.mp4"));
        QCOMPARE(call(VC_StartSycAudioPlay, render.get(), {{"url", file("clip.mp3")}, {"wndIndex", 0}})
                     .value("errorCode").toInt(-1),
                 0);
        const QJsonObject status = callRequest(VC_GetSycVideoAndAudioStatus);
        QCOMPARE(status.value("synced").toBool(), true);
        QCOMPARE(status.value("wndIndex").toInt(-1), 0);
        const Measured heard = listen();
        QVERIFY2(qAbs(heard.hz - kOtherToneHz) < kHzTolerance, qPrintable(QString::number(heard.hz)));
        // Pausing the pane's pictures silences the synced clip.
        QCOMPARE(call(VC_Pause, render.get(), {{"wndIndex", 0}}).value("errorCode").toInt(-1), 0);
        const Measured standing = listenNow();
        QVERIFY2(standing.rmsDb < -80, qPrintable(QString::number(standing.rmsDb)));
        QCOMPARE(call(VC_Resume, render.get(), {{"wndIndex", 0}}).value("errorCode").toInt(-1), 0);
        // Back in step with the pictures once they run again, which takes longer on a busy machine.
        const Measured again = listen(2 * kSettleMs);
        QVERIFY2(qAbs(again.hz - kOtherToneHz) < kHzTolerance, qPrintable(QString::number(again.hz)));
        // On its own again, it plays whatever the pane does.
        QCOMPARE(callRequest(VC_StopSycVideoAndAudio).value("errorCode").toInt(-1), 0);
        QCOMPARE(callRequest(VC_GetSycVideoAndAudioStatus).value("synced").toBool(true), false);
        // Once unsynced, pausing the pane no longer stops the clip.
        QCOMPARE(call(VC_Pause, render.get(), {{"wndIndex", 0}}).value("errorCode").toInt(-1), 0);
        const Measured free = listen();
        QVERIFY2(qAbs(free.hz - kOtherToneHz) < kHzTolerance, qPrintable(QString::number(free.hz)));
        // The clip itself is ended here; no wndIndex is passed.
        QCOMPARE(call(VC_StopSycAudioPlay, render.get(), {}).value("errorCode").toInt(-1), 0);
        VC_Release(VC_DestroyedWnd(render.get()));
    }

    // Without a sound server there is no device: the engine says so.
    void noDeviceIsRefused()
    {
        // A child process, since this process has PULSE_SERVER set and the engine here has already
        // found the test's server.
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PULSE_SERVER", "unix:" + file("nothing-listens-here"));
        // autospawn = no keeps the sound library from starting a server of its own when nothing
        // answers at the socket.
        environment.insert("PULSE_CLIENTCONFIG", file("client.conf"));
        QFile config(file("client.conf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("autospawn = no\n");
        config.close();
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {"--open-sound"});
        QVERIFY(child.waitForFinished(kEventWaitMs));
        // The child prints only the error code; 9 is expected.
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("9"));
    }
};

// The child noDeviceIsRefused starts: prints openSound's error code.
int openSoundOnce()
{
    QWidget render;
    VC_Release(VC_Initialize(&render));
    // Asks for sound in pane 0 with no layout set and no stream playing.
    const QJsonObject answer = call(VC_OpenSound, &render, {{"wndIndex", 0}});
    QTextStream(stdout) << answer.value("errorCode").toInt(-1) << Qt::endl;
    VC_Release(VC_DestroyedWnd(&render));
    return 0;
}

int main(int argc, char** argv)
{
    // QApplication comes first, since both the child and the test make QWidget objects.
    QApplication app(argc, argv);
    // The child mode is checked before QTest sees the arguments.
    if (argc > 1 && qstrcmp(argv[1], "--open-sound") == 0)
        return openSoundOnce();
    TestVideoControlSound test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_video_control_sound.moc"
