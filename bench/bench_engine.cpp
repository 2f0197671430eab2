// Hosts the reference engine in a widget as the service does and measures it.
//
//   bench_engine play SECONDS URL...   one pane per URL (a near-square grid in a
//                                      1280x720 widget): pictures shown, dropped
//                                      and decoded per pane, and this process's
//                                      CPU time over SECONDS once all play
//   bench_engine latency COUNT URL     startPlay to the "playing" event, COUNT
//                                      times, a varying pause between
//   bench_engine avsync SECONDS URL SINK
//                                      one pane playing URL, a source of a white
//                                      picture and a beep together each second
//                                      over black and silence, heard on the
//                                      PulseAudio sink SINK (of the server
//                                      PULSE_SERVER names): when each flash is
//                                      painted (the widget grabbed every few ms)
//                                      against when its beep reaches the sink
//                                      (its monitor recorded with parec), over
//                                      SECONDS
//
// Prints a report and RESULT lines for bench.sh. Run with QT_QPA_PLATFORM=offscreen.
#include "video_control.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTest>
#include <QWidget>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

QMutex eventMutex;
QList<QJsonObject> streamEvents;

void onStream(VC_EventType, QWidget*, const QJsonDocument* event)
{
    QMutexLocker locker(&eventMutex);
    streamEvents.append(event ? event->object() : QJsonObject());
}

bool sawState(int pane, const char* state)
{
    QMutexLocker locker(&eventMutex);
    for (const QJsonObject& e : streamEvents) {
        if (e.value("wndIndex").toInt(-1) == pane && e.value("state") == QLatin1String(state))
            return true;
    }
    return false;
}

QJsonObject call(QJsonDocument* (*fn)(QWidget*, const QJsonDocument*), QWidget* render, const QJsonObject& request)
{
    const QJsonDocument document(request);
    QJsonDocument* answer = fn(render, &document);
    const QJsonObject object = answer ? answer->object() : QJsonObject();
    VC_Release(answer);
    return object;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_engine play SECONDS URL... | bench_engine latency COUNT URL"
                         " | bench_engine avsync SECONDS URL SINK\n");
    return 2;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.size() % 2 ? values[values.size() / 2] : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

int play(QWidget& render, int seconds, const QStringList& urls)
{
    const int n = urls.size();
    const int columns = static_cast<int>(std::ceil(std::sqrt(double(n))));
    const int rows = (n + columns - 1) / columns;
    call(VC_ArrangeWindow, &render, QJsonObject{{"rows", rows}, {"columns", columns}});
    for (int i = 0; i < n; ++i) {
        const QJsonObject answer = call(VC_Play, &render, QJsonObject{{"url", urls[i]}, {"wndIndex", i}});
        if (answer.value("errorCode").toInt(-1) != 0) {
            std::fprintf(stderr, "startPlay %s: %s\n", qPrintable(urls[i]), QJsonDocument(answer).toJson().constData());
            return 1;
        }
    }
    const bool playing = QTest::qWaitFor(
        [&] {
            for (int i = 0; i < n; ++i) {
                if (!sawState(i, "playing"))
                    return false;
            }
            return true;
        },
        30000);
    if (!playing) {
        std::fprintf(stderr, "not every pane played within 30 s\n");
        return 1;
    }
    // Settled: counting starts a second after the last pane began.
    QTest::qWait(1000);
    auto counts = [&](int pane) { return call(VC_QueryPlayStatus, &render, QJsonObject{{"wndIndex", pane}}); };
    std::vector<QJsonObject> before;
    for (int i = 0; i < n; ++i)
        before.push_back(counts(i));
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = wall.elapsed() / 1000.0;

    std::printf("pane  shown  dropped  decoded  (%d s)\n", seconds);
    double shownTotal = 0, droppedTotal = 0;
    for (int i = 0; i < n; ++i) {
        const QJsonObject after = counts(i);
        auto delta = [&](const char* key) { return after.value(key).toDouble() - before[i].value(key).toDouble(); };
        std::printf("%4d %6.0f %8.0f %8.0f\n", i, delta("framesShown"), delta("framesDropped"), delta("framesDecoded"));
        shownTotal += delta("framesShown");
        droppedTotal += delta("framesDropped");
    }
    std::printf("RESULT panes=%d shown=%.0f dropped=%.0f cpu_s=%.2f wall_s=%.2f\n", n, shownTotal, droppedTotal, cpu,
                elapsed);
    std::fflush(stdout);
    VC_Release(VC_StopRealPlayAll(&render));
    return 0;
}

int latency(QWidget& render, int count, const QString& url)
{
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        {
            QMutexLocker locker(&eventMutex);
            streamEvents.clear();
        }
        QElapsedTimer timer;
        timer.start();
        call(VC_Play, &render, QJsonObject{{"url", url}, {"wndIndex", 0}});
        if (!QTest::qWaitFor([] { return sawState(0, "playing") || sawState(0, "failed"); }, 30000)
            || sawState(0, "failed")) {
            std::fprintf(stderr, "attempt %d did not play\n", i + 1);
            return 1;
        }
        ms.push_back(timer.nsecsElapsed() / 1e6);
        std::printf("startPlay to playing: %7.1f ms\n", ms.back());
        VC_Release(VC_Stop(&render, nullptr));
        // Different phases against the stream's key frames.
        QTest::qWait(150 + (i * 377) % 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("RESULT median_ms=%.1f min_ms=%.1f max_ms=%.1f\n", median(ms), ms.front(), ms.back());
    return 0;
}

// How far each beep reaches the sink after its flash is painted (negative:
// before). A flash is the pane's middle turning bright after a dark stretch;
// a beep the sink's samples turning loud after a quiet one, timed by when
// parec handed them over less what came after them in the same read, so it
// errs late by parec's own latency (asked to be 5 ms).
int avsync(QWidget& render, int seconds, const QString& url, const QString& sink)
{
    render.resize(320, 240);
    if (call(VC_Play, &render, QJsonObject{{"url", url}, {"wndIndex", 0}}).value("errorCode").toInt(-1) != 0
        || !QTest::qWaitFor([] { return sawState(0, "playing"); }, 30000)) {
        std::fprintf(stderr, "%s did not play\n", qPrintable(url));
        return 1;
    }
    const QJsonObject opened = call(VC_OpenSound, &render, QJsonObject{{"wndIndex", 0}});
    if (opened.value("errorCode").toInt(-1) != 0) {
        std::fprintf(stderr, "openSound: %s\n", QJsonDocument(opened).toJson().constData());
        return 1;
    }
    // Past the sound's start and its bringing in step.
    QTest::qWait(1500);

    constexpr int kRate = 48000;
    QProcess parec;
    parec.start(QStringLiteral("parec"), {"-d", sink + ".monitor", "--raw", "--format=s16le",
                                          QStringLiteral("--rate=%1").arg(kRate), "--channels=1", "--latency-msec=5"});
    if (!parec.waitForStarted(10000)) {
        std::fprintf(stderr, "parec did not start\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    std::vector<double> flashes; // ms on clock
    std::vector<double> beeps;
    bool bright = false;
    double darkSinceMs = 0;
    qint64 quietSamples = 0;
    QByteArray pending;
    while (clock.elapsed() < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const QImage shown = render.grab().toImage();
        const double nowMs = clock.nsecsElapsed() / 1e6;
        const bool isBright = qGray(shown.pixel(shown.width() / 2, shown.height() / 2)) > 128;
        if (isBright && !bright && nowMs - darkSinceMs > 300)
            flashes.push_back(nowMs);
        if (!isBright && bright)
            darkSinceMs = nowMs;
        bright = isBright;

        pending += parec.readAllStandardOutput();
        const double readMs = clock.nsecsElapsed() / 1e6;
        const int samples = pending.size() / 2;
        for (int i = 0; i < samples; ++i) {
            int16_t sample;
            std::memcpy(&sample, pending.constData() + 2 * i, 2);
            if (qAbs(sample) > 1000) {
                if (quietSamples > kRate / 5)
                    beeps.push_back(readMs - (samples - i) * 1000.0 / kRate);
                quietSamples = 0;
            } else {
                ++quietSamples;
            }
        }
        pending.remove(0, samples * 2);
        QThread::usleep(2000);
    }
    parec.kill();
    parec.waitForFinished(5000);
    VC_Release(VC_CloseSound());
    VC_Release(VC_StopRealPlayAll(&render));

    std::vector<double> offsets;
    for (double flash : flashes) {
        double best = 1e9;
        for (double beep : beeps) {
            if (qAbs(beep - flash) < qAbs(best))
                best = beep - flash;
        }
        if (qAbs(best) < 500)
            offsets.push_back(best);
    }
    std::printf("flashes %zu, beeps %zu, paired %zu\n", flashes.size(), beeps.size(), offsets.size());
    if (offsets.empty()) {
        std::printf("RESULT paired=0\n");
        return 1;
    }
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    std::printf("RESULT paired=%zu median_ms=%.1f min_ms=%.1f max_ms=%.1f\n", offsets.size(), median(offsets),
                sorted.front(), sorted.back());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3)
        return usage();
    QWidget render;
    render.resize(1280, 720);
    render.show();
    VC_Release(VC_Initialize(&render));
    VC_InstallEventCallback(VC_EVENT_STREAM, &onStream);
    int rc;
    if (args[0] == QLatin1String("play"))
        rc = play(render, args[1].toInt(), args.mid(2));
    else if (args[0] == QLatin1String("latency"))
        rc = latency(render, args[1].toInt(), args[2]);
    else if (args[0] == QLatin1String("avsync") && args.size() == 4)
        rc = avsync(render, args[1].toInt(), args[2], args[3]);
    else
        rc = usage();
    VC_Release(VC_DestroyedWnd(&render));
    return rc;
}
