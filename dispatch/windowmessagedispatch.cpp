#include "dispatch/windowmessagedispatch.h"

void WindowMessageDispatch::dispatchRequest(const QString& strMessage, const QJsonObject& request)
{
    Q_UNUSED(strMessage)
    Q_UNUSED(request)
}

void WindowMessageDispatch::releaseWindows(const QString& strUUID)
{
    Q_UNUSED(strUUID)
}
