#pragma once

#include "dispatch/moduledispatch.h"

// The "window" module: plug-in window commands of a page.
class WindowMessageDispatch : public ModuleDispatch
{
    Q_OBJECT
public:
    explicit WindowMessageDispatch(QObject* parent = nullptr);

    void dispatchRequest(const QString& strMessage, const QJsonObject& request) override;

    // Destroys the plug-in window of a page that has gone.
    void releaseWindows(const QString& strUUID);
};
