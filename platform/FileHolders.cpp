#include "platform/FileHolders.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

HolderCheck OtherHolders(int fd)
{
    if (fcntl(fd, F_SETSIG, SIGURG) != 0)
        return HOLDERS_UNKNOWN;
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return errno == EAGAIN ? HOLDERS_FOUND : HOLDERS_UNKNOWN;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return HOLDERS_NONE;
}
