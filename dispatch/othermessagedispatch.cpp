/*
 * Serves the "other" module from a fixed table whose rows give a command, the engine function it
 * calls, and how its failure answer is built. A known command's request is wrapped in a JSON
 * document and passed to that function. A null result sends the row's failure answer. A document
 * result has its object copied before the document goes to releaseDocument, and that object
 * becomes the answer.
 */
#include "dispatch/othermessagedispatch.h"

#include "engine/enginecall.h"
#include "messages/messages.h"
#include "video_control.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <vector>

namespace {

struct OtherCommand {
    QLatin1String command;
    QJsonDocument* (*pfnEngine)(const QJsonDocument*);
    QLatin1String error;     // "errorModule" of the failure answer
    QLatin1String extraKey;  // extra member of the failure answer, if not empty
    // The value given to extraKey in the failure answer, for example userID -1 when the login
    // fails.
    QJsonValue extraValue;
};

const std::vector<OtherCommand>& commands()
{
    static const std::vector<OtherCommand> table = {
        {QLatin1String("loginUSBDefaultDevice"), VC_LoginUSBDefaultDevice,
         QLatin1String("VC_LoginUSBDefaultDevice error!"), QLatin1String("userID"), QJsonValue(-1)},
        {QLatin1String("logoutUSBDevice"), VC_LogoutUSBDevice,
         QLatin1String("VC_LogoutUSBDevice error!"), QLatin1String(), QJsonValue()},
        {QLatin1String("getUSBCardSerial"), VC_GetUSBCardSerial,
         QLatin1String("VC_GetUSBCardSerial error!"), QLatin1String("cardSer"), QJsonValue(QString())},
    };
    return table;
}

} // namespace

void COtherMessageDispatch::dispatchRequest(const QJsonObject& request, const Reply& reply)
{
    const QString strCommand = commandOf(request.value(QStringLiteral("cmd")).toString());
    const auto& table = commands();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const OtherCommand& row) { return strCommand == row.command; });
    // A command not in the table is not answered here.
    if (it == table.end())
        return;

    const QJsonDocument doc(request);
    QJsonDocument* pResult = it->pfnEngine(&doc);
    if (!pResult) {
        reply.send(messages::otherFailure(request, it->error, it->extraKey, it->extraValue));
        return;
    }
    const QJsonObject engineAnswer = pResult->object();
    releaseDocument(pResult);
    reply.send(messages::otherAnswer(engineAnswer));
}
