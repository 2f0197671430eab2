#include "app/terminationwatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifndef Q_OS_WIN
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_fds[2] = {-1, -1};

extern "C" void onTerminationSignal(int)
{
    const char c = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] const ssize_t n = ::write(g_fds[0], &c, 1);
}
} // namespace

// A Linux session ends with SIGTERM, which ends the event loop as above.
struct TerminationWatcher::SessionEnd {
};

TerminationWatcher::TerminationWatcher(QObject* parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_fds) != 0)
        return;
    m_pNotifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] {
        char c = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_fds[1], &c, 1);
        m_pNotifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationWatcher::~TerminationWatcher()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
}


void TerminationWatcher::onSessionEnd(std::function<void()>)
{
}
#else
#include <QAbstractNativeEventFilter>
#include <QWindow>

#include <windows.h>

namespace {
// Console control events come on a thread the system starts for them; the
// quit is queued to the main thread's event loop.
BOOL WINAPI onConsoleControl(DWORD dwType)
{
    switch (dwType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        // The system ends the process when the handler returns from a close
        // or shutdown event: give the event loop a moment to end in order.
        if (dwType == CTRL_CLOSE_EVENT || dwType == CTRL_SHUTDOWN_EVENT)
            Sleep(2000);
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

// Windows tells a session's end to top-level windows only: a hidden one
// of ours hears it, whatever windows the pages have.
struct TerminationWatcher::SessionEnd : QAbstractNativeEventFilter {
    std::function<void()> fnEnd;
    QWindow window;
    bool bEnded = false;

    bool nativeEventFilter(const QByteArray& eventType, void* pMessage, long*) override
    {
        if (eventType != "windows_generic_MSG" || bEnded || !fnEnd)
            return false;
        const MSG* pMsg = static_cast<const MSG*>(pMessage);
        // wParam FALSE: the end was called off.
        if (pMsg->message == WM_ENDSESSION && pMsg->wParam) {
            bEnded = true;
            fnEnd();
        }
        return false;
    }
};

TerminationWatcher::TerminationWatcher(QObject* parent)
    : QObject(parent)
{
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void TerminationWatcher::onSessionEnd(std::function<void()> fnEnd)
{
    if (!m_pSessionEnd) {
        m_pSessionEnd = std::make_unique<SessionEnd>();
        m_pSessionEnd->window.create();
        QCoreApplication::instance()->installNativeEventFilter(m_pSessionEnd.get());
    }
    m_pSessionEnd->fnEnd = std::move(fnEnd);
}

TerminationWatcher::~TerminationWatcher()
{
    if (m_pSessionEnd)
        QCoreApplication::instance()->removeNativeEventFilter(m_pSessionEnd.get());
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
}
#endif
