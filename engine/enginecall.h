#pragma once

#include <QJsonObject>
#include <QString>

class QWidget;
namespace vc {
struct Function;
}

// Parses a UTF-8 JSON text; false on a parse error. An array reads as an empty object.
bool parseJsonObject(const QByteArray& baJson, QJsonObject& obj);

// The answer every engine-backed video command starts from: the request's
// "sequence" and "uuid" as sent (only when present), "errorCode" 0, "errorModule" "".
QJsonObject makeBaseAnswer(const QJsonObject& request);
// Members of the engine's answer replace or extend the skeleton's.
void mergeAnswer(QJsonObject& answer, const QJsonObject& engineAnswer);
// Indented text of an answer object.
QString answerText(const QJsonObject& answer);

// Calls an engine function in its own shape (render and/or request, or
// nothing), frees its document and returns the merged answer text.
QString callEngine(const vc::Function& function, QWidget* pRender, const QJsonObject& request);
