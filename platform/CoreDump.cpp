#include "platform/CoreDump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void NoCoreDump()
{
    // The limit alone does not hold where cores go to a program; the mark does.
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
