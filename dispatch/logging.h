#pragma once

#include <QLoggingCategory>

// Debug output of the routing and the module commands; silence or enable it
// with QT_LOGGING_RULES="localservice.dispatch.debug=false".
Q_DECLARE_LOGGING_CATEGORY(lcDispatch)
