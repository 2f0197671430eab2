#include "windows/webclientcomponents.h"
#include "windows/logging.h"

#include "engine/enginecall.h"
#include "messages/messages.h"
#include "video_control.h"
#include "windows/renderwidget.h"
#include "windows/windowcontrolmanager.h"

#include <QJsonDocument>



namespace {

// Engine threads call this; it only builds a text and emits it. The render
// widget lives on the GUI thread, so the event reaches the page queued and in order.
void onEngineEvent(VC_EventType type, QWidget* pWidget, const QJsonDocument* pEvent)
{
    const QJsonObject engineEvent = pEvent ? pEvent->object() : QJsonObject();
    if (type == VC_EVENT_PANE_ACTIVATED) {
        // Full-screen switching touches widgets: only on the GUI thread.
        RenderWidget::withLive(pWidget, [&](RenderWidget* pRender) {
            QMetaObject::invokeMethod(pRender, [pRender, engineEvent] { pRender->onPaneEvent(engineEvent); },
                                      Qt::QueuedConnection);
        });
        return;
    }
    if (!pWidget) {
        // An event of no window (the engine names none) goes to every page,
        // unless its document names one.
        if (const auto event = messages::engineEvent(type, QString(), engineEvent)) {
            qCDebug(lcWindows).noquote() << event->text;
            emit WindowControlManager::instance()->sigPageEvent(event->strUUID, event->text);
        }
        return;
    }
    // A pointer that is no live render widget is never touched.
    RenderWidget::withLive(pWidget, [&](RenderWidget* pRender) {
        const auto event = messages::engineEvent(type, pRender->objectName(), engineEvent);
        if (!event || event->strUUID.isEmpty())
            return;
        qCDebug(lcWindows).noquote() << event->text;
        emit pRender->sigPageEvent(event->strUUID, event->text);
    });
}

} // namespace

WebClientComponents::WebClientComponents(QWidget* parent, const QString& uuid)
    : QObject(nullptr)
    , m_pRender(new RenderWidget(parent, uuid))
{
    releaseDocument(VC_Initialize(m_pRender));
    for (int type = 0; type < vc::eventTypeCount; ++type) {
        if (type == VC_EVENT_PANE_ACTIVATED || messages::isPageEventType(type))
            VC_InstallEventCallback(VC_EventType(type), &onEngineEvent);
    }
    const QJsonDocument layout = QJsonDocument::fromJson("[[{}]]");
    releaseDocument(VC_SetLayout(m_pRender, &layout));

    connect(m_pRender, &RenderWidget::sigPageEvent, this, &WebClientComponents::sigPageEvent);
    connect(m_pRender, &RenderWidget::sigQuitedFullScreen, this, &WebClientComponents::sigQuitedFullScreen);
}
