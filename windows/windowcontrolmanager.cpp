/*
 * Turns page window requests into calls on the WindowControl stored under the request's "uuid",
 * and answers each with a text from messages::windowAnswer. createWnd builds, colours and
 * initialises a window, then registerWindow puts it in m_mapWindow, first releasing any earlier
 * window of that uuid. destroyWnd, releaseWindow and a window's own sigClosing take it out of the
 * map again. Two timers started in the constructor walk the map: the follow timer moves each
 * non-embedded window after its browser, and the activate timer checks activation and browser
 * moves for every window. release stops the page's playback, audio, alarm and talk before closing
 * the window and deleting it later.
 */
#include "windows/windowcontrolmanager.h"

#include "engine/enginecall.h"
#include "messages/messages.h"
#include "windows/renderwidget.h"
#include "windows/webclientcomponents.h"
#include "video_control.h"
#include "windows/windowcontrol.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QScreen>
#include <QTimerEvent>

namespace {

// A window is never larger than the virtual screen (a page's huge rectangle
// would cost its size in memory); a headless or small screen still allows 4K.
QSize maxWindowSize()
{
    // expandedTo takes the larger value in each dimension, so a 5120x1440 virtual screen gives
    // 5120x2160.
    QSize size(3840, 2160);
    if (const QScreen* pScreen = QGuiApplication::primaryScreen())
        size = size.expandedTo(pScreen->virtualSize());
    return size;
}

QRect readRect(const QJsonObject& request)
{
    const QJsonObject rect = request.value(QStringLiteral("rect")).toObject();
    const QSize maxSize = maxWindowSize();
    const auto coordinate = [&rect](const char* szKey) {
        // A missing or non-numeric member reads as 0. Coordinates are clamped to plus or minus
        // 1048576, and width and height to [0, maxWindowSize]. On a 3840x2160 screen a width of -5
        // becomes 0 and a width of 10000 becomes 3840.
        return qBound(-(1 << 20), rect.value(QLatin1String(szKey)).toInt(), 1 << 20);
    };
    return QRect(coordinate("left"), coordinate("top"),
                 qBound(0, rect.value(QStringLiteral("width")).toInt(), maxSize.width()),
                 qBound(0, rect.value(QStringLiteral("height")).toInt(), maxSize.height()));
}

// A boolean member: its default when absent, false when present but not a boolean.
bool readFlag(const QJsonObject& request, const QString& key, bool bDefault)
{
    const QJsonValue value = request.value(key);
    if (value.isUndefined())
        return bDefault;
    // A string "false" is not a boolean, so it reads as false rather than falling back to the
    // default.
    return value.isBool() && value.toBool();
}

} // namespace

WindowControlManager::WindowControlManager()
    : QObject(nullptr)
{
    // The ids start at zero, and startTimer returns 0 when it fails, so the destructor's "> 0"
    // checks skip a timer that never started.
    m_nFollowTimerId = startTimer(kFollowIntervalMs, Qt::CoarseTimer);
    m_nActivateTimerId = startTimer(kActivateIntervalMs, Qt::CoarseTimer);
}

WindowControlManager::~WindowControlManager()
{
    // The windows are deleted directly here, without release, so no engine stop calls are made
    // when the registry itself goes away.
    qDeleteAll(m_mapWindow);
    m_mapWindow.clear();
    if (m_nFollowTimerId > 0)
        killTimer(m_nFollowTimerId);
    if (m_nActivateTimerId > 0)
        killTimer(m_nActivateTimerId);
}

void WindowControlManager::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_nFollowTimerId) {
        // Only tool windows are moved here; an embedded window is a native child of the browser
        // window.
        for (WindowControl* pWindow : qAsConst(m_mapWindow)) {
            if (pWindow && !pWindow->isEmbedded())
                pWindow->followBrowser();
        }
    } else if (event->timerId() == m_nActivateTimerId) {
        for (WindowControl* pWindow : qAsConst(m_mapWindow)) {
            if (pWindow) {
                pWindow->checkActivation();
                pWindow->checkBrowserMove();
            }
        }
    }
}

QByteArray WindowControlManager::relayWindowCommand(
    const QJsonObject& request, const std::function<void(WindowControl*, const QJsonObject&)>& operation)
{
    // A page without a window is no error: nothing to do.
    if (WindowControl* pWindow = m_mapWindow.value(request.value(QStringLiteral("uuid")).toString()))
        operation(pWindow, request);
    // The answer is the plain success answer whether or not a window was found.
    return messages::windowAnswer(request);
}

QByteArray WindowControlManager::createWnd(const QJsonObject& request)
{
    const QString strUUID = request.value(QStringLiteral("uuid")).toString();
    const QRect rect = readRect(request);

    WindowControl* pWindow = new WindowControl(nullptr);
    const QJsonObject colours = request.value(QStringLiteral("pluginColor")).toObject();
    const auto colour = [&colours](const char* szKey, const char* szDefault) {
        const QString strValue = colours.value(QLatin1String(szKey)).toString();
        // An empty or non-string colour member falls back to the default given here.
        return strValue.isEmpty() ? QString::fromLatin1(szDefault) : strValue;
    };
    pWindow->setWndColor(colour("backgroundColor", "343434"), colour("subBackgroundColor", "343434"),
                         colour("borderColor", "171C20"), colour("selectBorderColor", "FFCC00"));

    const QString strClassName = request.value(QStringLiteral("className")).toString();
    const bool bEmbed = readFlag(request, QStringLiteral("embed"), true);
    const QString strParentWnd = request.value(QStringLiteral("parentWnd")).toString();
    const bool bClientUsed = readFlag(request, QStringLiteral("bClientUsed"), false);

    // initWindow can fail in two ways with different outcomes. Only kResultNoEngine abandons the
    // window.
    const int iResult = pWindow->initWindow(strUUID, strClassName, bEmbed, strParentWnd, bClientUsed);
    if (iResult == WindowControl::kResultNoEngine) {
        pWindow->deleteLater();
        // deleteLater is used because the window was never registered, so nothing else would free
        // it.
        return messages::windowAnswer(request, 5, iResult);
    }
    pWindow->readViewportOffset(request);
    // When a parent window is named and the client is not used, the window is placed at (0,0) and
    // only the page rectangle's size is applied; otherwise the rectangle's top-left is used.
    const QPoint pos = (bClientUsed || strParentWnd.isEmpty()) ? rect.topLeft() : QPoint(0, 0);
    pWindow->setWndGeometry(pos.x(), pos.y(), rect.width(), rect.height(), true);
    // A kResultNoBrowser window still gets its geometry and is registered, so later commands reach
    // it, but it is not shown and the answer carries the code.
    if (iResult == WindowControl::kResultOk)
        pWindow->show();
    registerWindow(strUUID, pWindow);
    return iResult == WindowControl::kResultOk ? messages::windowAnswer(request)
                                               : messages::windowAnswer(request, 5, iResult);
}

void WindowControlManager::registerWindow(const QString& strUUID, WindowControl* pWindow)
{
    // A page asking again must not leave its earlier window orphaned over the page.
    if (WindowControl* pEarlier = m_mapWindow.take(strUUID))
        release(pEarlier, strUUID);

    connect(pWindow, &WindowControl::sigPageEvent, this, &WindowControlManager::sigPageEvent);
    connect(pWindow, &WindowControl::sigClosing, this, &WindowControlManager::onWindowClosing);
    m_mapWindow.insert(strUUID, pWindow);
}

// The signal carries only the pointer, so the entry is found by its value rather than by its uuid.
void WindowControlManager::onWindowClosing(WindowControl* pWindow)
{
    // However a window closes, no command or timer may reach it afterwards.
    for (auto it = m_mapWindow.begin(); it != m_mapWindow.end();) {
        if (it.value() == pWindow)
            it = m_mapWindow.erase(it);
        else
            ++it;
    }
}

QByteArray WindowControlManager::showWnd(const QJsonObject& request)
{
    return relayWindowCommand(request, [](WindowControl* pWindow, const QJsonObject&) { pWindow->showWnd(); });
}

QByteArray WindowControlManager::hideWnd(const QJsonObject& request)
{
    return relayWindowCommand(request, [](WindowControl* pWindow, const QJsonObject&) { pWindow->hideWnd(); });
}

QByteArray WindowControlManager::destroyWnd(const QJsonObject& request)
{
    return relayWindowCommand(request, [this](WindowControl* pWindow, const QJsonObject&) {
        // The entry is removed before release, so the sigClosing raised by close() finds nothing
        // left to erase.
        const QString strUUID = m_mapWindow.key(pWindow);
        m_mapWindow.remove(strUUID);
        release(pWindow, strUUID);
    });
}

QByteArray WindowControlManager::setWndGeometry(const QJsonObject& request)
{
    return relayWindowCommand(request, [](WindowControl* pWindow, const QJsonObject& request) {
        // The viewport offset is read before the rectangle, so the geometry call sees the offset
        // from the same request.
        pWindow->readViewportOffset(request);
        pWindow->setWndGeometryCommand(readRect(request));
    });
}

QByteArray WindowControlManager::setWndZOrder(const QJsonObject& request)
{
    // Accepted for the pages' sake; the z-order is the service's own business.
    return relayWindowCommand(request, [](WindowControl*, const QJsonObject&) {});
}

QByteArray WindowControlManager::setWndCover(const QJsonObject& request)
{
    return relayWindowCommand(request, [](WindowControl* pWindow, const QJsonObject& request) {
        pWindow->setWndCover(request.value(QStringLiteral("position")).toString(),
                             request.value(QStringLiteral("size")).toInt());
    });
}

QByteArray WindowControlManager::updateParentWnd(const QJsonObject& request)
{
    return relayWindowCommand(request,
                              [](WindowControl* pWindow, const QJsonObject&) { pWindow->updateParentWnd(); });
}

QByteArray WindowControlManager::getLocalServiceVersion(const QJsonObject& request)
{
    return messages::windowAnswer(
        request, 0, 0, QJsonObject{{QStringLiteral("localServiceVersion"), QLatin1String(kLocalServiceVersion)}});
}

QByteArray WindowControlManager::cuttingPartWindow(const QJsonObject& request)
{
    return relayWindowCommand(request, [](WindowControl* pWindow, const QJsonObject& request) {
        const QRect rect = readRect(request);
        // The cut area is read from the same clamped "rect" object as the geometry; "round" is
        // passed on without bounds.
        pWindow->cuttingPartWindow(rect.x(), rect.y(), rect.width(), rect.height(),
                                   request.value(QStringLiteral("round")).toInt());
    });
}

QByteArray WindowControlManager::repairPartWindow(const QJsonObject& request)
{
    return relayWindowCommand(request, [](WindowControl* pWindow, const QJsonObject& request) {
        const QRect rect = readRect(request);
        pWindow->repairPartWindow(rect.x(), rect.y(), rect.width(), rect.height(),
                                  request.value(QStringLiteral("round")).toInt());
    });
}

QByteArray WindowControlManager::setWindowSelected(const QJsonObject& request)
{
    return relayWindowCommand(request, [](WindowControl* pWindow, const QJsonObject& request) {
        pWindow->setWindowSelected(request);
    });
}

QByteArray WindowControlManager::relayToWindow(
    const QJsonObject& request, const std::function<QByteArray(WindowControl*, const QJsonObject&)>& operation)
{
    // Unlike relayWindowCommand, a page without a window gets an empty answer here, not a success
    // answer.
    WindowControl* pWindow = m_mapWindow.value(request.value(QStringLiteral("uuid")).toString());
    return pWindow ? operation(pWindow, request) : QByteArray();
}

void WindowControlManager::releaseWindow(const QString& strUUID)
{
    if (WindowControl* pWindow = m_mapWindow.take(strUUID))
        release(pWindow, strUUID);
}

void WindowControlManager::release(WindowControl* pWindow, const QString& strUUID)
{
    // A window from a failed engine setup may have no render widget; then only the talk stop below
    // runs.
    RenderWidget* pRender = pWindow->renderWidget();
    if (pRender) {
        // The page hears that full screen ended before playback stops.
        if (pRender->isFullScreen())
            pRender->switchFullScreen(false, false);
        releaseDocument(VC_StopRealPlayAll(pRender));
        releaseDocument(VC_DestroyedWnd(pRender));
    }
    // Audio, alarm and talk are stopped by page uuid rather than by window, through a small JSON
    // document.
    const QJsonDocument uuidDoc(QJsonObject{{QStringLiteral("uuid"), strUUID}});
    if (pRender) {
        releaseDocument(VC_StopAudioPlay(&uuidDoc));
        releaseDocument(VC_StopAlarmChan(&uuidDoc));
    }
    // Talk names no window, so it stops even without engine components.
    releaseDocument(VC_StopVoiceTalk(&uuidDoc));
    // close() raises sigClosing, which clears any map entry still pointing at this window.
    // deleteLater defers the deletion, so callers still holding the pointer in the current call
    // stay valid.
    pWindow->close();
    pWindow->deleteLater();
}
