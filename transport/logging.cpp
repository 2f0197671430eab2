/*
 * Gives lcTransport, which the header declares, its one definition under the name
 * "localservice.transport".
 */
#include "transport/logging.h"

Q_LOGGING_CATEGORY(lcTransport, "localservice.transport")
