// Request texts routed to the modules over the recording fake engine, on the
// simulated desktop (offscreen platform). An input holds one request per line,
// so sequences (make a window, then use it) are reached. A browser window
// titled with kPage stands on the desktop, so window creation can succeed.
#include "dispatch/messagedispatch.h"
#include "dispatch/reply.h"
#include "fake_engine/fake_engine.h"
#include "windows/desktop.h"
#include "windows/simulateddesktop.h"
#include "windows/windowcontrolmanager.h"

#include <QApplication>
#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

MessageDispatch* g_pDispatch = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Debug output of every request would drown the fuzzer's own.
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    static int argc = 1;
    static char arg0[] = "fuzz_dispatch";
    static char* argv[] = {arg0, nullptr};
    static QApplication app(argc, argv);

    auto pDesktop = std::make_unique<SimulatedDesktop>();
    SimulatedDesktop::WindowSpec spec;
    spec.title = QStringLiteral("fuzz page {00000000-0000-0000-0000-000000000001}");
    spec.className = QStringLiteral("Chrome_WidgetWin_1");
    spec.rect = QRect(0, 0, 1280, 800);
    spec.clientOffset = QPoint(8, 31);
    pDesktop->createWindow(spec);
    setDesktop(std::move(pDesktop));
    g_pDispatch = new MessageDispatch;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray baInput(reinterpret_cast<const char*>(data), int(size));
    for (const QByteArray& baLine : baInput.split('\n')) {
        g_pDispatch->dispatchText(baLine, Reply::toFunction([](std::optional<QByteArray>) {}));
        QCoreApplication::processEvents();
    }
    // Nothing carries over to the next input: every window goes, deleted for real.
    for (const QString& uuid : WindowControlManager::instance()->uuids())
        g_pDispatch->releaseWindows(uuid);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    FakeEngine::reset();
    return 0;
}
