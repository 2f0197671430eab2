// Request/answer benchmark for a WebSocket endpoint on loopback.
//
//   bench_ws --mode service|echo [options] ws://127.0.0.1:PORT
//
// Two measurements, one after the other:
//  - latency: one connection, one request at a time; the time from handing a
//    request to the socket until its answer arrives, after a warm-up;
//  - throughput: many connections, each keeping a fixed number of requests in
//    flight, answers counted over a fixed time after a short warm-up.
//
// In service mode every connection first does "system.webconnect" and then
// sends "other.getUSBCardSerial" with the id it got; an echo server gets the
// very same text and must send it back unchanged. Answers are matched to
// requests by their order on a connection, and each is checked (sequence and
// id for the service, exact text for the echo) so a wrong or lost answer fails
// the run instead of flattering it.
//
// The last line is machine readable:
//   RESULT label=L median_us=.. p99_us=.. msgs_per_s=.. load_median_us=.. load_p99_us=..

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Service connections send "system.webconnect" first and check each answer's sequence and uuid;
// Echo connections are ready as soon as they connect and expect each request back word for word.
enum class Mode { Service, Echo };

// Defaults hold unless intOption accepts a value from the command line. Connection and Run keep a
// reference to this object, so it has to outlive them, as the one in main does.
struct Options {
    QUrl url;
    Mode mode = Mode::Service;
    QString label;
    int warmup = 200;
    int requests = 2000;
    int connections = 64;
    // Only the throughput run uses this; the latency run always has a single request outstanding.
    int window = 1;
    // Answers received during the warm-up still lead to the next request being sent, but they are
    // not counted.
    int loadWarmupMs = 300;
    int loadMs = 3000;
    int stallMs = 10000;     // no progress for this long fails the run
    int openAtOnce = 8;      // connection attempts in flight, kept under the listen backlog
};

// Uses the steady clock, so changes to the wall clock cannot distort latencies or the stall check.
qint64 nanosSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Only prints the reason; each caller chooses its own return or exit code.
void fail(const QString& strWhy)
{
    std::fprintf(stderr, "bench_ws: %s\n", qPrintable(strWhy));
}

// One WebSocket connection: opens, does the service handshake when needed,
// then sends requests and hands each answer, matched by order, to its owner.
class Connection
{
public:
    // The owner sets these before open(). Each one is checked before it is called, so leaving one
    // unset is allowed.
    std::function<void(Connection&)> onReady;
    std::function<void(Connection&, qint64 iLatencyNs)> onAnswer;
    std::function<void(const QString&)> onFailure;

    // The lambdas capture this. Connections are therefore held behind unique_ptr, so their
    // addresses stay fixed while the vectors that own them grow.
    Connection(const Options& options, int index)
        : m_options(options)
        , m_index(index)
    {
        QObject::connect(&m_socket, &QWebSocket::connected, [this] { onConnected(); });
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& strText) { onText(strText); });
        // A disconnect that close() did not start is a failure. UnknownSocketError means no socket
        // error was recorded, so this is reported as a close by the server.
        QObject::connect(&m_socket, &QWebSocket::disconnected, [this] {
            if (!m_bClosing)
                failWith(m_socket.error() == QAbstractSocket::UnknownSocketError
                             ? QStringLiteral("closed by the server")
                             : m_socket.errorString());
        });
        // One problem can fire both the error and the disconnected signal; failWith reports only
        // the first of them.
        QObject::connect(&m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                         [this](QAbstractSocket::SocketError) {
                             if (!m_bClosing)
                                 failWith(m_socket.errorString());
                         });
    }

    void open() { m_socket.open(m_options.url); }

    // Sequence numbers start at 1 on each connection. The entry goes onto the back of the queue
    // with its send time, so the latency includes the socket write. Queue order is what onText
    // uses to match answers.
    void sendRequest()
    {
        const qint64 iSeq = m_iNextSeq++;
        m_inFlight.push_back({iSeq, Clock::now()});
        m_socket.sendTextMessage(requestText(iSeq));
    }

    int outstanding() const { return int(m_inFlight.size()); }
    bool isReady() const { return m_bReady; }

    // The flag is set before close() so the disconnected signal that close() causes is not taken
    // for a failure.
    void close()
    {
        m_bClosing = true;
        if (m_socket.state() != QAbstractSocket::UnconnectedState)
            m_socket.close();
    }

    bool isClosed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }

private:
    // The sequence is sent as a JSON string; answers() compares it against QString::number of the
    // same value.
    QString requestText(qint64 iSeq) const
    {
        return QStringLiteral("{\"cmd\":\"other.getUSBCardSerial\",\"uuid\":\"%1\",\"sequence\":\"%2\"}")
            .arg(m_strUuid)
            .arg(iSeq);
    }

    // In service mode the connection becomes ready only when onText receives the webconnect
    // answer.
    void onConnected()
    {
        if (m_options.mode == Mode::Echo) {
            // The echo server has no session; any id makes the same text.
            m_strUuid = QUuid::createUuid().toString();
            becomeReady();
        } else {
            m_socket.sendTextMessage(QStringLiteral("{\"cmd\":\"system.webconnect\"}"));
        }
    }

    void becomeReady()
    {
        m_bReady = true;
        if (onReady)
            onReady(*this);
    }

    // Before ready, the only expected text is the webconnect answer. Echo connections are ready
    // from the start, so every message they get is treated as an answer.
    void onText(const QString& strText)
    {
        if (!m_bReady) {
            // Text that does not parse gives an empty object, so errorCode reads as -1 and the
            // handshake is refused.
            const QJsonObject answer = QJsonDocument::fromJson(strText.toUtf8()).object();
            m_strUuid = answer.value(QStringLiteral("uuid")).toString();
            if (answer.value(QStringLiteral("errorCode")).toInt(-1) != 0 || m_strUuid.isEmpty()) {
                failWith(QStringLiteral("webconnect refused: %1").arg(strText));
                return;
            }
            becomeReady();
            return;
        }
        // A message with nothing in flight means more answers than requests, which fails the
        // connection.
        if (m_inFlight.empty()) {
            failWith(QStringLiteral("unrequested message: %1").arg(strText.left(200)));
            return;
        }
        // Taken before checking, so the check is not part of the latency.
        const auto sent = m_inFlight.front();
        m_inFlight.pop_front();
        // Answers are paired with the oldest request sent. An answer that came out of order would
        // be measured against the wrong request, and answers() would then reject it.
        const qint64 iLatencyNs = nanosSince(sent.second);
        if (!answers(sent.first, strText)) {
            failWith(QStringLiteral("answer does not match request %1: %2").arg(sent.first).arg(strText.left(200)));
            return;
        }
        if (onAnswer)
            onAnswer(*this, iLatencyNs);
    }

    // In echo mode the expected text is rebuilt from the sequence and uuid. In service mode only
    // the sequence and uuid fields are compared.
    bool answers(qint64 iSeq, const QString& strText) const
    {
        if (m_options.mode == Mode::Echo)
            return strText == requestText(iSeq);
        const QJsonObject answer = QJsonDocument::fromJson(strText.toUtf8()).object();
        return answer.value(QStringLiteral("sequence")).toString() == QString::number(iSeq)
            && answer.value(QStringLiteral("uuid")).toString() == m_strUuid;
    }

    // Only the first reason goes to the owner; later failures on the same connection are dropped.
    void failWith(const QString& strWhy)
    {
        if (m_bFailed)
            return;
        m_bFailed = true;
        if (onFailure)
            onFailure(QStringLiteral("connection %1: %2").arg(m_index).arg(strWhy));
    }

    const Options& m_options;
    const int m_index;
    QWebSocket m_socket;
    QString m_strUuid;
    bool m_bReady = false;
    bool m_bClosing = false;
    bool m_bFailed = false;
    qint64 m_iNextSeq = 1;
    // Sequence and send time of each request not yet answered, oldest first.
    std::deque<std::pair<qint64, Clock::time_point>> m_inFlight;
};

// Runs an event loop until finished or failed; fails it when nothing moves
// for too long, so a lost answer cannot hang the benchmark.
class Run
{
public:
    // Where the run stands, for the message when it stalls.
    std::function<QString()> describe;

    // The watchdog checks every 200 ms once exec() starts it. With stallMs at 10000, a run fails
    // between 10000 and about 10200 ms after the last progress().
    explicit Run(const Options& options)
        : m_options(options)
    {
        QObject::connect(&m_watchdog, &QTimer::timeout, [this] {
            if (nanosSince(m_lastProgress) / 1000000 > m_options.stallMs)
                finish(QStringLiteral("no progress for %1 ms%2")
                           .arg(m_options.stallMs)
                           .arg(describe ? QStringLiteral(" (%1)").arg(describe()) : QString()));
        });
    }

    // Returns true only if the loop ended through finish() with no reason given; a failure reason
    // is also printed here.
    bool exec()
    {
        m_lastProgress = Clock::now();
        m_watchdog.start(200);
        m_loop.exec();
        m_watchdog.stop();
        if (!m_strFailure.isEmpty())
            fail(m_strFailure);
        return m_strFailure.isEmpty();
    }

    // Callers call this on every ready and every answer, which is what keeps the watchdog from
    // firing.
    void progress() { m_lastProgress = Clock::now(); }

    // The first reason given is kept. A later call with no reason cannot clear it, so a failure
    // stays a failure.
    void finish(const QString& strFailure = QString())
    {
        if (m_strFailure.isEmpty())
            m_strFailure = strFailure;
        m_loop.quit();
    }

private:
    const Options& m_options;
    QEventLoop m_loop;
    QTimer m_watchdog;
    Clock::time_point m_lastProgress;
    QString m_strFailure;
};

// All values are in microseconds.
struct Stats {
    double medianUs = 0;
    double p99Us = 0;
    double minUs = 0;
    double maxUs = 0;
};

// Nearest-rank percentiles.
Stats statsOf(std::vector<qint64> samplesNs)
{
    Stats stats;
    // No samples leaves every field at zero.
    if (samplesNs.empty())
        return stats;
    std::sort(samplesNs.begin(), samplesNs.end());
    // Nearest rank: index ceil(p·n), clamped to 1..n, minus one. With n = 2000, the median is
    // element 999 and p99 is element 1979; with n = 1, both are element 0.
    const auto rank = [&](double p) {
        const size_t i = size_t(std::ceil(p * double(samplesNs.size())));
        return double(samplesNs[std::min(samplesNs.size(), std::max<size_t>(i, 1)) - 1]) / 1000.0;
    };
    stats.medianUs = rank(0.50);
    stats.p99Us = rank(0.99);
    stats.minUs = double(samplesNs.front()) / 1000.0;
    stats.maxUs = double(samplesNs.back()) / 1000.0;
    return stats;
}

// Waits (bounded) for closing handshakes, so the server has ended these
// connections before whatever comes next.
void closeAll(const std::vector<std::unique_ptr<Connection>>& connections)
{
    // Closes every connection first, then waits up to 3 s for all of them to reach the unconnected
    // state, returning as soon as they do.
    for (const auto& pConnection : connections)
        pConnection->close();
    const auto start = Clock::now();
    while (nanosSince(start) < 3000LL * 1000000) {
        if (std::all_of(connections.begin(), connections.end(),
                        [](const std::unique_ptr<Connection>& p) { return p->isClosed(); }))
            return;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// One connection, and each answer sends the next request, so only one request is ever in flight.
// With warmup 200 and requests 2000, answers 201 to 2200 are kept and the 2200th ends the run.
bool measureLatency(const Options& options, Stats& stats)
{
    Run run(options);
    std::vector<std::unique_ptr<Connection>> connections;
    connections.push_back(std::make_unique<Connection>(options, 0));
    Connection& connection = *connections.front();
    std::vector<qint64> samplesNs;
    samplesNs.reserve(size_t(options.requests));
    int iAnswered = 0;
    const int iTotal = options.warmup + options.requests;

    connection.onFailure = [&](const QString& strWhy) { run.finish(strWhy); };
    connection.onReady = [&](Connection& c) {
        run.progress();
        c.sendRequest();
    };
    connection.onAnswer = [&](Connection& c, qint64 iLatencyNs) {
        run.progress();
        if (++iAnswered > options.warmup)
            samplesNs.push_back(iLatencyNs);
        if (iAnswered < iTotal)
            c.sendRequest();
        else
            run.finish();
    };
    connection.open();
    const bool bOk = run.exec();
    // Runs on failure too, so the server has released the connection before the throughput run or
    // the exit.
    closeAll(connections);
    if (!bOk)
        return false;
    stats = statsOf(std::move(samplesNs));
    std::printf("[%s] latency: 1 connection, %d requests after %d warm-up: median %.1f us, p99 %.1f us"
                " (min %.1f, max %.1f)\n",
                qPrintable(options.label), options.requests, options.warmup, stats.medianUs, stats.p99Us,
                stats.minUs, stats.maxUs);
    return true;
}

// Phases go in order: Opening until every connection is ready, then Warming for loadWarmupMs,
// Measuring for loadMs, and Draining, where no new requests are sent and the run ends once nothing
// is outstanding.
bool measureThroughput(const Options& options, double& msgsPerSecond, Stats& loadStats)
{
    enum class Phase { Opening, Warming, Measuring, Draining };
    Run run(options);
    std::vector<std::unique_ptr<Connection>> connections;
    Phase phase = Phase::Opening;
    int iOpened = 0;
    int iReady = 0;
    qint64 iCounted = 0;
    std::vector<qint64> samplesNs;
    samplesNs.reserve(size_t(options.connections) * 4096);
    Clock::time_point measureStart;
    double measuredSeconds = 0;
    QTimer phaseTimer;
    phaseTimer.setSingleShot(true);
    // measuredSeconds is read from the clock rather than assumed to be loadMs; a precise timer
    // keeps it close to loadMs.
    phaseTimer.setTimerType(Qt::PreciseTimer);

    const auto drained = [&] {
        return std::all_of(connections.begin(), connections.end(),
                           [](const std::unique_ptr<Connection>& p) { return p->outstanding() == 0; });
    };
    // Used only in the watchdog's stall message, to say which phase stalled and how many
    // connections were still waiting.
    run.describe = [&] {
        static const char* const names[] = {"opening", "warming up", "measuring", "draining"};
        int iWaiting = 0;
        for (const auto& pConnection : connections)
            iWaiting += pConnection->outstanding() > 0 ? 1 : 0;
        return QStringLiteral("%1; %2 of %3 connections opened, %4 ready, %5 waiting for an answer")
            .arg(QLatin1String(names[int(phase)]))
            .arg(iOpened)
            .arg(options.connections)
            .arg(iReady)
            .arg(iWaiting);
    };
    // Opens connections in index order and does nothing once all of them have been opened.
    const auto openNext = [&] {
        if (iOpened < options.connections)
            connections[size_t(iOpened++)]->open();
    };

    QObject::connect(&phaseTimer, &QTimer::timeout, [&] {
        if (phase == Phase::Warming) {
            phase = Phase::Measuring;
            measureStart = Clock::now();
            phaseTimer.start(options.loadMs);
        } else if (phase == Phase::Measuring) {
            measuredSeconds = double(nanosSince(measureStart)) / 1e9;
            phase = Phase::Draining;
            // If nothing is outstanding at this moment, no later answer would call finish(), so
            // the run is finished here.
            if (drained())
                run.finish();
        }
    });

    for (int i = 0; i < options.connections; ++i) {
        connections.push_back(std::make_unique<Connection>(options, i));
        Connection& connection = *connections.back();
        connection.onFailure = [&](const QString& strWhy) { run.finish(strWhy); };
        connection.onReady = [&](Connection&) {
            run.progress();
            // Each ready connection opens the next one, so at most openAtOnce attempts are
            // pending. With 8 and 64, the initial 8 plus one per ready connection have opened all
            // 64 after 56 of them are ready.
            openNext();
            // Only the last connection to become ready starts the load. Until then no requests are
            // sent, so every connection starts together.
            if (++iReady < options.connections)
                return;
            // All connections start loading together.
            phase = Phase::Warming;
            phaseTimer.start(options.loadWarmupMs);
            for (const auto& pConnection : connections) {
                for (int w = 0; w < options.window; ++w)
                    pConnection->sendRequest();
            }
        };
        // Answers in Warming and Measuring are each replaced by a new request, which keeps window
        // requests in flight per connection. In Draining they are not replaced.
        connection.onAnswer = [&](Connection& c, qint64 iLatencyNs) {
            run.progress();
            if (phase == Phase::Measuring) {
                ++iCounted;
                samplesNs.push_back(iLatencyNs);
            }
            if (phase != Phase::Draining)
                c.sendRequest();
            else if (drained())
                run.finish();
        };
    }
    // Starts the first batch of openings; the rest are opened from onReady.
    for (int i = 0; i < options.openAtOnce; ++i)
        openNext();

    const bool bOk = run.exec();
    closeAll(connections);
    if (!bOk)
        return false;
    // For example, 150000 answers counted over 3.0 s gives 50000 msg/s; if nothing was measured,
    // the rate is 0.
    msgsPerSecond = measuredSeconds > 0 ? double(iCounted) / measuredSeconds : 0;
    loadStats = statsOf(std::move(samplesNs));
    std::printf("[%s] throughput: %d connections x %d in flight, %lld answers in %.2f s: %.0f msg/s"
                " (latency under load: median %.1f us, p99 %.1f us)\n",
                qPrintable(options.label), options.connections, options.window, static_cast<long long>(iCounted),
                measuredSeconds, msgsPerSecond, loadStats.medianUs, loadStats.p99Us);
    return true;
}

// Reads an integer option and keeps it within bounds, so a typo cannot turn
// the benchmark into a load test.
bool intOption(const QCommandLineParser& parser, const QCommandLineOption& option, int lo, int hi, int& value)
{
    // An option that is not given keeps the default already in value.
    if (!parser.isSet(option))
        return true;
    bool bOk = false;
    const int v = parser.value(option).toInt(&bOk);
    if (!bOk || v < lo || v > hi) {
        // The first name of each option defined here is its long name, so the message reads like
        // "--window must be between 1 and 64".
        fail(QStringLiteral("--%1 must be between %2 and %3").arg(option.names().constFirst()).arg(lo).arg(hi));
        return false;
    }
    value = v;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Options options;

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Latency and throughput of a loopback WebSocket endpoint"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("ws://127.0.0.1:PORT"));
    const QCommandLineOption modeOption(QStringLiteral("mode"), QStringLiteral("service or echo."),
                                        QStringLiteral("mode"), QStringLiteral("service"));
    const QCommandLineOption labelOption(QStringLiteral("label"), QStringLiteral("Name in the output."),
                                         QStringLiteral("label"));
    const QCommandLineOption warmupOption(QStringLiteral("warmup"), QStringLiteral("Latency warm-up requests."),
                                          QStringLiteral("n"));
    const QCommandLineOption requestsOption(QStringLiteral("requests"), QStringLiteral("Latency requests measured."),
                                            QStringLiteral("n"));
    const QCommandLineOption connectionsOption(QStringLiteral("connections"),
                                               QStringLiteral("Throughput connections."), QStringLiteral("n"));
    const QCommandLineOption windowOption(QStringLiteral("window"),
                                          QStringLiteral("Requests in flight per connection."), QStringLiteral("n"));
    const QCommandLineOption loadWarmupOption(QStringLiteral("load-warmup-ms"),
                                              QStringLiteral("Throughput warm-up, not counted."), QStringLiteral("ms"));
    const QCommandLineOption loadOption(QStringLiteral("load-ms"), QStringLiteral("Throughput time counted."),
                                        QStringLiteral("ms"));
    const QCommandLineOption stallOption(QStringLiteral("stall-ms"),
                                         QStringLiteral("Fail when nothing is answered for this long."),
                                         QStringLiteral("ms"));
    parser.addOptions({modeOption, labelOption, warmupOption, requestsOption, connectionsOption, windowOption,
                       loadWarmupOption, loadOption, stallOption});
    // process() prints help or a parse error and exits the program by itself.
    parser.process(app);

    if (parser.positionalArguments().size() != 1) {
        fail(QStringLiteral("expected one ws:// URL"));
        return 2;
    }
    options.url = QUrl(parser.positionalArguments().constFirst());
    // Load only ever goes to this machine.
    if (options.url.scheme() != QLatin1String("ws")
        || (options.url.host() != QLatin1String("127.0.0.1") && options.url.host() != QLatin1String("localhost"))) {
        fail(QStringLiteral("only ws://127.0.0.1 or ws://localhost URLs are allowed"));
        return 2;
    }
    const QString strMode = parser.value(modeOption);
    if (strMode == QLatin1String("echo")) {
        options.mode = Mode::Echo;
    } else if (strMode != QLatin1String("service")) {
        fail(QStringLiteral("--mode must be service or echo"));
        return 2;
    }
    // Without --label, the mode name labels the output.
    options.label = parser.isSet(labelOption) ? parser.value(labelOption) : strMode;
    if (!intOption(parser, warmupOption, 0, 100000, options.warmup)
        || !intOption(parser, requestsOption, 1, 1000000, options.requests)
        || !intOption(parser, connectionsOption, 1, 256, options.connections)
        || !intOption(parser, windowOption, 1, 64, options.window)
        || !intOption(parser, loadWarmupOption, 0, 10000, options.loadWarmupMs)
        || !intOption(parser, loadOption, 100, 30000, options.loadMs)
        || !intOption(parser, stallOption, 100, 60000, options.stallMs))
        return 2;

    Stats latency;
    Stats load;
    double msgsPerSecond = 0;
    // Throughput runs only after latency has succeeded, and a failure in either exits with 1 and
    // no RESULT line.
    if (!measureLatency(options, latency) || !measureThroughput(options, msgsPerSecond, load))
        return 1;
    std::printf("RESULT label=%s median_us=%.1f p99_us=%.1f msgs_per_s=%.0f load_median_us=%.1f load_p99_us=%.1f\n",
                qPrintable(options.label), latency.medianUs, latency.p99Us, msgsPerSecond, load.medianUs,
                load.p99Us);
    // Flushed so the RESULT line reaches a pipe before the process exits.
    std::fflush(stdout);
    return 0;
}
