#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

// Turns SIGTERM and SIGINT (on Windows: Ctrl+C, Ctrl+Break, closing the
// console) into an orderly end of the event loop, so the single-instance
// segment and the worker threads are released on the way out.
//
// The end of a Windows session is another matter: the system ends the
// process as soon as it has told the windows (WM_ENDSESSION), so what must
// happen before (stopping panes, finishing recordings) is done there and
// then, by the function given to onSessionEnd.
class TerminationWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TerminationWatcher(QObject* parent = nullptr);
    ~TerminationWatcher() override;

    void onSessionEnd(std::function<void()> fnEnd);

private:
    QSocketNotifier* m_pNotifier = nullptr;
    struct SessionEnd;
    std::unique_ptr<SessionEnd> m_pSessionEnd;
};
