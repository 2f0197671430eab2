#pragma once

#include "dispatch/moduledispatch.h"

// The "video" module: engine commands in the page's window and window-less engine jobs.
class VideoMessageDispatch : public ModuleDispatch
{
    Q_OBJECT
public:
    explicit VideoMessageDispatch(QObject* parent = nullptr);

    void dispatchRequest(const QString& strMessage, const QJsonObject& request) override;
};
