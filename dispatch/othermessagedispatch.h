#pragma once

#include "dispatch/moduledispatch.h"

// The "other" module: USB device commands relayed to window-less engine functions.
class COtherMessageDispatch : public ModuleDispatch
{
    Q_OBJECT
public:
    using ModuleDispatch::ModuleDispatch;

    void dispatchRequest(const QString& strMessage, const QJsonObject& request) override;
};
