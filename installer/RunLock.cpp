#include "installer/RunLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct flock WholeFile(short nType)
{
    struct flock lock = {};
    lock.l_type = nType;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

RunLock LockRun(pid_t &pidHolder)
{
    pidHolder = 0;
    // Kept open for the rest of the process: closing any descriptor of the file would let the
    // lock go.
    static const int fdLock = open(kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fdLock < 0)
        return RunLock::FAILED;
    // A holder that ends between the try and the question is asked about again.
    for (int nTry = 0; nTry < 10; nTry++) {
        struct flock lock = WholeFile(F_WRLCK);
        if (fcntl(fdLock, F_SETLK, &lock) == 0)
            return RunLock::LOCKED;
        if (errno != EAGAIN && errno != EACCES)
            return RunLock::FAILED;
        struct flock holder = WholeFile(F_WRLCK);
        if (fcntl(fdLock, F_GETLK, &holder) != 0)
            return RunLock::FAILED;
        if (holder.l_type != F_UNLCK) {
            pidHolder = holder.l_pid;
            return RunLock::BUSY;
        }
    }
    errno = EAGAIN;
    return RunLock::FAILED;
}
