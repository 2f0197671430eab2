// CPU cost of an idle service: 16 follower windows over still browser windows
// on the simulated desktop, while the registry's 15 ms and 100 ms timers run.
// Prints the process CPU time as a share of one core.
#include "dispatch/messagedispatch.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrolmanager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <ctime>

namespace {
// Reads CPU time charged to every thread of this process, so work done on the service's own
// threads counts as well. For example, 0.05 s over 10 s of wall time is reported as 0.50% of one
// core.
double processCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
} // namespace

int main(int argc, char* argv[])
{
    // Set before QApplication is constructed, because the platform plugin is chosen during
    // construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int nWindows = 16;
    const int nSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 10;

    // The raw pointer is taken before the move, because pOwnDesktop is empty afterwards and
    // windows still have to be added.
    auto pOwnDesktop = std::make_unique<SimulatedDesktop>();
    SimulatedDesktop* pDesktop = pOwnDesktop.get();
    setDesktop(std::move(pOwnDesktop));
    MessageDispatch dispatch;
    for (int i = 0; i < nWindows; ++i) {
        const QString strUUID = QUuid::createUuid().toString();
        SimulatedDesktop::WindowSpec spec;
        spec.title = QStringLiteral("page ") + strUUID;
        spec.className = QStringLiteral("Chrome_WidgetWin_1");
        // Each fake page window is shifted by 20 and 10 pixels per index, so the windows do not
        // sit on top of one another; window 3 starts at (60, 30).
        spec.rect = QRect(20 * i, 10 * i, 1000, 700);
        spec.clientOffset = QPoint(8, 31);
        pDesktop->createWindow(spec);
        const QJsonObject request{{"cmd", "window.createWnd"}, {"uuid", strUUID}, {"embed", false},
                                  {"rect", QJsonObject{{"left", 10}, {"top", 10}, {"width", 320}, {"height", 240}}}};
        dispatch.dispatch(request, Reply());
    }
    // Counted after every request has been dispatched; the exit code depends on this number.
    const int nRegistered = WindowControlManager::instance()->uuids().size();

    // Let the first placements settle before measuring.
    QTimer::singleShot(500, &app, &QApplication::quit);
    // Start-up work is left out of the figure, because the CPU reading only starts once this first
    // loop returns.
    app.exec();

    const double dCpuStart = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(nSeconds * 1000, &app, &QApplication::quit);
    app.exec();
    const double dCpu = processCpuSeconds() - dCpuStart;
    const double dWall = double(wall.elapsed()) / 1000.0;

    std::printf("idle service, %d follower windows, %.1f s: CPU %.3f s = %.2f%% of one core (aim: under 1%%)\n",
                nRegistered, dWall, dCpu, 100.0 * dCpu / dWall);
    // A run where fewer windows registered than were asked for exits with 1, even though its CPU
    // figure is still printed.
    return nRegistered == nWindows ? 0 : 1;
}
