#pragma once

#include "dispatch/reply.h"

#include <QJsonObject>
#include <QString>

// Common ground of the three module dispatchers.
class ModuleDispatch
{
public:
    virtual ~ModuleDispatch() = default;

    // Module and command of a "cmd" text: sections 0 and 1 at '.'.
    static QString moduleOf(const QString& strCmd) { return strCmd.section(QLatin1Char('.'), 0, 0); }
    static QString commandOf(const QString& strCmd) { return strCmd.section(QLatin1Char('.'), 1, 1); }

    // A parsed request of this module. The answer, if the command has one,
    // goes to reply; a command not in the module's table goes unanswered.
    virtual void dispatchRequest(const QJsonObject& request, const Reply& reply) = 0;
};
