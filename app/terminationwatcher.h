#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT (on Windows: Ctrl+C, Ctrl+Break, closing the
// console, logging off) into an orderly end of the event loop, so the
// single-instance segment and the worker threads are released on the way out.
class TerminationWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TerminationWatcher(QObject* parent = nullptr);
    ~TerminationWatcher() override;

private:
    QSocketNotifier* m_pNotifier = nullptr;
};
