#pragma once

#include <QLoggingCategory>

// Debug output of the process start, privileges, configuration; silence or enable it
// with QT_LOGGING_RULES="localservice.app.debug=false".
Q_DECLARE_LOGGING_CATEGORY(lcApp)

// How lines are written, before the first one: their pattern, and on Windows
// the error output when the starter took it (otherwise the debugger's).
void setUpLogging();
