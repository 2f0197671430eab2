#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QWidget>

// The widget the engine draws into; one per plug-in window, named with the
// page uuid. Engine callbacks find their page through that name.
class RenderWidget : public QWidget
{
    Q_OBJECT
public:
    RenderWidget(QWidget* parent, const QString& strUUID);
    ~RenderWidget() override;

    // Calls fn with the live render widget at pRender, under a lock that keeps
    // it from being destroyed meanwhile; false (and no call) when pRender is
    // not a live render widget. Callable from any thread.
    template <class Fn>
    static bool withLive(QWidget* pRender, Fn&& fn);

    // Pane event of the engine; runs on the GUI thread.
    void onPaneEvent(const QJsonObject& event);

    // Takes the widget out of its window onto the whole screen, or puts it back.
    void switchFullScreen(bool enter, bool keepForeground);
    // The "fullScreen" and "setFullScreenCapability" commands; answer texts.
    QByteArray fullScreen(const QJsonObject& request);
    QByteArray setFullScreenCapability(const QJsonObject& request);

    int playGroup() const { return m_nPlayGroup; }
    void setPlayGroup(int nGroup) { m_nPlayGroup = nGroup; }
    bool fullScreenCapability() const { return m_bFullScreenCapability; }
    int fullScreenType() const { return m_nFullScreenType; }

signals:
    // Every page event of this widget's window, already built, for the page strUUID.
    void sigPageEvent(QString strUUID, QByteArray text);
    void sigQuitedFullScreen();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void enterFullScreen();
    void showAllPanes();

    int m_nPlayGroup = -1;
    QWidget* m_pSavedParent = nullptr;
    QRect m_rcSaved;
    bool m_bFullScreenCapability = true;
    int m_nFullScreenType = 1;   // 0: whole layout by command, 1: one pane by the engine's pane event
    quintptr m_hPrevForeground = 0;

    static bool lockIfLive(QWidget* pRender);
    static void unlock();
};

template <class Fn>
bool RenderWidget::withLive(QWidget* pRender, Fn&& fn)
{
    if (!lockIfLive(pRender))
        return false;
    fn(static_cast<RenderWidget*>(pRender));
    unlock();
    return true;
}

