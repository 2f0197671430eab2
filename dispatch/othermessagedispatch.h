#pragma once

#include "dispatch/moduledispatch.h"

// The "other" module: USB device commands relayed to window-less engine functions.
class COtherMessageDispatch : public ModuleDispatch
{
public:
    void dispatchRequest(const QJsonObject& request, const Reply& reply) override;
};
