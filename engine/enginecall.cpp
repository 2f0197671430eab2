#include "engine/enginecall.h"

#include "vc_function_table.h"

#include <QJsonDocument>

bool parseJsonObject(const QByteArray& baJson, QJsonObject& obj)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(baJson, &err);
    if (err.error != QJsonParseError::NoError)
        return false;
    obj = doc.object();
    return true;
}

QJsonObject makeBaseAnswer(const QJsonObject& request)
{
    QJsonObject answer;
    const auto sequence = request.constFind(QStringLiteral("sequence"));
    if (sequence != request.constEnd())
        answer.insert(QStringLiteral("sequence"), *sequence);
    const auto uuid = request.constFind(QStringLiteral("uuid"));
    if (uuid != request.constEnd())
        answer.insert(QStringLiteral("uuid"), *uuid);
    answer.insert(QStringLiteral("errorCode"), 0);
    answer.insert(QStringLiteral("errorModule"), QString());
    return answer;
}

void mergeAnswer(QJsonObject& answer, const QJsonObject& engineAnswer)
{
    for (auto it = engineAnswer.begin(); it != engineAnswer.end(); ++it)
        answer.insert(it.key(), it.value());
}

QString answerText(const QJsonObject& answer)
{
    return QString::fromUtf8(QJsonDocument(answer).toJson());
}

QString callEngine(const vc::Function& function, QWidget* pRender, const QJsonObject& request)
{
    QJsonObject answer = makeBaseAnswer(request);
    const QJsonDocument doc(request);
    QJsonDocument* pResult = nullptr;
    switch (function.shape) {
    case vc::Shape::RenderRequest:
        pResult = function.renderRequest(pRender, &doc);
        break;
    case vc::Shape::Request:
        pResult = function.request(&doc);
        break;
    case vc::Shape::Render:
        pResult = function.render(pRender);
        break;
    case vc::Shape::NoArgument:
        pResult = function.noArgument();
        break;
    }
    if (pResult) {
        mergeAnswer(answer, pResult->object());
        VC_Release(pResult);
    }
    return answerText(answer);
}
