#include "app/shutdown.h"
#include "app/logging.h"

#include "dispatch/messagedispatch.h"
#include "windows/windowcontrolmanager.h"

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

struct ShutdownBound::State {
    std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;
    std::thread watchdog;
};

ShutdownBound::ShutdownBound(int iBoundMs)
    : m_pState(new State)
{
    State* pState = m_pState;
    pState->watchdog = std::thread([pState, iBoundMs] {
        std::unique_lock<std::mutex> lock(pState->mutex);
        if (pState->done.wait_for(lock, std::chrono::milliseconds(iBoundMs), [pState] { return pState->bDone; }))
            return;
        // Whatever hangs (a library call that ignores its stop) must not keep
        // a log-out or a stop of the unit waiting.
        std::fprintf(stderr, "the end took longer than %d ms; the process ends now\n", iBoundMs);
        std::fflush(stderr);
        std::_Exit(1);
    });
}

ShutdownBound::~ShutdownBound()
{
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        m_pState->bDone = true;
    }
    m_pState->done.notify_all();
    m_pState->watchdog.join();
    delete m_pState;
}

void releaseAllWindows(MessageDispatch& dispatch)
{
    const QList<QString> uuids = WindowControlManager::instance()->uuids();
    for (const QString& strUUID : uuids)
        dispatch.releaseWindows(strUUID);
    // The windows are deleted for real, as they would be by the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qCDebug(lcApp).noquote() << QStringLiteral("released %1 windows").arg(uuids.size());
}
