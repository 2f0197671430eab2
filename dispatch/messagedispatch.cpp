/*
 * Owns one dispatcher per module and routes each parsed request to the one named by the module
 * part of its "cmd". It also passes download folders on to the video module and window releases on
 * to the window manager. Page events from the manager leave again through this object's own
 * pageEvent signal.
 */
#include "dispatch/messagedispatch.h"

#include "dispatch/othermessagedispatch.h"
#include "dispatch/videomessagedispatch.h"
#include "dispatch/windowmessagedispatch.h"
#include "messages/messages.h"
#include "windows/windowcontrolmanager.h"

MessageDispatch::MessageDispatch(QObject* parent)
    : QObject(parent)
    , m_pWindow(std::make_unique<WindowMessageDispatch>())
    , m_pVideo(std::make_unique<VideoMessageDispatch>())
    , m_pOther(std::make_unique<COtherMessageDispatch>())
{
    // A signal-to-signal connection: each page event of the manager is re-emitted unchanged, and
    // the connection ends when this object is destroyed.
    connect(WindowControlManager::instance(), &WindowControlManager::sigPageEvent, this,
            &MessageDispatch::pageEvent);
}

MessageDispatch::~MessageDispatch() = default;

void MessageDispatch::dispatchText(const QByteArray& baText, const Reply& reply)
{
    QJsonObject request;
    if (messages::parseObject(baText, request))
        dispatch(request, reply);
}

void MessageDispatch::dispatch(const QJsonObject& request, const Reply& reply)
{
    // "video.startPlay" gives "video". A cmd with no known module leaves pModule null, and the
    // request goes unanswered here.
    const QString strModule = ModuleDispatch::moduleOf(request.value(QStringLiteral("cmd")).toString());
    ModuleDispatch* pModule = nullptr;
    if (strModule == QLatin1String("window"))
        pModule = m_pWindow.get();
    else if (strModule == QLatin1String("video"))
        pModule = m_pVideo.get();
    else if (strModule == QLatin1String("other"))
        pModule = m_pOther.get();
    if (pModule)
        pModule->dispatchRequest(request, reply);
}

void MessageDispatch::setDownloadFolders(const QStringList& folders)
{
    m_pVideo->setDownloadFolders(folders);
}

void MessageDispatch::releaseWindows(const QString& strUUID)
{
    WindowControlManager::instance()->releaseWindow(strUUID);
}
