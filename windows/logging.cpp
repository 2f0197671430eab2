/*
 * Defines the category the header declares, under the name logging rules match.
 */
#include "windows/logging.h"

Q_LOGGING_CATEGORY(lcWindows, "localservice.windows")
