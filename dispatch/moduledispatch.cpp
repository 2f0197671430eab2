#include "dispatch/moduledispatch.h"

bool ModuleDispatch::parseRequest(const QString& strMessage, QJsonObject& obj)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(strMessage.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError)
        return false;
    obj = doc.object();
    return true;
}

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
