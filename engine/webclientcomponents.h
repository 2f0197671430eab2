#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace NEVER_USE_ME {
class MainWindow;
}

// The engine binding of one plug-in window: creates the render widget inside
// the window, sets the engine up for it and turns engine events into page events.
class WebClientComponents : public QObject
{
    Q_OBJECT
public:
    WebClientComponents(QWidget* parent, const QString& uuid);

    NEVER_USE_ME::MainWindow* renderWidget() const { return m_pRender; }

    // Event texts as the page receives them, for one engine event.
    static QString eventText(int type, const QString& strUUID, const QJsonObject& engineEvent);

signals:
    void sigWindowSelected(QString strRet);
    void sigQuitedFullScreen();
    void sigDrawEnd(QString strRet);
    void sigNetStreamEvent(QString strRet);
    void sigFisheyePTZEvent(QString strRet);
    void sigVoiceInfo(QString strRet);
    void sigAudioInfoEvent(QString strRet);
    void sigMouseEvent(QString strRet);
    void sigFullScreenChange(QString strRet);
    void sigUploadAlarmInfo(QString strRet);

private:
    NEVER_USE_ME::MainWindow* m_pRender;
};
