#include "dispatch/messagedispatch.h"

#include "dispatch/othermessagedispatch.h"
#include "dispatch/videomessagedispatch.h"
#include "dispatch/windowmessagedispatch.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
QString makeHandshakeReply(const QString& strUUID, int iErrorCode)
{
    QJsonObject obj;
    obj.insert(QStringLiteral("errorModule"), 0);
    obj.insert(QStringLiteral("errorCode"), iErrorCode);
    obj.insert(QStringLiteral("uuid"), strUUID);
    obj.insert(QStringLiteral("version"), QStringLiteral("1.0"));
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}
} // namespace

MessageDispatch::MessageDispatch(QObject* parent)
    : QObject(parent)
    , m_pWindow(new WindowMessageDispatch)
    , m_pVideo(new VideoMessageDispatch)
    , m_pOther(new COtherMessageDispatch)
{
    connect(m_pWindow, &ModuleDispatch::messageResponse, this, &MessageDispatch::messageResponse);
    connect(m_pVideo, &ModuleDispatch::messageResponse, this, &MessageDispatch::messageResponse);
    connect(m_pOther, &ModuleDispatch::messageResponse, this, &MessageDispatch::messageResponse);
}

MessageDispatch::~MessageDispatch()
{
    m_pWindow->deleteLater();
    m_pVideo->deleteLater();
    m_pOther->deleteLater();
}

void MessageDispatch::dispatchMessage(const QString& strMessage)
{
    QJsonObject obj;
    if (ModuleDispatch::parseRequest(strMessage, obj))
        dispatchParsed(strMessage, obj);
}

void MessageDispatch::dispatchParsed(const QString& strMessage, const QJsonObject& obj)
{
    const QString strModule = ModuleDispatch::moduleOf(obj.value(QStringLiteral("cmd")).toString());
    ModuleDispatch* pModule = nullptr;
    if (strModule == QLatin1String("window"))
        pModule = m_pWindow;
    else if (strModule == QLatin1String("video"))
        pModule = m_pVideo;
    else if (strModule == QLatin1String("other"))
        pModule = m_pOther;
    if (pModule)
        pModule->dispatchRequest(strMessage, obj);
}

void MessageDispatch::releaseWindows(const QString& strUUID)
{
    m_pWindow->releaseWindows(strUUID);
}

QString MessageDispatch::makeSuccessReply(const QString& strUUID)
{
    return makeHandshakeReply(strUUID, 0);
}

QString MessageDispatch::makeFailureReply(const QString& strUUID)
{
    return makeHandshakeReply(strUUID, -1);
}
