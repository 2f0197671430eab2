#pragma once

#include "dispatch/moduledispatch.h"

// The "window" module: plug-in window commands of a page.
class WindowMessageDispatch : public ModuleDispatch
{
public:
    void dispatchRequest(const QJsonObject& request, const Reply& reply) override;
};
