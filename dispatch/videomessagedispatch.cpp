#include "dispatch/videomessagedispatch.h"

void VideoMessageDispatch::dispatchRequest(const QString& strMessage, const QJsonObject& request)
{
    Q_UNUSED(strMessage)
    Q_UNUSED(request)
}
