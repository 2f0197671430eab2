/*
 * Rebuilds a session value from a page's user, challenge, iteration count and random number, and
 * compares it with the value the page sent. checkSessionRequest reads these from a JSON request
 * and passes them to checkSessionID, which returns 0 on a match and -1 otherwise.
 */
#include "transport/sessioncheck.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMessageAuthenticationCode>
#include <QUrl>

#include <cstring>

int checkSessionID(const char* sessionID, const char* user, const char* challenge, int iterations, int random)
{
    if (!sessionID || !user || !challenge)
        return -1;

    // Numbers enter as decimal text: user "ab" with random 7 makes the message end in "ab7". The
    // key is user, iterations, challenge.
    QByteArray baMessage("GET/VELMO/Security/sessionLogin/capabilities");
    baMessage.append(user).append(QByteArray::number(random));
    QByteArray baKey(user);
    baKey.append(QByteArray::number(iterations)).append(challenge);
    // Oversized input would not fit the fixed buffers the value is defined over: refuse it.
    if (baMessage.size() > kSessionMessageMax || baKey.size() > kSessionKeyMax)
        return -1;

    // The key's SHA-256 digest, as lowercase hex, keys an HMAC-SHA256 over the message, whose hex
    // must equal sessionID, case included.
    const QByteArray baKeyHex = QCryptographicHash::hash(baKey, QCryptographicHash::Sha256).toHex();
    const QByteArray baValue =
        QMessageAuthenticationCode::hash(baMessage, baKeyHex, QCryptographicHash::Sha256).toHex();
    return std::strcmp(baValue.constData(), sessionID) == 0 ? 0 : -1;
}

QByteArray decodeSessionUser(const QByteArray& baEncoded)
{
    return QUrl::fromPercentEncoding(baEncoded).toLatin1();
}

int checkSessionRequest(const QJsonObject& request)
{
    const QByteArray baSession = request.value(QStringLiteral("sessionID")).toString().toLatin1();
    const QByteArray baUser = decodeSessionUser(request.value(QStringLiteral("user")).toString().toLatin1());
    const QByteArray baChallenge = request.value(QStringLiteral("challenge")).toString().toLatin1();
    const int iIterations = request.value(QStringLiteral("iterations")).toInt(0);
    bool bOk = false;
    // A missing or non-numeric random counts as 0, like a missing iterations.
    int iRandom = request.value(QStringLiteral("random")).toString().toInt(&bOk, 10);
    if (!bOk)
        iRandom = 0;
    // The texts enter the check as zero-terminated strings, so each ends at its first NUL.
    return checkSessionID(baSession.constData(), baUser.constData(), baChallenge.constData(), iIterations, iRandom);
}
