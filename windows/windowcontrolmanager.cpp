#include "windows/windowcontrolmanager.h"

#include "engine/enginecall.h"
#include "engine/renderwidget.h"
#include "engine/webclientcomponents.h"
#include "video_control.h"
#include "windows/windowcontrol.h"

#include <QJsonDocument>
#include <QTimerEvent>

namespace {

QRect readRect(const QJsonObject& request)
{
    const QJsonObject rect = request.value(QStringLiteral("rect")).toObject();
    return QRect(rect.value(QStringLiteral("left")).toInt(), rect.value(QStringLiteral("top")).toInt(),
                 rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt());
}

// A boolean member: its default when absent, false when present but not a boolean.
bool readFlag(const QJsonObject& request, const QString& key, bool bDefault)
{
    const QJsonValue value = request.value(key);
    if (value.isUndefined())
        return bDefault;
    return value.isBool() && value.toBool();
}

QString compact(const QJsonObject& answer)
{
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

struct WindowAnswer {
    QString strSequence;
    QString strUUID;
    int iErrorModule = 0;
    int iErrorCode = 0;
    QJsonObject extra;

    QString text() const
    {
        QJsonObject answer = extra;
        answer.insert(QStringLiteral("sequence"), strSequence);
        answer.insert(QStringLiteral("uuid"), strUUID);
        answer.insert(QStringLiteral("errorModule"), iErrorModule);
        answer.insert(QStringLiteral("errorCode"), iErrorCode);
        return compact(answer);
    }
};

// Reads a window command: its "sequence" and "uuid" go into the answer; a
// text that does not parse is answered errorModule 5, errorCode 1. False then.
bool beginAnswer(const QString& strMessage, QJsonObject& request, WindowAnswer& answer)
{
    if (!parseJsonObject(strMessage.toUtf8(), request)) {
        answer.iErrorModule = 5;
        answer.iErrorCode = 1;
        return false;
    }
    answer.strSequence = request.value(QStringLiteral("sequence")).toString();
    answer.strUUID = request.value(QStringLiteral("uuid")).toString();
    return true;
}

void releaseAnswer(QJsonDocument* pAnswer)
{
    if (pAnswer)
        VC_Release(pAnswer);
}

} // namespace

WindowControlManager::WindowControlManager()
    : QObject(nullptr)
{
    m_nFollowTimerId = startTimer(kFollowIntervalMs, Qt::CoarseTimer);
    m_nActivateTimerId = startTimer(kActivateIntervalMs, Qt::CoarseTimer);
}

WindowControlManager::~WindowControlManager()
{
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

QString WindowControlManager::relayWindowCommand(
    const QString& strMessage, const std::function<void(WindowControl*, const QJsonObject&)>& operation)
{
    WindowAnswer answer;
    QJsonObject request;
    if (!beginAnswer(strMessage, request, answer))
        return answer.text();
    // A page without a window is no error: nothing to do.
    if (WindowControl* pWindow = m_mapWindow.value(answer.strUUID))
        operation(pWindow, request);
    return answer.text();
}

QString WindowControlManager::createWnd(const QString& strMessage)
{
    WindowAnswer answer;
    QJsonObject request;
    if (!beginAnswer(strMessage, request, answer))
        return answer.text();
    const QRect rect = readRect(request);

    WindowControl* pWindow = new WindowControl(nullptr);
    const QJsonObject colours = request.value(QStringLiteral("pluginColor")).toObject();
    const auto colour = [&colours](const char* szKey, const char* szDefault) {
        const QString strValue = colours.value(QLatin1String(szKey)).toString();
        return strValue.isEmpty() ? QString::fromLatin1(szDefault) : strValue;
    };
    pWindow->setWndColor(colour("backgroundColor", "343434"), colour("subBackgroundColor", "343434"),
                         colour("borderColor", "171C20"), colour("selectBorderColor", "FFCC00"));

    const QString strClassName = request.value(QStringLiteral("className")).toString();
    const bool bEmbed = readFlag(request, QStringLiteral("embed"), true);
    const QString strParentWnd = request.value(QStringLiteral("parentWnd")).toString();
    const bool bClientUsed = readFlag(request, QStringLiteral("bClientUsed"), false);

    const int iResult = pWindow->initWindow(answer.strUUID, strClassName, bEmbed, strParentWnd, bClientUsed);
    if (iResult == WindowControl::kResultNoEngine) {
        pWindow->deleteLater();
        answer.iErrorModule = 5;
        answer.iErrorCode = iResult;
        return answer.text();
    }
    pWindow->readViewportOffset(request);
    const QPoint pos = (bClientUsed || strParentWnd.isEmpty()) ? rect.topLeft() : QPoint(0, 0);
    pWindow->setWndGeometry(pos.x(), pos.y(), rect.width(), rect.height(), true);
    if (iResult == WindowControl::kResultOk)
        pWindow->show();
    registerWindow(answer.strUUID, pWindow);
    if (iResult != WindowControl::kResultOk) {
        answer.iErrorModule = 5;
        answer.iErrorCode = iResult;
    }
    return answer.text();
}

void WindowControlManager::registerWindow(const QString& strUUID, WindowControl* pWindow)
{
    // A page asking again must not leave its earlier window orphaned over the page.
    if (WindowControl* pEarlier = m_mapWindow.take(strUUID))
        release(pEarlier, strUUID);

    connect(pWindow, &WindowControl::sigWindowSelected, this, &WindowControlManager::sigWindowSelected);
    connect(pWindow, &WindowControl::sigDrawEnd, this, &WindowControlManager::sigDrawEnd);
    connect(pWindow, &WindowControl::sigNetStreamEvent, this, &WindowControlManager::sigNetStreamEvent);
    connect(pWindow, &WindowControl::sigFisheyePTZEvent, this, &WindowControlManager::sigFisheyePTZEvent);
    connect(pWindow, &WindowControl::sigMouseEvent, this, &WindowControlManager::sigMouseEvent);
    connect(pWindow, &WindowControl::sigFullScreenChange, this, &WindowControlManager::sigFullScreenChange);
    connect(pWindow, &WindowControl::sigVoiceInfo, this, &WindowControlManager::sigVoiceInfo);
    connect(pWindow, &WindowControl::sigAudioInfoEvent, this, &WindowControlManager::sigAudioInfoEvent);
    connect(pWindow, &WindowControl::sigUploadAlarmInfo, this, &WindowControlManager::sigUploadAlarmInfo);
    connect(pWindow, &WindowControl::sigClosing, this, &WindowControlManager::onWindowClosing);
    m_mapWindow.insert(strUUID, pWindow);
}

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

QString WindowControlManager::showWnd(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [](WindowControl* pWindow, const QJsonObject&) { pWindow->showWnd(); });
}

QString WindowControlManager::hideWnd(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [](WindowControl* pWindow, const QJsonObject&) { pWindow->hideWnd(); });
}

QString WindowControlManager::destroyWnd(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [this](WindowControl* pWindow, const QJsonObject&) {
        const QString strUUID = m_mapWindow.key(pWindow);
        m_mapWindow.remove(strUUID);
        release(pWindow, strUUID);
    });
}

QString WindowControlManager::setWndGeometry(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [](WindowControl* pWindow, const QJsonObject& request) {
        pWindow->readViewportOffset(request);
        pWindow->setWndGeometryCommand(readRect(request));
    });
}

QString WindowControlManager::setWndZOrder(const QString& strMessage)
{
    // Accepted for the pages' sake; the z-order is the service's own business.
    return relayWindowCommand(strMessage, [](WindowControl*, const QJsonObject&) {});
}

QString WindowControlManager::setWndCover(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [](WindowControl* pWindow, const QJsonObject& request) {
        pWindow->setWndCover(request.value(QStringLiteral("position")).toString(),
                             request.value(QStringLiteral("size")).toInt());
    });
}

QString WindowControlManager::updateParentWnd(const QString& strMessage)
{
    return relayWindowCommand(strMessage,
                              [](WindowControl* pWindow, const QJsonObject&) { pWindow->updateParentWnd(); });
}

QString WindowControlManager::getLocalServiceVersion(const QString& strMessage)
{
    WindowAnswer answer;
    QJsonObject request;
    beginAnswer(strMessage, request, answer);
    answer.extra.insert(QStringLiteral("localServiceVersion"), QLatin1String(kLocalServiceVersion));
    return answer.text();
}

QString WindowControlManager::cuttingPartWindow(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [](WindowControl* pWindow, const QJsonObject& request) {
        const QRect rect = readRect(request);
        pWindow->cuttingPartWindow(rect.x(), rect.y(), rect.width(), rect.height(),
                                   request.value(QStringLiteral("round")).toInt());
    });
}

QString WindowControlManager::repairPartWindow(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [](WindowControl* pWindow, const QJsonObject& request) {
        const QRect rect = readRect(request);
        pWindow->repairPartWindow(rect.x(), rect.y(), rect.width(), rect.height(),
                                  request.value(QStringLiteral("round")).toInt());
    });
}

QString WindowControlManager::setWindowSelected(const QString& strMessage)
{
    return relayWindowCommand(strMessage, [](WindowControl* pWindow, const QJsonObject& request) {
        pWindow->setWindowSelected(request);
    });
}

QString WindowControlManager::relayToWindow(
    const QJsonObject& request, const std::function<QString(WindowControl*, const QJsonObject&)>& operation)
{
    WindowControl* pWindow = m_mapWindow.value(request.value(QStringLiteral("uuid")).toString());
    return pWindow ? operation(pWindow, request) : QString();
}

void WindowControlManager::releaseWindow(const QString& strUUID)
{
    if (WindowControl* pWindow = m_mapWindow.take(strUUID))
        release(pWindow, strUUID);
}

void WindowControlManager::release(WindowControl* pWindow, const QString& strUUID)
{
    NEVER_USE_ME::MainWindow* pRender = pWindow->renderWidget();
    if (pRender) {
        // The page hears that full screen ended before playback stops.
        if (pRender->isFullScreen())
            pRender->switchFullScreen(false, false);
        releaseAnswer(VC_StopRealPlayAll(pRender));
        releaseAnswer(VC_DestroyedWnd(pRender));
    }
    const QJsonDocument uuidDoc(QJsonObject{{QStringLiteral("uuid"), strUUID}});
    if (pRender) {
        releaseAnswer(VC_StopAudioPlay(&uuidDoc));
        releaseAnswer(VC_StopAlarmChan(&uuidDoc));
    }
    // Talk names no window, so it stops even without engine components.
    releaseAnswer(VC_StopVoiceTalk(&uuidDoc));
    pWindow->close();
    pWindow->deleteLater();
}
