/*
 * On builds other than Windows, lifts the soft open-descriptor limit to the hard one. It leaves
 * the limit alone when it cannot be read or is already at the maximum.
 */
#include "app/limits.h"
#include "app/logging.h"

#include <QtGlobal>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif

void raiseDescriptorLimit()
{
#ifndef Q_OS_WIN
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t previous = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        qCDebug(lcApp) << "cannot raise the descriptor limit above" << previous;
#endif
}
