// Hostile load against a running service while one ordinary page keeps
// working: half-sent heads, abandoned POSTs, idle WebSockets and frames that
// declare 2 GiB, opened at a steady rate. Reports the page's answer times and
// the service's peak memory, threads and descriptors, and the same 70 s later.
// Before that, what an idle page costs: RSS with 200 quiet WebSockets open.
//
// usage: bench_abuse PORT SERVICE_PID [CONNECTIONS] [SECONDS] [SETTLE_SECONDS]
//        bench_abuse --memory ATTACK PORT SERVICE_PID
// The second form runs one of the memory attacks of the hostile tests
// (bench_abuse --memory list names them) against a service that has served
// nothing yet, with the ordinary page asking meanwhile, and reports the
// service's resident size before, its peak (the kernel's high-water mark)
// and the page's answer times.
#include "support/attacks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// One snapshot of the service taken from /proc. alive stays false when the status file cannot be
// opened, and every count then stays zero.
struct ProcessState {
    qint64 rssKiB = 0;
    int threads = 0;
    int descriptors = 0;
    bool alive = false;
};

// Reads VmRSS (in KiB) and Threads from /proc/PID/status and counts the entries of /proc/PID/fd. A
// field missing from the text reads as 0.
ProcessState sample(qint64 pid)
{
    ProcessState state;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return state;
    const QString text = QString::fromLatin1(status.readAll());
    state.alive = true;
    const auto field = [&text](const char* name) {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("%1:\\s+(\\d+)").arg(QLatin1String(name))).match(text);
        return match.hasMatch() ? match.captured(1).toLongLong() : 0;
    };
    state.rssKiB = field("VmRSS");
    state.threads = int(field("Threads"));
    // When the fd folder cannot be listed, the list comes back empty and the descriptor count
    // reads 0.
    state.descriptors = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    return state;
}

// Builds a masked WebSocket text frame: 0x81 is FIN plus the text opcode, and 0x80|127 is the mask
// bit plus a 64-bit length. It announces 2^31 bytes, followed by a 4-byte mask and only 64 KiB of
// payload; the rest never arrives.
QByteArray hugeFrameHeader()
{
    QByteArray frame;
    frame += char(0x81);
    frame += char(0x80 | 127);
    const quint64 length = quint64(1) << 31;
    // The length goes big-endian, most significant byte first, so 2^31 gives the bytes 00 00 00 00
    // 80 00 00 00.
    for (int i = 7; i >= 0; --i)
        frame += char((length >> (8 * i)) & 0xff);
    frame += QByteArray(4, char(0x5a));
    return frame + QByteArray(64 * 1024, 'x');
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// The ordinary page: one request in flight, asked every 20 ms, its answer
// times kept.
class OrdinaryPage
{
public:
    // Spins the event loop for up to 5 s waiting for the connection. The timer handler is
    // connected even when that fails, but it runs only after startAsking.
    bool open(quint16 port)
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString&) {
            // Any text message counts as the answer to the outstanding request; sequence numbers
            // are not matched.
            latenciesMs.push_back(double(m_sent.nsecsElapsed()) / 1e6);
            m_bWaiting = false;
        });
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QElapsedTimer opening;
        opening.start();
        while (m_socket.state() != QAbstractSocket::ConnectedState && opening.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (!m_bWaiting)
                ask();
            else if (m_sent.elapsed() > 5000) {
                ++timeouts;
                ask();
            }
        });
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }
    void startAsking() { m_timer.start(20); }
    void stopAsking() { m_timer.stop(); }
    // One more request, answered in time?
    bool answersWithin(int iMs)
    {
        // Sends a request even when one is outstanding; any answer that arrives within iMs clears
        // the wait.
        ask();
        QElapsedTimer waited;
        waited.start();
        while (m_bWaiting && waited.elapsed() < iMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return !m_bWaiting;
    }

    std::vector<double> latenciesMs;
    int timeouts = 0;

private:
    void ask()
    {
        m_bWaiting = true;
        m_sent.start();
        // The sequence counts up from 1, one step per request.
        m_socket.sendTextMessage(QStringLiteral(R"({"cmd":"window.getLocalServiceVersion","sequence":"%1"})").arg(++m_iSequence));
    }
    QWebSocket m_socket;
    QTimer m_timer;
    QElapsedTimer m_sent;
    bool m_bWaiting = false;
    int m_iSequence = 0;
};

int memoryAttack(const QStringList& args)
{
    const QList<MemoryAttack::Kind> kinds = MemoryAttack::all();
    const auto found = std::find_if(kinds.begin(), kinds.end(), [&](MemoryAttack::Kind kind) {
        return args.value(2) == QLatin1String(MemoryAttack::name(kind));
    });
    // args still holds the program name and '--memory', so the attack name sits at index 2, the
    // port at 3 and the PID at 4.
    if (found == kinds.end() || args.size() < 5) {
        std::fprintf(stderr, "usage: bench_abuse --memory ATTACK PORT SERVICE_PID; ATTACK one of:\n");
        for (const MemoryAttack::Kind kind : kinds)
            std::fprintf(stderr, "  %s\n", MemoryAttack::name(kind));
        return 2;
    }
    const quint16 port = quint16(args.at(3).toInt());
    const qint64 pid = args.at(4).toLongLong();
    OrdinaryPage page;
    if (!page.open(port)) {
        std::fprintf(stderr, "the page could not connect\n");
        return 1;
    }
    // alive below is taken to mean that residentKiB returns more than 0 for the service.
    const qint64 idleKiB = residentKiB(pid);
    page.startAsking();
    MemoryAttack attack(*found, port);
    const bool started = attack.start();
    // finish is called only when start succeeded, and then with a 120 s limit.
    const bool finished = started && attack.finish(120000);
    // The page's answers a little longer, as what the attack left is let go.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    page.stopAsking();
    const qint64 peakKiB = peakResidentKiB(pid);
    const bool alive = residentKiB(pid) > 0;
    std::printf("%s: %s; RSS before %.1f MB, peak %.1f MB; page: %zu answers, median %.2f ms, p99 %.2f ms, %d without "
                "answer in 5 s%s\n",
                MemoryAttack::name(*found), started ? (finished ? "sent and taken" : "not finished in 120 s") : "not sent",
                double(idleKiB) / 1024, double(peakKiB) / 1024, page.latenciesMs.size(),
                percentile(page.latenciesMs, 0.5), percentile(page.latenciesMs, 0.99), page.timeouts,
                started ? "" : qPrintable(" (" + attack.failure() + ")"));
    std::printf("RESULT idle_rss_mb=%.1f peak_rss_mb=%.1f p99_ms=%.2f alive=%d\n", double(idleKiB) / 1024,
                double(peakKiB) / 1024, percentile(page.latenciesMs, 0.99), alive ? 1 : 0);
    return alive ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--memory"))
        return memoryAttack(args);
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_abuse PORT SERVICE_PID [CONNECTIONS] [SECONDS] [SETTLE_SECONDS]\n");
        return 2;
    }
    const quint16 port = quint16(args.at(1).toInt());
    const qint64 pid = args.at(2).toLongLong();
    // The defaults are 5000 hostile connections opened over 10 s, then 70 s to settle.
    const int connections = args.size() > 3 ? args.at(3).toInt() : 5000;
    const int seconds = args.size() > 4 ? args.at(4).toInt() : 10;
    const int settleSeconds = args.size() > 5 ? args.at(5).toInt() : 70;

    OrdinaryPage page;
    if (!page.open(port)) {
        std::fprintf(stderr, "the page could not connect\n");
        return 1;
    }
    QElapsedTimer opening;
    opening.start();
    // Quiet pages, all connected at once, then gone before the load starts.
    double idleKiBPerPage = 0;
    {
        // The baseline is sampled before any idle socket opens, so the difference holds only what
        // the 200 connections cost.
        const int idlePages = 200;
        const ProcessState withoutIdle = sample(pid);
        std::vector<std::unique_ptr<QWebSocket>> idle;
        for (int i = 0; i < idlePages; ++i) {
            idle.push_back(std::make_unique<QWebSocket>());
            idle.back()->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        }
        const auto connected = [&idle] {
            return int(std::count_if(idle.begin(), idle.end(), [](const std::unique_ptr<QWebSocket>& pSocket) {
                return pSocket->state() == QAbstractSocket::ConnectedState;
            }));
        };
        opening.restart();
        while (connected() < idlePages && opening.elapsed() < 10000)
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        // Every thread has started and touched what it touches by now.
        opening.restart();
        while (opening.elapsed() < 1000)
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        const ProcessState withIdle = sample(pid);
        const int open = connected();
        // If RSS rises from 20480 to 30720 KiB with 200 sockets open, each page costs 51.2 KiB.
        // With no socket open the result is 0, not a division by zero.
        idleKiBPerPage = open > 0 ? double(withIdle.rssKiB - withoutIdle.rssKiB) / open : 0;
        std::printf("idle pages: %d open, RSS +%.1f MB (%.1f KiB each), threads +%d, descriptors +%d\n", open,
                    double(withIdle.rssKiB - withoutIdle.rssKiB) / 1024, idleKiBPerPage,
                    withIdle.threads - withoutIdle.threads,
                    withIdle.descriptors - withoutIdle.descriptors);
        // Closing every idle socket, then running the event loop for a second, lets the service
        // see them go before the load phase begins.
        idle.clear();
        opening.restart();
        while (opening.elapsed() < 1000)
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    page.startAsking();

    // The hostile connections, of four kinds in turn.
    std::vector<std::unique_ptr<QTcpSocket>> hostile;
    int opened = 0;
    const QByteArray frame = hugeFrameHeader();
    QTimer openTimer;
    // The opening timer fires every 10 ms, 100 times a second. With the defaults that is 5000 /
    // (10 * 100) = 5 sockets per tick. When the division rounds to 0 it opens one per tick, so the
    // opening then runs past SECONDS.
    const int perTick = std::max(1, connections / (seconds * 100));
    QObject::connect(&openTimer, &QTimer::timeout, [&] {
        for (int i = 0; i < perTick && opened < connections; ++i, ++opened) {
            auto pSocket = std::make_unique<QTcpSocket>();
            QTcpSocket* pRaw = pSocket.get();
            // The kinds rotate through 0 to 3. Kind 0 sends a head that never ends. Kind 1 sends a
            // POST with its body, flushes and aborts. Kind 2 sends an upgrade and stays idle. Kind
            // 3 sends an upgrade followed by the huge frame header.
            const int kind = opened % 4;
            // The socket itself is the handler's context object, so the connection goes away with
            // the socket. frame is captured by reference and lives in main for the whole run.
            QObject::connect(pRaw, &QTcpSocket::connected, pRaw, [pRaw, kind, &frame] {
                switch (kind) {
                case 0:
                    pRaw->write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n");
                    break;
                case 1:
                    pRaw->write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 35\r\n\r\n"
                                "{\"cmd\":\"window.noSuchCommand\"}    ");
                    pRaw->flush();
                    pRaw->abort();
                    break;
                case 2:
                    pRaw->write(upgradeRequest());
                    break;
                default:
                    pRaw->write(upgradeRequest() + frame);
                    break;
                }
            });
            // The service's reply is of no interest; reading keeps buffers small.
            QObject::connect(pRaw, &QTcpSocket::readyRead, pRaw, [pRaw] { pRaw->readAll(); });
            pRaw->connectToHost(QHostAddress::LocalHost, port);
            // The sockets are kept until main returns, so the hostile connections stay open
            // through the settle phase.
            hostile.push_back(std::move(pSocket));
        }
        if (opened >= connections)
            openTimer.stop();
    });

    ProcessState peak;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const ProcessState now = sample(pid);
        // Each field keeps its own maximum, so the three peaks may come from different samples.
        peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
        peak.threads = std::max(peak.threads, now.threads);
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
    });
    sampler.start(100);
    // Sampled before the first hostile socket opens and before the sampler has had a chance to
    // fire.
    const ProcessState before = sample(pid);
    openTimer.start(10);

    QElapsedTimer phase;
    phase.start();
    // The two seconds past the opening time let the last sockets connect and send.
    while (phase.elapsed() < qint64(seconds) * 1000 + 2000)
        app.processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Copied here so that answers during the settle phase stay out of the load figures.
    const std::vector<double> underLoad = page.latenciesMs;
    const int timeoutsUnderLoad = page.timeouts;

    // The hostile clients stay connected; what the service holds must go by itself.
    phase.restart();
    while (phase.elapsed() < qint64(settleSeconds) * 1000)
        app.processEvents(QEventLoop::WaitForMoreEvents, 100);
    sampler.stop();
    const ProcessState after = sample(pid);
    page.stopAsking();
    // Alive needs both the /proc entry and one fresh answer within 5 s, after the periodic asking
    // has stopped.
    const bool alive = after.alive && page.answersWithin(5000);

    // Each kind gets opened / 4 connections; when the count is not a multiple of 4, the first
    // kinds get one more.
    std::printf("hostile connections opened: %d in %d s (%d of each kind)\n", opened, seconds, opened / 4);
    std::printf("ordinary page under load: %zu answers, median %.2f ms, p99 %.2f ms, %d without answer in 5 s\n",
                underLoad.size(), percentile(underLoad, 0.5), percentile(underLoad, 0.99), timeoutsUnderLoad);
    std::printf("service before: RSS %.1f MB, %d threads, %d descriptors\n", double(before.rssKiB) / 1024, before.threads,
                before.descriptors);
    std::printf("service at peak: RSS %.1f MB, %d threads, %d descriptors\n", double(peak.rssKiB) / 1024, peak.threads,
                peak.descriptors);
    std::printf("service %d s later: RSS %.1f MB, %d threads, %d descriptors\n", settleSeconds,
                double(after.rssKiB) / 1024, after.threads, after.descriptors);
    std::printf("alive at the end: %s\n", alive ? "yes" : "no");
    std::printf("RESULT median_ms=%.2f p99_ms=%.2f peak_rss_mb=%.1f peak_threads=%d peak_fds=%d "
                "idle_kib_per_page=%.1f alive=%d\n",
                percentile(underLoad, 0.5), percentile(underLoad, 0.99), double(peak.rssKiB) / 1024, peak.threads,
                peak.descriptors, idleKiBPerPage, alive ? 1 : 0);
    return alive ? 0 : 1;
}
