#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QWidget;
class RenderWidget;

// The engine binding of one plug-in window: creates the render widget inside
// the window, sets the engine up for it and hands the engine's events on as
// page events, already built.
class WebClientComponents : public QObject
{
    Q_OBJECT
public:
    WebClientComponents(QWidget* parent, const QString& uuid);

    RenderWidget* renderWidget() const { return m_pRender; }

signals:
    void sigPageEvent(QString strUUID, QByteArray text);
    void sigQuitedFullScreen();

private:
    RenderWidget* m_pRender;
};
