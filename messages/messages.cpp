/*
 * Builds every JSON text the service sends to pages and screens the JSON texts pages send. An
 * incoming text can be judged cheaply by echoedMembersMayFit before parsing. It is then parsed by
 * parseObject, which runs hasRepeatedKey first so Qt never parses a text that repeats a key, and
 * the parsed object is judged again by echoedMembersFit. Outgoing answers are built as QJsonObject
 * values and written compact (handshake, window answers) or indented (all others). Engine events
 * go through the kRoutes table: routeOf picks the row for a type, and engineEvent fills a common
 * skeleton from that row and the engine's document.
 */
#include "messages/messages.h"

#include "video_control.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <vector>

namespace messages {

namespace {

// Qt 5.15's parser loses the earlier value when a key repeats in an object and
// that value is an object or array: memory as large as the text it came from,
// never freed. A page could grow the service that way without bound, so a text
// with a repeated key is refused before Qt sees it; pages never send one
// (JSON.stringify cannot). Text this scan cannot follow is invalid, and Qt
// refuses it on its own.
bool hasRepeatedKey(const QByteArray& baText)
{
    // A stack with one entry per open container. The keys stack below has an entry only for
    // objects, so its top always belongs to the innermost open object.
    std::vector<char> open;             // '{' or '[' of every open container
    std::vector<QSet<QString>> keys;    // keys seen in every open object
    // True right after '{', or after ',' inside an object, so the next string is a key. Every
    // other string is a value. In {"a":"b"}, "a" is a key and "b" is a value, because reading "a"
    // clears the flag.
    bool bKeyNext = false;
    const char* const pEnd = baText.constEnd();
    for (const char* p = baText.constBegin(); p < pEnd; ++p) {
        switch (*p) {
        case '{':
            open.push_back('{');
            keys.emplace_back();
            bKeyNext = true;
            break;
        case '[':
            open.push_back('[');
            bKeyNext = false;
            break;
        case '}':
        case ']':
            // A closer with nothing open is not valid JSON. The scan gives up and leaves the
            // refusal to Qt.
            if (open.empty())
                return false;
            if (open.back() == '{')
                keys.pop_back();
            open.pop_back();
            bKeyNext = false;
            break;
        case ',':
            // A comma inside an array, or outside any container, means the next string is a value.
            bKeyNext = !open.empty() && open.back() == '{';
            break;
        case '"': {
            const char* const pStart = p;
            // A backslash skips the byte after it, so an escaped quote does not end the string.
            for (++p; p < pEnd && *p != '"'; ++p) {
                if (*p == '\\')
                    ++p;
            }
            // The string never closes, so the text is invalid and Qt will refuse it.
            if (p >= pEnd)
                return false;
            if (!bKeyNext)
                break;
            bKeyNext = false;
            // The token keeps both quotes, so it can be parsed as a JSON string inside brackets.
            const QByteArray baToken(pStart, int(p + 1 - pStart));
            // Escapes are decoded as Qt decodes them: "a" and "\u0061" are one key.
            const QString strKey = baToken.contains('\\')
                ? QJsonDocument::fromJson('[' + baToken + ']').array().at(0).toString()
                : QString::fromUtf8(baToken.constData() + 1, baToken.size() - 2);
            // This guard keeps back() away from an empty stack. A key is only expected while an
            // object is open.
            if (keys.empty())
                return false;
            // Each object level has its own set. {"a":{"a":1}} passes because the inner "a" goes
            // into the inner object's set, while {"a":1,"a":2} returns true.
            if (keys.back().contains(strKey))
                return true;
            keys.back().insert(strKey);
            break;
        }
        default:
            break;
        }
    }
    // Reaching the end means no repeat was found, even if containers are left open. Qt refuses
    // those texts itself.
    return false;
}

// One line with no spaces. handshake and windowAnswer use this form.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The multi-line form used for video, delete, point-list, "other" and event texts.
QByteArray indented(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// A missing or non-string member reads as an empty string, so a numeric "sequence" comes back as
// "".
QString textOf(const QJsonObject& request, QLatin1String key)
{
    return request.value(key).toString();
}

// How each engine event type becomes a page event.
struct EventRoute {
    // The engine's event type, matched by routeOf.
    int type;
    // The page-facing "cmd" value.
    const char* szCmd;
    // When set, the event gets the page's uuid before the engine's members are added.
    bool bWithUuid;
    const char* szNestUnder;  // the engine object goes under this member; null: merged
    bool bEnded;              // adds "type": "ended"
};

// routeOf returns the first matching row, and each type appears once here. The two drawing types
// share one "cmd".
const EventRoute kRoutes[] = {
    {VC_EVENT_WINDOW_SELECTED, "window.onGetSelectWndInfo", true, nullptr, false},
    {VC_EVENT_DRAW_FINISHED, "video.onDrawCallback", true, "shapeInfo", true},
    {VC_EVENT_STREAM, "window.onPluginEventHandler", true, nullptr, false},
    {VC_EVENT_FISHEYE_PTZ, "window.onFisheyePTZInfo", true, nullptr, false},
    {VC_EVENT_MOUSE, "window.onMouseEvent", true, "mouseInfo", false},
    {VC_EVENT_DRAWING, "video.onDrawEvent", true, nullptr, false},
    {VC_EVENT_DRAWING_EXTRA, "video.onDrawEvent", true, nullptr, false},
    {VC_EVENT_VOICE_INFO, "video.onGetVoiceInfo", false, nullptr, false},
    {VC_EVENT_AUDIO_INFO, "window.onPluginEventHandler", false, nullptr, false},
    {VC_EVENT_UPLOAD_ALARM_INFO, "window.onUploadAlarmInfo", false, nullptr, false},
};

// A linear search through the short table. Null means the type produces no page event.
const EventRoute* routeOf(int type)
{
    for (const EventRoute& route : kRoutes) {
        if (route.type == type)
            return &route;
    }
    return nullptr;
}

// Every event starts with these three members. Engine members merged later replace any of them
// that the engine also sends.
QJsonObject eventSkeleton(const char* szCmd)
{
    return QJsonObject{{QStringLiteral("cmd"), QLatin1String(szCmd)},
                       {QStringLiteral("errorCode"), 0},
                       {QStringLiteral("errorModule"), QString()}};
}

} // namespace

// The repeated-key scan must come first so that Qt never parses such a text.
bool parseObject(const QByteArray& baText, QJsonObject& object)
{
    if (hasRepeatedKey(baText))
        return false;
    // Success is judged by err rather than by a null document.
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(baText, &err);
    if (err.error != QJsonParseError::NoError)
        return false;
    // A non-object document yields an empty object here, and the result still counts as a success.
    object = doc.object();
    return true;
}

// Absent members, numbers, true, false and null pass. A string passes only if its QString size is
// at most kMaxEchoedChars, so a 300-character "uuid" fails.
bool echoedMembersFit(const QJsonObject& request)
{
    for (const QLatin1String key : {QLatin1String("cmd"), QLatin1String("sequence"), QLatin1String("uuid")}) {
        const QJsonValue value = request.value(key);
        if (value.isObject() || value.isArray() || (value.isString() && value.toString().size() > kMaxEchoedChars))
            return false;
    }
    return true;
}

// Walks only the members of the top-level object, one at a time. Anything it does not expect ends
// the walk with true, which leaves the decision to the parsed check.
bool echoedMembersMayFit(const QByteArray& baText)
{
    const char* p = baText.constBegin();
    const char* const pEnd = baText.constEnd();
    const auto skipSpace = [&] {
        while (p < pEnd && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    };
    // p at an opening quote: past the closing one; false when it does not close.
    const auto skipString = [&] {
        for (++p; p < pEnd && *p != '"'; ++p) {
            if (*p == '\\')
                ++p;
        }
        if (p >= pEnd)
            return false;
        ++p;
        return true;
    };
    skipSpace();
    // A text that does not start with an object cannot be judged here.
    if (p >= pEnd || *p != '{')
        return true;
    ++p;
    while (true) {
        skipSpace();
        if (p >= pEnd || *p != '"')
            return true;
        const char* const pKey = p;
        if (!skipString())
            return true;
        // The key is compared as written, quotes included, so only the plain spellings of the
        // three names are recognised.
        const QByteArray baKey(pKey, int(p - pKey));
        const bool bEchoed = baKey == "\"cmd\"" || baKey == "\"sequence\"" || baKey == "\"uuid\"";
        skipSpace();
        if (p >= pEnd || *p != ':')
            return true;
        ++p;
        skipSpace();
        if (p >= pEnd)
            return true;
        if (*p == '"') {
            const char* const pValue = p;
            if (!skipString())
                return true;
            // A character takes at most six bytes written (\uXXXX).
            if (bEchoed && p - pValue - 2 > 6 * kMaxEchoedChars)
                return false;
        } else if (*p == '{' || *p == '[') {
            // An echoed member must not be an object or array, so the walk answers at once without
            // scanning the value.
            if (bEchoed)
                return false;
            // Starting on the opener, the first pass raises the depth to 1. The loop ends right
            // after the matching closer. Strings are skipped whole, so brackets inside them are
            // not counted.
            int iDepth = 0;
            do {
                if (*p == '"') {
                    if (!skipString())
                        return true;
                    continue;
                }
                if (*p == '{' || *p == '[')
                    ++iDepth;
                else if (*p == '}' || *p == ']')
                    --iDepth;
                ++p;
            } while (p < pEnd && iDepth > 0);
        } else {
            // A number, true, false or null runs up to the next ',' or '}'.
            while (p < pEnd && *p != ',' && *p != '}')
                ++p;
        }
        skipSpace();
        // A '}' or the end of the text stops the walk. Each member has already been judged by
        // then.
        if (p >= pEnd || *p != ',')
            return true;
        ++p;
    }
}

// Compact like window answers. Here "errorModule" is the number 0, not text.
QByteArray handshake(const QString& strUUID, bool bAccepted)
{
    return compact(QJsonObject{{QStringLiteral("errorModule"), 0},
                               {QStringLiteral("errorCode"), bAccepted ? 0 : -1},
                               {QStringLiteral("uuid"), strUUID},
                               // The protocol's version, not the service's.
                               {QStringLiteral("version"), QStringLiteral("1.0")}});
}

// The fixed members are inserted after the extra ones, so they replace any same-named member in
// extra.
QByteArray windowAnswer(const QJsonObject& request, int iErrorModule, int iErrorCode, const QJsonObject& extra)
{
    QJsonObject answer = extra;
    answer.insert(QStringLiteral("sequence"), textOf(request, QLatin1String("sequence")));
    answer.insert(QStringLiteral("uuid"), textOf(request, QLatin1String("uuid")));
    answer.insert(QStringLiteral("errorModule"), iErrorModule);
    answer.insert(QStringLiteral("errorCode"), iErrorCode);
    return compact(answer);
}

// "sequence" and "uuid" are copied as sent, so a number stays a number, unlike windowAnswer. The
// engine's members come last and override errorCode and errorModule.
QByteArray videoAnswer(const QJsonObject& request, const QJsonObject& engineAnswer)
{
    QJsonObject answer;
    for (const QLatin1String key : {QLatin1String("sequence"), QLatin1String("uuid")}) {
        const auto it = request.constFind(key);
        if (it != request.constEnd())
            answer.insert(key, *it);
    }
    answer.insert(QStringLiteral("errorCode"), 0);
    answer.insert(QStringLiteral("errorModule"), QString());
    for (auto it = engineAnswer.begin(); it != engineAnswer.end(); ++it)
        answer.insert(it.key(), it.value());
    return indented(answer);
}

// The engine-answer slot carries errorCode 3, which replaces the 0 set by videoAnswer, plus a
// message naming the member.
QByteArray videoBadPathAnswer(const QJsonObject& request, const QString& strMember)
{
    return videoAnswer(request, QJsonObject{{QStringLiteral("errorCode"), 3},
                                            {QStringLiteral("errorModule"),
                                             QStringLiteral("\"%1\" must name a file without NUL characters, in the "
                                                            "file system's encoding")
                                                 .arg(strMember)}});
}

// Indented. "errorCode" is 1 when nothing was deleted.
QByteArray deleteAnswer(const QJsonObject& request, bool bDeleted)
{
    return indented(QJsonObject{{QStringLiteral("errorCode"), bDeleted ? 0 : 1},
                                {QStringLiteral("errorModule"), QString()},
                                {QStringLiteral("sequence"), textOf(request, QLatin1String("sequence"))},
                                {QStringLiteral("uuid"), textOf(request, QLatin1String("uuid"))}});
}

QByteArray pointListAnswer(const QJsonObject& request, const std::optional<QJsonArray>& points)
{
    QJsonObject answer{{QStringLiteral("uuid"), textOf(request, QLatin1String("uuid"))},
                       {QStringLiteral("sequence"), textOf(request, QLatin1String("sequence"))},
                       {QStringLiteral("errorModule"), 0},
                       {QStringLiteral("errorCode"), points ? 0 : -1}};
    // Without points the answer has no "points" member at all, not an empty array.
    if (points)
        answer.insert(QStringLiteral("points"), *points);
    return indented(answer);
}

// The engine's members are passed through unchanged and written indented.
QByteArray otherAnswer(const QJsonObject& engineAnswer)
{
    return indented(engineAnswer);
}

// Always "errorCode" -1. An empty extraKey adds no extra member.
QByteArray otherFailure(const QJsonObject& request, QLatin1String errorModule, QLatin1String extraKey,
                        const QJsonValue& extraValue)
{
    QJsonObject answer{{QStringLiteral("errorCode"), -1},
                       {QStringLiteral("errorModule"), errorModule},
                       {QStringLiteral("sequence"), textOf(request, QLatin1String("sequence"))},
                       {QStringLiteral("uuid"), textOf(request, QLatin1String("uuid"))}};
    if (extraKey.size())
        answer.insert(extraKey, extraValue);
    return indented(answer);
}

// Matches exactly the types listed in kRoutes.
bool isPageEventType(int type)
{
    return routeOf(type) != nullptr;
}

// For example, VC_EVENT_DRAW_FINISHED with page "p1" and engine document {"id":1} gives cmd
// "video.onDrawCallback", errorCode 0, errorModule "", uuid "p1", type "ended" and shapeInfo
// {"id":1}, sent to "p1". In merged routes, an engine "uuid" overwrites the page's, so the event
// is sent to that page instead.
std::optional<PageEvent> engineEvent(int type, const QString& strPage, const QJsonObject& engineDocument)
{
    const EventRoute* pRoute = routeOf(type);
    if (!pRoute)
        return std::nullopt;
    QJsonObject event = eventSkeleton(pRoute->szCmd);
    if (pRoute->bWithUuid)
        event.insert(QStringLiteral("uuid"), strPage);
    if (pRoute->bEnded)
        event.insert(QStringLiteral("type"), QStringLiteral("ended"));
    if (pRoute->szNestUnder) {
        event.insert(QLatin1String(pRoute->szNestUnder), engineDocument);
    } else {
        // Merged members are inserted last, so they replace skeleton members with the same name.
        for (auto it = engineDocument.begin(); it != engineDocument.end(); ++it)
            event.insert(it.key(), it.value());
    }
    // A non-string engine "uuid" stays in the text, but the event is sent to strPage.
    const QJsonValue uuid = event.value(QStringLiteral("uuid"));
    return PageEvent{uuid.isString() ? uuid.toString() : strPage, indented(event)};
}

// Always carries the page's uuid and is sent to that page.
PageEvent fullScreenLeft(const QString& strPage)
{
    QJsonObject event = eventSkeleton("window.onFullScreenChange");
    event.insert(QStringLiteral("uuid"), strPage);
    event.insert(QStringLiteral("full"), false);
    return PageEvent{strPage, indented(event)};
}

} // namespace messages
