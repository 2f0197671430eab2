// Calls into the engine's C interface for its tests: every document the
// engine returns is released, and an answer is read as an object.
#pragma once

#include "video_control.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

struct Released {
    void operator()(QJsonDocument* d) const { VC_Release(d); }
};
using Answer = std::unique_ptr<QJsonDocument, Released>;

// The engine's answer; {"errorCode": "no answer"} when it gave none.
inline QJsonObject answerOf(QJsonDocument* document)
{
    Answer answer(document);
    return answer && answer->isObject() ? answer->object() : QJsonObject{{"errorCode", "no answer"}};
}

inline QJsonObject call(QJsonDocument* (*fn)(QWidget*, const QJsonDocument*), QWidget* render, const QJsonObject& request)
{
    const QJsonDocument document(request);
    return answerOf(fn(render, &document));
}
