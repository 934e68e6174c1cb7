/*
 * Checks with fstat that fd is a pipe or character device, then opens it anew as a non-blocking
 * read-only descriptor; any other kind fails with EINVAL.
 */
#include "platform/NonBlockingReopen.h"

#include "platform/DescriptorName.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

CDescriptor ReopenNonBlocking(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return CDescriptor();
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
        errno = EINVAL;
        return CDescriptor();
    }
    return CDescriptor(ReopenDescriptor(fd, O_RDONLY | O_NONBLOCK | O_NOCTTY));
}
