#pragma once

#include "windows/singleton.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>

class WindowControl;

// The one registry of plug-in windows, by page uuid. Window commands reach
// their window through it; its timers keep every window on its browser window.
class WindowControlManager : public QObject, public Base::CSingleton<WindowControlManager>
{
    Q_OBJECT
    friend class Base::CSingleton<WindowControlManager>;

public:
    static constexpr int kFollowIntervalMs = 15;
    static constexpr int kActivateIntervalMs = 100;
    static constexpr const char* kLocalServiceVersion = "1.0.0.83";

    ~WindowControlManager() override;

    // Window commands: the request text in, the answer text out.
    QString createWnd(const QString& strMessage);
    QString showWnd(const QString& strMessage);
    QString hideWnd(const QString& strMessage);
    QString destroyWnd(const QString& strMessage);
    QString setWndGeometry(const QString& strMessage);
    QString setWndZOrder(const QString& strMessage);
    QString setWndCover(const QString& strMessage);
    QString updateParentWnd(const QString& strMessage);
    QString getLocalServiceVersion(const QString& strMessage);
    QString cuttingPartWindow(const QString& strMessage);
    QString repairPartWindow(const QString& strMessage);
    QString setWindowSelected(const QString& strMessage);

    // Video command relay to the page's window; "" when the page has none.
    QString relayToWindow(const QJsonObject& request,
                          const std::function<QString(WindowControl*, const QJsonObject&)>& operation);

    void releaseWindow(const QString& strUUID);

    WindowControl* window(const QString& strUUID) const { return m_mapWindow.value(strUUID); }
    QList<QString> uuids() const { return m_mapWindow.keys(); }

signals:
    void sigWindowSelected(QString strRet);
    void sigDrawEnd(QString strRet);
    void sigNetStreamEvent(QString strRet);
    void sigVoiceInfo(QString strRet);
    void sigAudioInfoEvent(QString strRet);
    void sigFisheyePTZEvent(QString strRet);
    void sigFullScreenChange(QString strRet);
    void sigMouseEvent(QString strRet);
    void sigUploadAlarmInfo(QString strRet);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    WindowControlManager();

    // The relay of every window command: parse, find the window, act, answer.
    QString relayWindowCommand(const QString& strMessage,
                               const std::function<void(WindowControl*, const QJsonObject&)>& operation);
    void registerWindow(const QString& strUUID, WindowControl* pWindow);
    void release(WindowControl* pWindow, const QString& strUUID);
    void onWindowClosing(WindowControl* pWindow);

    QMap<QString, WindowControl*> m_mapWindow;
    int m_nFollowTimerId = 0;
    int m_nActivateTimerId = 0;
};
