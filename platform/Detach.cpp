#include "platform/Detach.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Descriptor.h"

DetachRole DetachFromTerminal()
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == -1)
        return DETACH_FAILED;
    if (pid > 0) {
        // The first child only starts the session and hands over at once.
        int nStatus;
        while (waitpid(pid, &nStatus, 0) == -1 && errno == EINTR) {
        }
        return DETACH_PARENT;
    }

    // A new session drops the controlling terminal; the second fork leaves the session leader
    // behind. Should that fork fail, the session leader goes on as the daemon: still detached.
    setsid();
    const pid_t pidDaemon = fork();
    if (pidDaemon > 0)
        _exit(0);
    return DETACH_DAEMON;
}

namespace {

// Points the standard descriptors at /dev/null: every one, or only those that are closed.
int NullStreams(bool bOnlyClosed)
{
    CDescriptor fdNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fdNull.Valid())
        return 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fdNull.Get() == fd) {
            // /dev/null itself took a free standard number: keep it there, inheritable.
            fcntl(fd, F_SETFD, 0);
            continue;
        }
        if (bOnlyClosed && fcntl(fd, F_GETFD) != -1)
            continue;
        if (dup2(fdNull.Get(), fd) == -1)
            return 0;
    }
    if (fdNull.Get() <= STDERR_FILENO)
        fdNull.Release();
    return 1;
}

}  // namespace

int NullStandardStreams()
{
    return NullStreams(false);
}

int NullClosedStandardStreams()
{
    return NullStreams(true);
}
