#pragma once

#include <QLoggingCategory>

// Debug output of the listener, connections and their channels; silence or enable it
// with QT_LOGGING_RULES="localservice.transport.debug=false".
Q_DECLARE_LOGGING_CATEGORY(lcTransport)
