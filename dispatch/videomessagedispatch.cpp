#include "dispatch/videomessagedispatch.h"

#include "windows/windowcontrolmanager.h"

VideoMessageDispatch::VideoMessageDispatch(QObject* parent)
    : ModuleDispatch(parent)
{
    // Engine events of every window reach their page through this module.
    WindowControlManager* pManager = WindowControlManager::instance();
    connect(pManager, &WindowControlManager::sigDrawEnd, this, &ModuleDispatch::onMessageProcess);
    connect(pManager, &WindowControlManager::sigNetStreamEvent, this, &ModuleDispatch::onMessageProcess);
    connect(pManager, &WindowControlManager::sigFisheyePTZEvent, this, &ModuleDispatch::onMessageProcess);
    connect(pManager, &WindowControlManager::sigFullScreenChange, this, &ModuleDispatch::onMessageProcess);
    connect(pManager, &WindowControlManager::sigMouseEvent, this, &ModuleDispatch::onMessageProcess);
    connect(pManager, &WindowControlManager::sigVoiceInfo, this, &ModuleDispatch::onMessageProcess);
    connect(pManager, &WindowControlManager::sigAudioInfoEvent, this, &ModuleDispatch::onMessageProcess);
    connect(pManager, &WindowControlManager::sigUploadAlarmInfo, this, &ModuleDispatch::onMessageProcess);
}

void VideoMessageDispatch::dispatchRequest(const QString& strMessage, const QJsonObject& request)
{
    Q_UNUSED(strMessage)
    Q_UNUSED(request)
}
