#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>

#include <optional>

// Every text the service sends to a page is built here: the handshake
// answers, the answers of the three modules, and the page events. Each keeps
// the shape pages rely on (which members, text or number, compact or
// indented), so changing a shape means changing this file only. Texts are
// UTF-8, as they go on the wire.
namespace messages {

// Parses a UTF-8 JSON text; false when it does not parse or an object in it
// repeats a key. An array reads as an empty object.
bool parseObject(const QByteArray& baText, QJsonObject& object);

// Members a page sends that come back in answers or key the service's
// tables ("cmd", "sequence", "uuid") are at most this many characters of
// text (or a number, true, false or null); a request with a longer one, or
// with an object or array there, is refused unanswered.
constexpr int kMaxEchoedChars = 256;
bool echoedMembersFit(const QJsonObject& request);
// The same judged from the text alone, before it is parsed, so that a large
// request that cannot fit costs no parse: false only when one of those
// members, written at the top level under its plain name, is surely too
// long or is an object or array. Whatever this cannot tell passes, and the
// parsed request is judged again.
bool echoedMembersMayFit(const QByteArray& baText);

// Handshake answer ("system.webconnect", "detectport"): the connection id as
// "uuid", "errorCode" 0 when accepted and -1 when refused.
QByteArray handshake(const QString& strUUID, bool bAccepted);

// Window commands: compact; "sequence" and "uuid" read as text from the
// request, numeric "errorModule" and "errorCode", and any extra members.
QByteArray windowAnswer(const QJsonObject& request, int iErrorModule = 0, int iErrorCode = 0,
                        const QJsonObject& extra = QJsonObject());

// Video commands: the request's "sequence" and "uuid" as sent (only when
// present), "errorCode" 0 and "errorModule" "", then the engine's members,
// which replace or extend those. Indented.
QByteArray videoAnswer(const QJsonObject& request, const QJsonObject& engineAnswer = QJsonObject());

// A video command refused because its member strMember names no file
// faithfully (a NUL in it, or a text the file system would change):
// "errorCode" 3, as the engine answers a bad request, and why.
QByteArray videoBadPathAnswer(const QJsonObject& request, const QString& strMember);

// "video.deleteDownloadFile": "errorCode" 0 or 1, "errorModule" "", "sequence"
// and "uuid" as text.
QByteArray deleteAnswer(const QJsonObject& request, bool bDeleted);

// "video.getSlfPointList": "errorCode" 0 with the points, or -1 without them
// (the library failed or did not return in time). Indented.
QByteArray pointListAnswer(const QJsonObject& request, const std::optional<QJsonArray>& points);

// "other" module: the engine's own answer unchanged, or, when the engine gave
// none, the failure answer with the row's "errorModule" and its extra member.
QByteArray otherAnswer(const QJsonObject& engineAnswer);
QByteArray otherFailure(const QJsonObject& request, QLatin1String errorModule, QLatin1String extraKey,
                        const QJsonValue& extraValue);

// A page event and the page it goes to.
struct PageEvent {
    QString strUUID;  // empty: the event names no page
    QByteArray text;
};

// Whether the engine's event type becomes a page event.
bool isPageEventType(int type);
// The page event for one engine event of a window whose page is strPage.
// Types marked with a uuid get the page's; the others carry one only when the
// engine's document has it. The event goes to the uuid it carries, else to strPage.
std::optional<PageEvent> engineEvent(int type, const QString& strPage, const QJsonObject& engineDocument);
// "window.onFullScreenChange" with "full": false.
PageEvent fullScreenLeft(const QString& strPage);

} // namespace messages
