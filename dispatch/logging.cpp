/*
 * Defines the dispatch logging category, named localservice.dispatch.
 */
#include "dispatch/logging.h"

Q_LOGGING_CATEGORY(lcDispatch, "localservice.dispatch")
