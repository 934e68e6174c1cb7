#include "platform/OwnerChange.h"

#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int ChangeOwnerKeepingMode(const char *szPath, uid_t nUid, gid_t nGid)
{
    const CDescriptor file(open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat before;
    if (!file.Valid() || fstat(file.Get(), &before) != 0)
        return -1;
    if (fchownat(file.Get(), "", nUid, nGid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    const mode_t setId = before.st_mode & (S_ISUID | S_ISGID);
    struct stat after;
    if (setId == 0 || !S_ISREG(before.st_mode) || geteuid() != 0 || fstat(file.Get(), &after) != 0 ||
        (after.st_mode & setId) == setId)
        return 0;
    // A descriptor opened for its path alone cannot take fchmod; its /proc name leads to the same file.
    char szSelf[64];
    snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", file.Get());
    return chmod(szSelf, before.st_mode & 07777);
}
