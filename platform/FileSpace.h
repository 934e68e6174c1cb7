// Room on the disk for what is about to be written into a file.
//
// Rules callers rely on:
//  - ReserveFileSpace takes room for the first nLength bytes of the file open as fd for writing, its
//    length and content unchanged (fallocate with FALLOC_FL_KEEP_SIZE): a write of that many bytes
//    from its start then finds the room. SPACE_RESERVED when done (and for a length of 0);
//    SPACE_NOT_KEPT when the file or its file system cannot reserve room (a pipe, a device, a file
//    of /proc); SPACE_FAILED with errno otherwise (ENOSPC, EDQUOT, EFBIG ...).
#pragma once

#include <sys/types.h>

enum SpaceReserve { SPACE_RESERVED, SPACE_NOT_KEPT, SPACE_FAILED };

SpaceReserve ReserveFileSpace(int fd, off_t nLength);
