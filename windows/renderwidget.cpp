/*
 * Tracks live render widgets in a mutex-guarded set so engine threads use a widget only while it
 * exists, and moves widgets in and out of full screen. lockIfLive and unlock are the pair withLive
 * wraps. Full screen is entered either by command (type 0, whole layout) or by the engine's pane
 * event (type 1, one pane); leaving through switchFullScreen restores parent and geometry and
 * sends a page event.
 */
#include "windows/renderwidget.h"
#include "windows/logging.h"

#include "messages/messages.h"
#include "video_control.h"
#include "windows/desktop.h"

#include <QJsonDocument>
#include <QKeyEvent>
#include <QMutex>
#include <QSet>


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

RenderWidget::RenderWidget(QWidget* parent, const QString& strUUID)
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

RenderWidget::~RenderWidget()
{
    QMutexLocker locker(&liveMutex());
    liveWidgets().remove(this);
}

bool RenderWidget::lockIfLive(QWidget* pRender)
{
    // On success the mutex stays locked until unlock; the destructor takes the same mutex, so a
    // widget cannot finish being destroyed while an engine thread runs fn on it.
    liveMutex().lock();
    if (liveWidgets().contains(pRender))
        return true;
    liveMutex().unlock();
    return false;
}

void RenderWidget::unlock()
{
    liveMutex().unlock();
}

void RenderWidget::enterFullScreen()
{
    // Saved before detaching; setParent with Qt::Window makes it top-level while keeping the other
    // flags, such as frameless.
    m_pSavedParent = parentWidget();
    m_rcSaved = geometry();
    setParent(nullptr, (windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
}

void RenderWidget::switchFullScreen(bool enter, bool keepForeground)
{
    // Without this, entering twice would save nullptr, a top-level widget's parent, and lose the
    // real one.
    if (isFullScreen() == enter)
        return;
    Desktop& rDesktop = desktop();
    if (enter) {
        enterFullScreen();
        if (keepForeground) {
            // Remembered so leaving can hand the foreground back.
            m_hPrevForeground = rDesktop.foregroundWindow();
            // Lets the service take the focus from the browser.
            rDesktop.attachInput(m_hPrevForeground, true);
        }
        setFocus(Qt::OtherFocusReason);
        showFullScreen();
        if (keepForeground)
            rDesktop.attachInput(m_hPrevForeground, false);
        return;
    }

    // Only set when entering with keepForeground; attaching to the current foreground's thread
    // lets setForegroundWindow take focus from it.
    if (m_hPrevForeground) {
        qCDebug(lcWindows) << "enter exit fullscreen";
        const NativeWindow hCurrent = rDesktop.foregroundWindow();
        rDesktop.attachInput(hCurrent, true);
        rDesktop.setForegroundWindow(m_hPrevForeground);
        rDesktop.attachInput(hCurrent, false);
        m_hPrevForeground = 0;
    }
    showNormal();
    // Reparenting hides the widget in Qt, hence show() afterwards; the saved geometry is in the
    // parent's coordinates, so it is set last.
    setParent(m_pSavedParent);
    show();
    m_pSavedParent = nullptr;
    setGeometry(m_rcSaved);

    const messages::PageEvent event = messages::fullScreenLeft(objectName());
    emit sigPageEvent(event.strUUID, event.text);
    emit sigQuitedFullScreen();
}

QByteArray RenderWidget::fullScreen(const QJsonObject& request)
{
    const QJsonValue full = request.value(QStringLiteral("full"));
    // A missing or non-boolean "full" counts as true.
    const bool bFull = full.isBool() ? full.toBool() : true;
    // A second "full": true leaves again: the command toggles.
    if (!bFull || isFullScreen()) {
        switchFullScreen(false, true);
    } else {
        switchFullScreen(true, true);
        m_nFullScreenType = 0;
    }
    return messages::videoAnswer(request);
}

QByteArray RenderWidget::setFullScreenCapability(const QJsonObject& request)
{
    const QJsonValue mode = request.value(QStringLiteral("mode"));
    // A non-number mode leaves the capability as it was; 0 turns it off, any other number on.
    if (mode.isDouble())
        m_bFullScreenCapability = mode.toInt() != 0;
    return messages::videoAnswer(request);
}

void RenderWidget::onPaneEvent(const QJsonObject& event)
{
    // With the capability off, pane events only leave full screen, without handing the foreground
    // back.
    if (!m_bFullScreenCapability) {
        if (isFullScreen())
            switchFullScreen(false, false);
        return;
    }
    const int nIndex = event.value(QStringLiteral("wndIndex")).toInt();
    if (!VC_IsWindowPlaying(this, nIndex))
        return;
    // Entered without switchFullScreen, so no foreground is recorded and leaving later restores
    // none.
    if (!isFullScreen()) {
        enterFullScreen();
        setFocus(Qt::OtherFocusReason);
        showFullScreen();
        // The engine may change its layout meanwhile: the count is asked every time.
        for (int i = 0; i < VC_WindowCount(this); ++i) {
            if (i != nIndex)
                VC_HideWindow(this, i);
        }
        m_nFullScreenType = 1;
    } else if (m_nFullScreenType == 1) {
        showAllPanes();
        switchFullScreen(false, false);
    } else if (m_nFullScreenType == 0) {
        // Whole-layout full screen stays; the event toggles between one pane and all.
        for (int i = 0; i < VC_WindowCount(this); ++i) {
            // Toggles: for an event on pane 2 with all four shown, panes 0, 1 and 3 are hidden; a
            // second event on pane 2 finds them hidden and shows them again.
            if (i == nIndex || VC_IsWindowHidden(this, i))
                VC_ShowWindow(this, i);
            else
                VC_HideWindow(this, i);
        }
    }
}

void RenderWidget::showAllPanes()
{
    for (int i = 0; i < VC_WindowCount(this); ++i)
        VC_ShowWindow(this, i);
}

void RenderWidget::keyPressEvent(QKeyEvent* event)
{
    // Escape outside full screen is ignored, leaving panes as they are.
    if (event->key() != Qt::Key_Escape || !isFullScreen())
        return;
    showAllPanes();
    if (isFullScreen())
        switchFullScreen(false, false);
}

