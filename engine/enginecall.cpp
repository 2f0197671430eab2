/*
 * Joins the typed engine function table to JSON objects: the request is wrapped in a document, the
 * pointer chosen by the shape is called, and the answer's members are copied out before its
 * document is freed.
 */
#include "engine/enginecall.h"

#include "vc_function_table.h"

#include <QJsonDocument>

QJsonObject callEngine(const vc::Function& function, QWidget* pRender, const QJsonObject& request)
{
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
    // A null answer, or a non-object document, gives an empty object.
    const QJsonObject engineAnswer = pResult ? pResult->object() : QJsonObject();
    releaseDocument(pResult);
    return engineAnswer;
}

void releaseDocument(QJsonDocument* pDocument)
{
    if (pDocument)
        VC_Release(pDocument);
}
