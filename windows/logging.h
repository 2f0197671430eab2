#pragma once

#include <QLoggingCategory>

// Debug output of the plug-in windows, the desktop layer and engine events; silence or enable it
// with QT_LOGGING_RULES="localservice.windows.debug=false".
Q_DECLARE_LOGGING_CATEGORY(lcWindows)
