#include "platform/FileSpace.h"

#include <fcntl.h>

#include <cerrno>

SpaceReserve ReserveFileSpace(int fd, off_t nLength)
{
    if (nLength <= 0)
        return SPACE_RESERVED;
    for (;;) {
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, nLength) == 0)
            return SPACE_RESERVED;
        switch (errno) {
        case EINTR:
            continue;
        case EOPNOTSUPP:
        case ENOSYS:
        case ENODEV:
        case ESPIPE:
            return SPACE_NOT_KEPT;
        default:
            return SPACE_FAILED;
        }
    }
}
