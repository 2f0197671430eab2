// The plug-in windows on a real X server (run under tests/x11/with_x11.sh:
// Xvfb and openbox): the service binary on xcb, plain X windows standing in
// for the browser windows (titled with the pages' uuids), one 200x120 plug-in
// window over each.
//
//   bench_x11 idle <windows> <embed 0|1> <seconds>
//       service CPU (all its threads, /proc) as a share of one core while
//       nothing happens;
//   bench_x11 follow <moves>
//       one follower window: the browser stand-in is moved with a configure
//       request every 50 ms, and each move is timed until the follower stands
//       at its new place, read back on this program's own X connection.
//
// Prints a report and one RESULT line for bench.sh.
#include "support/serviceprocess.h"
#include "support/wsclient.h"
#include "xclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <csignal>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace {
constexpr int kWaitMs = 30000;
const QRect kPluginRect(10, 10, 200, 120);

// CPU time of every thread of the process, in nanoseconds as the scheduler
// counts it (/proc's utime and stime come in 10 ms ticks, too coarse here).
double cpuSecondsOf(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    qint64 nanoseconds = 0;
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            nanoseconds += stat.readAll().split(' ').value(0).toLongLong();
    }
    return double(nanoseconds) / 1e9;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

struct Page {
    std::unique_ptr<WsClient> ws;
    QString uuid;
    unsigned long window = 0;
};

class Bench
{
public:
    bool start()
    {
        if (!m_x.isOpen() || !m_x.hasWindowManager()) {
            std::fprintf(stderr, "no X server with a window manager: run through tests/x11/with_x11.sh\n");
            return false;
        }
        m_folder.freshConfig(3);
        m_pService = std::make_unique<ServiceProcess>(m_folder);
        QProcessEnvironment env = m_pService->process().processEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The service's own lines only: Qt's categories would cost time of their own.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.debug=true"));
        m_pService->process().setProcessEnvironment(env);
        if (!m_pService->start(kWaitMs)) {
            std::fprintf(stderr, "service did not start: %s\n", qPrintable(m_pService->failure()));
            return false;
        }
        return true;
    }

    ~Bench()
    {
        for (Page& page : m_pages) {
            if (page.ws)
                page.ws->close();
        }
        if (m_pService) {
            m_pService->sendSignal(SIGTERM);
            m_pService->waitForExit(10000);
        }
    }

    // Pages with a browser window each and a plug-in window over it.
    bool openPages(int count, bool embed)
    {
        for (int i = 0; i < count; ++i) {
            Page page;
            page.ws = std::make_unique<WsClient>();
            if (!page.ws->open(m_pService->port()))
                return fail("no WebSocket connection");
            page.uuid = page.ws->webconnect();
            if (page.uuid.isEmpty())
                return fail("no uuid");
            page.window = m_x.createWindow(QStringLiteral("page ") + page.uuid,
                                           QRect(40 + 30 * (i % 8), 40 + 40 * (i / 8), 640, 480), QColor(0x2a, 0x6f, 0x97));
            m_pages.push_back(std::move(page));
        }
        for (Page& page : m_pages) {
            if (!QTest::qWaitFor([&] { return m_x.isManaged(page.window) && m_x.isViewable(page.window); }, kWaitMs))
                return fail("browser stand-in not managed");
            const QJsonObject request{{"cmd", "window.createWnd"}, {"uuid", page.uuid}, {"sequence", "1"},
                                      {"embed", embed},
                                      {"rect", QJsonObject{{"left", kPluginRect.x()}, {"top", kPluginRect.y()},
                                                           {"width", kPluginRect.width()},
                                                           {"height", kPluginRect.height()}}}};
            const QString answer =
                page.ws->call(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), kWaitMs);
            if (QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("errorCode")).toInt(-1) != 0)
                return fail("createWnd failed: " + answer);
        }
        return true;
    }

    int idle(int windows, bool embed, int seconds)
    {
        if (!start() || !openPages(windows, embed))
            return 1;
        // The first placements settle.
        QTest::qWait(1500);
        const double cpuStart = cpuSecondsOf(m_pService->pid());
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(seconds * 1000);
        const double cpu = cpuSecondsOf(m_pService->pid()) - cpuStart;
        const double elapsed = double(wall.elapsed()) / 1000.0;
        std::printf("idle service on X11, %d %s windows, %.1f s: CPU %.3f s = %.2f%% of one core\n", windows,
                    embed ? "embedded" : "follower", elapsed, cpu, 100.0 * cpu / elapsed);
        std::printf("RESULT cpu_pct=%.3f\n", 100.0 * cpu / elapsed);
        return 0;
    }

    // The follower of the single page: the service's top-level window titled as WindowControl.
    unsigned long findFollower()
    {
        for (unsigned long w : m_x.clientList()) {
            if (m_x.title(w) == QLatin1String("WindowControl"))
                return w;
        }
        return 0;
    }

    int follow(int moves)
    {
        if (!start() || !openPages(1, false))
            return 1;
        unsigned long follower = 0;
        if (!QTest::qWaitFor([&] { return (follower = findFollower()) != 0 && m_x.isViewable(follower); }, kWaitMs)) {
            fail(QStringLiteral("no follower window"));
            return 1;
        }
        const unsigned long browser = m_pages.front().window;
        const QPoint a(100, 100);
        const QPoint b(160, 130);
        m_x.moveWindow(browser, a);
        QTest::qWait(500);

        // This program's own connection: configure events of the follower and its frame.
        Display* pDisplay = XOpenDisplay(nullptr);
        if (!pDisplay)
            return 1;
        XSelectInput(pDisplay, follower, StructureNotifyMask);
        XSelectInput(pDisplay, m_x.outermost(follower), StructureNotifyMask);
        XSync(pDisplay, False);
        const auto followerAt = [&] {
            int x = 0;
            int y = 0;
            ::Window child = 0;
            XTranslateCoordinates(pDisplay, follower, DefaultRootWindow(pDisplay), 0, 0, &x, &y, &child);
            return QPoint(x, y);
        };
        const QPoint atA = followerAt();

        std::vector<double> lags;
        int missed = 0;
        for (int i = 0; i < moves; ++i) {
            const QPoint target = i % 2 == 0 ? b : a;
            const QPoint expected = atA + (target - a);
            // Events of the previous move are spent.
            while (XPending(pDisplay) > 0) {
                XEvent event;
                XNextEvent(pDisplay, &event);
            }
            QElapsedTimer timer;
            timer.start();
            XMoveWindow(pDisplay, browser, target.x(), target.y());
            XFlush(pDisplay);
            bool bThere = false;
            while (!bThere && timer.elapsed() < 1000) {
                // Woken by a configure event, or every 5 ms to look anyway.
                if (XPending(pDisplay) == 0) {
                    pollfd fd = {ConnectionNumber(pDisplay), POLLIN, 0};
                    poll(&fd, 1, 5);
                }
                while (XPending(pDisplay) > 0) {
                    XEvent event;
                    XNextEvent(pDisplay, &event);
                }
                bThere = followerAt() == expected;
            }
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            if (bThere)
                lags.push_back(ms);
            else
                ++missed;
            // The rest of the 50 ms, with the service's output read meanwhile.
            QTest::qWait(qMax(1, 50 - int(timer.elapsed())));
        }
        XCloseDisplay(pDisplay);
        const double median = percentile(lags, 0.5);
        const double p99 = percentile(lags, 0.99);
        const double worst = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
        std::printf("follow on X11, %d moves 50 ms apart: median %.2f ms, p99 %.2f ms, max %.2f ms, missed %d\n",
                    moves, median, p99, worst, missed);
        std::printf("RESULT median_ms=%.3f p99_ms=%.3f max_ms=%.3f missed=%d\n", median, p99, worst, missed);
        return missed == 0 ? 0 : 1;
    }

private:
    bool fail(const QString& why)
    {
        std::fprintf(stderr, "%s\n--- service:\n%s\n", qPrintable(why),
                     m_pService ? qPrintable(m_pService->output().right(3000)) : "");
        return false;
    }

    XClient m_x;
    ServiceFolder m_folder;
    std::unique_ptr<ServiceProcess> m_pService;
    std::vector<Page> m_pages;
};
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    Bench bench;
    if (args.value(1) == QLatin1String("idle") && args.size() == 5)
        return bench.idle(args.at(2).toInt(), args.at(3) == QLatin1String("1"), args.at(4).toInt());
    if (args.value(1) == QLatin1String("follow") && args.size() == 3)
        return bench.follow(args.at(2).toInt());
    std::fprintf(stderr, "usage: bench_x11 idle <windows> <embed 0|1> <seconds> | follow <moves>\n");
    return 2;
}
