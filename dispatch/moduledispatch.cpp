/*
 * Text helpers shared by the module dispatchers: a message text is parsed into a JSON object, and
 * an object is written back as text.
 */
#include "dispatch/moduledispatch.h"

#include "engine/enginecall.h"

bool ModuleDispatch::parseRequest(const QString& strMessage, QJsonObject& obj)
{
    return parseJsonObject(strMessage.toUtf8(), obj);
}

// The format chooses compact or indented output; QJsonDocument writes UTF-8, hence fromUtf8.
QString ModuleDispatch::toText(const QJsonObject& obj, QJsonDocument::JsonFormat format)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson(format));
}

void ModuleDispatch::dispatchCommand(const QString& strMessage)
{
    QJsonObject request;
    if (parseRequest(strMessage, request))
        dispatchRequest(strMessage, request);
}

void ModuleDispatch::onMessageProcess(QString strResponse)
{
    QJsonObject obj;
    if (parseRequest(strResponse, obj))
        emit messageResponse(obj.value(QStringLiteral("uuid")).toString(), strResponse);
}
