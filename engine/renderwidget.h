#pragma once

#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QWidget>

namespace NEVER_USE_ME {

// The widget the engine draws into; one per plug-in window, named with the
// page uuid. Engine callbacks find their page through that name.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, const QString& strUUID);
    ~MainWindow() override;

    // Calls fn with the live render widget at pRender, under a lock that keeps
    // it from being destroyed meanwhile; false (and no call) when pRender is
    // not a live render widget. Callable from any thread.
    template <class Fn>
    static bool withLive(QWidget* pRender, Fn&& fn);

    // Pane event of the engine; runs on the GUI thread.
    void onPaneEvent(const QJsonObject& event);

signals:
    void sigWindowSelected(QString strRet);
    void sigQuitedFullScreen();
    void sigDrawEnd(QString graphicsDescriptor);
    void sigNetStreamEvent(QString descriptor);
    void sigFisheyePTZEvent(QString descriptor);
    void sigMouseEvent(QString descriptor);
    void sigFullScreenChange(QString descriptor);
    void sigVoiceInfo(QString descriptor);
    void sigAudioInfoEvent(QString descriptor);
    void sigUploadAlarmInfo(QString descriptor);

private:
    static bool lockIfLive(QWidget* pRender);
    static void unlock();
};

template <class Fn>
bool MainWindow::withLive(QWidget* pRender, Fn&& fn)
{
    if (!lockIfLive(pRender))
        return false;
    fn(static_cast<MainWindow*>(pRender));
    unlock();
    return true;
}

} // namespace NEVER_USE_ME
