#include "engine/renderwidget.h"

#include <QMutex>
#include <QSet>

namespace NEVER_USE_ME {

namespace {
// Render widgets alive now. Engine threads check a widget against it before
// touching it, so a stale or foreign pointer is never dereferenced.
QMutex& liveMutex()
{
    static QMutex mutex;
    return mutex;
}
QSet<QWidget*>& liveWidgets()
{
    static QSet<QWidget*> widgets;
    return widgets;
}
} // namespace

MainWindow::MainWindow(QWidget* parent, const QString& strUUID)
    : QWidget(parent, Qt::FramelessWindowHint)
{
    // Named before engine threads can see it: they read the name without the GUI thread.
    setObjectName(strUUID);
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setAutoFillBackground(false);
    QMutexLocker locker(&liveMutex());
    liveWidgets().insert(this);
}

MainWindow::~MainWindow()
{
    QMutexLocker locker(&liveMutex());
    liveWidgets().remove(this);
}

bool MainWindow::lockIfLive(QWidget* pRender)
{
    liveMutex().lock();
    if (liveWidgets().contains(pRender))
        return true;
    liveMutex().unlock();
    return false;
}

void MainWindow::unlock()
{
    liveMutex().unlock();
}

void MainWindow::onPaneEvent(const QJsonObject& event)
{
    Q_UNUSED(event)
}

} // namespace NEVER_USE_ME
