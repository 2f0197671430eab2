#pragma once

#include "windows/singleton.h"

#include <QByteArray>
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
    // The service's version, as the build names it.
    static constexpr const char* kLocalServiceVersion = LOCALSERVICE_VERSION;

    ~WindowControlManager() override;

    // Window commands: the request in, the answer text out.
    QByteArray createWnd(const QJsonObject& request);
    QByteArray showWnd(const QJsonObject& request);
    QByteArray hideWnd(const QJsonObject& request);
    QByteArray destroyWnd(const QJsonObject& request);
    QByteArray setWndGeometry(const QJsonObject& request);
    QByteArray setWndZOrder(const QJsonObject& request);
    QByteArray setWndCover(const QJsonObject& request);
    QByteArray updateParentWnd(const QJsonObject& request);
    QByteArray getLocalServiceVersion(const QJsonObject& request);
    QByteArray cuttingPartWindow(const QJsonObject& request);
    QByteArray repairPartWindow(const QJsonObject& request);
    QByteArray setWindowSelected(const QJsonObject& request);

    // Video command relay to the page's window; the empty text when the page has none.
    QByteArray relayToWindow(const QJsonObject& request,
                             const std::function<QByteArray(WindowControl*, const QJsonObject&)>& operation);

    void releaseWindow(const QString& strUUID);

    WindowControl* window(const QString& strUUID) const { return m_mapWindow.value(strUUID); }
    QList<QString> uuids() const { return m_mapWindow.keys(); }

signals:
    // Every page event of every window, already built: for the page strUUID,
    // or for every page when it is empty.
    void sigPageEvent(QString strUUID, QByteArray text);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    WindowControlManager();

    // The relay of every window command: find the window, act, answer.
    QByteArray relayWindowCommand(const QJsonObject& request,
                                  const std::function<void(WindowControl*, const QJsonObject&)>& operation);
    void registerWindow(const QString& strUUID, WindowControl* pWindow);
    void release(WindowControl* pWindow, const QString& strUUID);
    void onWindowClosing(WindowControl* pWindow);

    QMap<QString, WindowControl*> m_mapWindow;
    int m_nFollowTimerId = 0;
    int m_nActivateTimerId = 0;
};
