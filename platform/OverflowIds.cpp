/*
 * Decides whether a user or group id is the kernel's overflow id. Outside the first user
 * namespace, the ids are read from /proc/sys/kernel, with 65534 used when they cannot be read.
 */
#include "platform/OverflowIds.h"

#include "platform/Descriptor.h"
#include "platform/UserNamespace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace
{
constexpr unsigned long USUAL_OVERFLOW_ID = 65534;

unsigned long OverflowId(const char *szSetting)
{
    const CDescriptor file(open(szSetting, O_RDONLY | O_CLOEXEC));
    char szText[32] = {};
    if (!file.Valid() || read(file.Get(), szText, sizeof szText - 1) <= 0)
        return USUAL_OVERFLOW_ID;
    char *pEnd = nullptr;
    const unsigned long nId = strtoul(szText, &pEnd, 10);
    // Text with no leading digits leaves pEnd at the start, so the usual 65534 is returned.
    return pEnd != szText ? nId : USUAL_OVERFLOW_ID;
}
} // namespace

bool ShownAsOverflow(uid_t nUid, gid_t nGid)
{
    if (InFirstUserNamespace())
        return false;
    // Either id alone is enough; the group setting is read only when the user id does not match.
    return nUid == OverflowId("/proc/sys/kernel/overflowuid") || nGid == OverflowId("/proc/sys/kernel/overflowgid");
}
