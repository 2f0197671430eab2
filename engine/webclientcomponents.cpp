/*
 * Binds one render widget to the engine and turns engine callbacks into JSON texts for the page.
 * The constructor creates the widget, sets the engine up for it, installs one shared callback per
 * routed type and for pane activation, sets the layout and forwards each widget signal as its own.
 * onEngineEvent, entered on engine threads, checks under the live lock that the widget still
 * exists. It then emits the route's signal with eventText's result, or queues pane activation to
 * onPaneEvent.
 */
#include "engine/webclientcomponents.h"

#include "engine/renderwidget.h"
#include "video_control.h"

#include <QDebug>
#include <QJsonDocument>
#include <QThread>

using NEVER_USE_ME::MainWindow;

namespace {

// How each engine event type becomes a page event.
struct EventRoute {
    int type;
    const char* szCmd;
    bool bWithUuid;
    const char* szNestUnder;  // the engine object goes under this member; null: merged
    bool bEnded;              // adds "type": "ended"
    void (MainWindow::*signal)(QString);
};

// Pane activation and the reserved type have no row. Both drawing types share one command and one
// signal.
const EventRoute kRoutes[] = {
    {VC_EVENT_WINDOW_SELECTED, "window.onGetSelectWndInfo", true, nullptr, false, &MainWindow::sigWindowSelected},
    {VC_EVENT_DRAW_FINISHED, "video.onDrawCallback", true, "shapeInfo", true, &MainWindow::sigDrawEnd},
    {VC_EVENT_STREAM, "window.onPluginEventHandler", true, nullptr, false, &MainWindow::sigNetStreamEvent},
    {VC_EVENT_FISHEYE_PTZ, "window.onFisheyePTZInfo", true, nullptr, false, &MainWindow::sigFisheyePTZEvent},
    {VC_EVENT_MOUSE, "window.onMouseEvent", true, "mouseInfo", false, &MainWindow::sigMouseEvent},
    {VC_EVENT_DRAWING, "video.onDrawEvent", true, nullptr, false, &MainWindow::sigDrawEnd},
    {VC_EVENT_DRAWING_EXTRA, "video.onDrawEvent", true, nullptr, false, &MainWindow::sigDrawEnd},
    {VC_EVENT_VOICE_INFO, "video.onGetVoiceInfo", false, nullptr, false, &MainWindow::sigVoiceInfo},
    {VC_EVENT_AUDIO_INFO, "window.onPluginEventHandler", false, nullptr, false, &MainWindow::sigAudioInfoEvent},
    {VC_EVENT_UPLOAD_ALARM_INFO, "window.onUploadAlarmInfo", false, nullptr, false, &MainWindow::sigUploadAlarmInfo},
};

const EventRoute* routeOf(int type)
{
    for (const EventRoute& route : kRoutes) {
        if (route.type == type)
            return &route;
    }
    return nullptr;
}

// Engine threads call this; it only builds a text and emits it. The render
// widget lives on the GUI thread, so the signal reaches the page queued and in order.
void onEngineEvent(VC_EventType type, QWidget* pWidget, const QJsonDocument* pEvent)
{
    // A null event document is handled as an empty object.
    const QJsonObject engineEvent = pEvent ? pEvent->object() : QJsonObject();
    if (type == VC_EVENT_PANE_ACTIVATED) {
        // Full-screen switching touches widgets: only on the GUI thread.
        MainWindow::withLive(pWidget, [&](MainWindow* pRender) {
            // The event is captured by value because the engine's document is valid only during
            // the callback, while the queued call runs later.
            QMetaObject::invokeMethod(pRender, [pRender, engineEvent] { pRender->onPaneEvent(engineEvent); },
                                      Qt::QueuedConnection);
        });
        return;
    }
    const EventRoute* pRoute = routeOf(type);
    if (!pRoute)
        return;
    MainWindow::withLive(pWidget, [&](MainWindow* pRender) {
        // The lock held by withLive keeps the widget alive while its name is read and the signal
        // is emitted.
        const QString strText = WebClientComponents::eventText(type, pRender->objectName(), engineEvent);
        qDebug().noquote() << strText;
        emit(pRender->*(pRoute->signal))(strText);
    });
}

} // namespace

WebClientComponents::WebClientComponents(QWidget* parent, const QString& uuid)
    : QObject(nullptr)
    , m_pRender(new MainWindow(parent, uuid))
{
    if (QJsonDocument* pAnswer = VC_Initialize(m_pRender))
        VC_Release(pAnswer);
    // Since the engine keeps one callback per type, this replaces any earlier callback for each
    // routed type; the reserved type is never installed.
    for (int type = 0; type < vc::eventTypeCount; ++type) {
        if (type == VC_EVENT_PANE_ACTIVATED || routeOf(type))
            VC_InstallEventCallback(VC_EventType(type), &onEngineEvent);
    }
    // The answer to each set-up call, if any, is freed unread.
    const QJsonDocument layout = QJsonDocument::fromJson("[[{}]]");
    if (QJsonDocument* pAnswer = VC_SetLayout(m_pRender, &layout))
        VC_Release(pAnswer);

    connect(m_pRender, &MainWindow::sigWindowSelected, this, &WebClientComponents::sigWindowSelected);
    connect(m_pRender, &MainWindow::sigQuitedFullScreen, this, &WebClientComponents::sigQuitedFullScreen);
    connect(m_pRender, &MainWindow::sigDrawEnd, this, &WebClientComponents::sigDrawEnd);
    connect(m_pRender, &MainWindow::sigNetStreamEvent, this, &WebClientComponents::sigNetStreamEvent);
    connect(m_pRender, &MainWindow::sigVoiceInfo, this, &WebClientComponents::sigVoiceInfo);
    connect(m_pRender, &MainWindow::sigAudioInfoEvent, this, &WebClientComponents::sigAudioInfoEvent);
    connect(m_pRender, &MainWindow::sigFisheyePTZEvent, this, &WebClientComponents::sigFisheyePTZEvent);
    connect(m_pRender, &MainWindow::sigMouseEvent, this, &WebClientComponents::sigMouseEvent);
    connect(m_pRender, &MainWindow::sigFullScreenChange, this, &WebClientComponents::sigFullScreenChange);
    connect(m_pRender, &MainWindow::sigUploadAlarmInfo, this, &WebClientComponents::sigUploadAlarmInfo);
}

QString WebClientComponents::eventText(int type, const QString& strUUID, const QJsonObject& engineEvent)
{
    const EventRoute* pRoute = routeOf(type);
    if (!pRoute)
        return QString();
    QJsonObject event;
    event.insert(QStringLiteral("cmd"), QLatin1String(pRoute->szCmd));
    event.insert(QStringLiteral("errorCode"), 0);
    event.insert(QStringLiteral("errorModule"), QString());
    if (pRoute->bWithUuid)
        event.insert(QStringLiteral("uuid"), strUUID);
    if (pRoute->bEnded)
        event.insert(QStringLiteral("type"), QStringLiteral("ended"));
    // With uuid "u1", a mouse event becomes
    // {"cmd":"window.onMouseEvent","errorCode":0,"errorModule":"","uuid":"u1","mouseInfo":{...}}.
    // Merged routes copy engine members to the top level, so an engine member named "cmd" or
    // "uuid" overwrites the fixed one.
    if (pRoute->szNestUnder) {
        event.insert(QLatin1String(pRoute->szNestUnder), engineEvent);
    } else {
        for (auto it = engineEvent.begin(); it != engineEvent.end(); ++it)
            event.insert(it.key(), it.value());
    }
    // The text is indented JSON, since toJson is called without a format.
    return QString::fromUtf8(QJsonDocument(event).toJson());
}
