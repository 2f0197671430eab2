// The device-session check of "detectport": the request's members as the
// page sends them, and the check itself on raw zero-terminated texts.
#include "transport/sessioncheck.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray baInput(reinterpret_cast<const char*>(data), int(size));

    // A request object: what a page sends.
    const QJsonDocument doc = QJsonDocument::fromJson(baInput);
    if (doc.isObject()) {
        const int iResult = checkSessionRequest(doc.object());
        if (iResult != 0 && iResult != -1)
            std::abort();
        return 0;
    }

    // Otherwise five fields separated by newlines: sessionID, user (percent-
    // encoded), challenge, iterations, random; each ends at its first NUL.
    const QList<QByteArray> fields = baInput.split('\n');
    if (fields.size() < 5)
        return 0;
    const QByteArray baUser = decodeSessionUser(fields.at(1));
    const int iResult = checkSessionID(fields.at(0).constData(), baUser.constData(), fields.at(2).constData(),
                                       fields.at(3).toInt(), fields.at(4).toInt());
    if (iResult != 0 && iResult != -1)
        std::abort();
    return 0;
}
