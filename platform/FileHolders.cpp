/*
 * Takes, tests and gives back a kernel write lease on fd through fcntl.
 */
#include "platform/FileHolders.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

HolderCheck HoldAlone(int fd)
{
    if (fcntl(fd, F_SETSIG, SIGURG) != 0)
        return HOLDERS_UNKNOWN;
    // EAGAIN means the file is open elsewhere; any other error leaves its holders untold.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return errno == EAGAIN ? HOLDERS_FOUND : HOLDERS_UNKNOWN;
    return HOLDERS_NONE;
}

bool StillAlone(int fd)
{
    return fcntl(fd, F_GETLEASE) == F_WRLCK;
}

void LetOthersIn(int fd)
{
    fcntl(fd, F_SETLEASE, F_UNLCK);
}
