#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QWidget;
namespace NEVER_USE_ME {
class MainWindow;
}

// The engine binding of one plug-in window: creates the render widget inside
// the window, sets the engine up for it and hands the engine's events on as
// page events, already built.
class WebClientComponents : public QObject
{
    Q_OBJECT
public:
    WebClientComponents(QWidget* parent, const QString& uuid);

    NEVER_USE_ME::MainWindow* renderWidget() const { return m_pRender; }

signals:
    void sigPageEvent(QString strUUID, QByteArray text);
    void sigQuitedFullScreen();

private:
    NEVER_USE_ME::MainWindow* m_pRender;
};
