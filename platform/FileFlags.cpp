#include "platform/FileFlags.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace
{
// The flags of the open file, 0 where its file system keeps none; false with errno when they could
// not be read.
bool ReadFlags(int fd, int &nFlags)
{
    nFlags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0)
        return true;
    nFlags = 0;
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS;
}
} // namespace

bool DirectoryNamesChangeable(int dirFd)
{
    int nFlags = 0;
    return ReadFlags(dirFd, nFlags) && (nFlags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

bool CopyFileFlags(int fromFd, int toFd)
{
    int nFrom = 0, nTo = 0;
    if (!ReadFlags(fromFd, nFrom) || !ReadFlags(toFd, nTo))
        return false;
    if (nFrom == nTo)
        return true;
    if (ioctl(toFd, FS_IOC_SETFLAGS, &nFrom) != 0 || !ReadFlags(toFd, nTo))
        return false;
    // Some flags are the file system's own to give (or to refuse) and did not change.
    if (nTo != nFrom) {
        errno = EOPNOTSUPP;
        return false;
    }
    return true;
}
