#include "platform/NonBlockingReopen.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

CDescriptor ReopenNonBlocking(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return CDescriptor();
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
        errno = EINVAL;
        return CDescriptor();
    }
    char szSelf[64];
    std::snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", fd);
    return CDescriptor(open(szSelf, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}
