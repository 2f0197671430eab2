#pragma once

#include <QJsonObject>

class QWidget;
namespace vc {
struct Function;
}

// Calls an engine function in its own shape (render and/or request, or
// nothing), frees its document and returns the engine's members (empty when
// it gave none).
QJsonObject callEngine(const vc::Function& function, QWidget* pRender, const QJsonObject& request);

// Frees an engine document the caller does not read; null is allowed.
void releaseDocument(QJsonDocument* pDocument);
