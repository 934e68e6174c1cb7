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

namespace
{
// The settings of CopyFileSettings that differ between two files, the flags masked as it says.
constexpr unsigned OWN_FLAGS = FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_SYNC | FS_XFLAG_NOATIME |
                               FS_XFLAG_NODUMP | FS_XFLAG_PREALLOC | FS_XFLAG_HASATTR;

bool SameSettings(const fsxattr &a, const fsxattr &b)
{
    return a.fsx_projid == b.fsx_projid && a.fsx_extsize == b.fsx_extsize && a.fsx_cowextsize == b.fsx_cowextsize &&
           (a.fsx_xflags & ~OWN_FLAGS) == (b.fsx_xflags & ~OWN_FLAGS);
}

bool NoSettingsKept(int nErrno)
{
    return nErrno == ENOTTY || nErrno == EOPNOTSUPP || nErrno == ENOSYS || nErrno == EINVAL;
}
} // namespace

bool CopyFileSettings(int fromFd, int toFd)
{
    fsxattr from{}, to{};
    if (ioctl(fromFd, FS_IOC_FSGETXATTR, &from) != 0)
        return NoSettingsKept(errno);
    if (ioctl(toFd, FS_IOC_FSGETXATTR, &to) != 0)
        return false;
    if (SameSettings(from, to))
        return true;
    fsxattr wanted = to;
    wanted.fsx_projid = from.fsx_projid;
    wanted.fsx_extsize = from.fsx_extsize;
    wanted.fsx_cowextsize = from.fsx_cowextsize;
    wanted.fsx_xflags = (to.fsx_xflags & OWN_FLAGS) | (from.fsx_xflags & ~OWN_FLAGS);
    if (ioctl(toFd, FS_IOC_FSSETXATTR, &wanted) != 0 || ioctl(toFd, FS_IOC_FSGETXATTR, &to) != 0)
        return false;
    if (!SameSettings(from, to)) {
        errno = EOPNOTSUPP;
        return false;
    }
    return true;
}
