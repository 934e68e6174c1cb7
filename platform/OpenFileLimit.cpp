/*
 * Raises the soft limit on open descriptors, asking for a higher hard limit when needed and
 * settling for the existing hard limit when refused.
 */
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

unsigned long RaiseOpenFileLimit(unsigned long nAtLeast)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An infinite or already sufficient soft limit is left untouched.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < nAtLeast) {
        rlimit wanted = limit;
        wanted.rlim_cur = nAtLeast;
        if (wanted.rlim_max != RLIM_INFINITY && wanted.rlim_max < nAtLeast)
            wanted.rlim_max = nAtLeast;
        // Without the right to lift the hard limit, as far as it goes.
        if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            wanted = limit;
            wanted.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &wanted);
        }
        // The limit is read again, so the value returned is the one in force after whichever
        // setrlimit call worked.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // An infinite limit is reported as the largest unsigned long.
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<unsigned long>(-1) : static_cast<unsigned long>(limit.rlim_cur);
}
