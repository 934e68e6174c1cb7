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

// Whether another process holds a lock on the file that excludes a write lock, and which one
// (pidHolder 0 when it cannot be seen from here). False with errno when the file cannot be asked.
bool Holder(int fd, bool &bHeld, pid_t &pidHolder)
{
    struct flock holder = WholeFile(F_WRLCK);
    if (fcntl(fd, F_GETLK, &holder) != 0)
        return false;
    bHeld = holder.l_type != F_UNLCK;
    pidHolder = bHeld ? holder.l_pid : 0;
    return true;
}

}  // namespace

RunLock LockRun(const std::string &strPath, pid_t &pidHolder)
{
    pidHolder = 0;
    const int fdLock = open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fdLock < 0) {
        // Another run may still hold the file this one cannot write.
        const int nErrno = errno;
        const int fdLook = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool bHeld = false;
        const bool bAsked = fdLook >= 0 && Holder(fdLook, bHeld, pidHolder);
        if (fdLook >= 0)
            close(fdLook);
        if (bAsked && bHeld)
            return RunLock::BUSY;
        errno = nErrno;
        return RunLock::FAILED;
    }
    // A holder that ends between the try and the question is asked about again.
    RunLock result = RunLock::FAILED;
    int nErrno = EAGAIN;
    for (int nTry = 0; nTry < 10; nTry++) {
        struct flock lock = WholeFile(F_WRLCK);
        if (fcntl(fdLock, F_SETLK, &lock) == 0) {
            // The descriptor stays open for the rest of the process: closing any descriptor of
            // the file would let the lock go.
            return RunLock::LOCKED;
        }
        nErrno = errno;
        bool bHeld = false;
        if ((nErrno != EAGAIN && nErrno != EACCES) || !Holder(fdLock, bHeld, pidHolder)) {
            nErrno = errno;
            break;
        }
        if (bHeld) {
            result = RunLock::BUSY;
            break;
        }
        nErrno = EAGAIN;
    }
    close(fdLock);
    errno = nErrno;
    return result;
}
