#pragma once

#include <QLoggingCategory>

// The engine's debug output: QT_LOGGING_RULES="localservice.engine.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcEngine)
