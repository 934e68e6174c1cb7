#include "platform/FileSpace.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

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

namespace
{
// File systems that write every changed block to a new place.
bool CopyOnWrite(long nType)
{
    constexpr long BCACHEFS_MAGIC = 0xca451a4e;
    constexpr long ZFS_MAGIC = 0x2fc12fc1;
    return nType == long(BTRFS_SUPER_MAGIC) || nType == BCACHEFS_MAGIC || nType == ZFS_MAGIC;
}

// Whether any of the first nLength bytes of the file lie in blocks it shares with another file.
bool SharesBlocks(int fd, off_t nLength)
{
    constexpr unsigned BATCH = 64;
    std::vector<char> buffer(sizeof(fiemap) + BATCH * sizeof(fiemap_extent));
    for (off_t nFrom = 0; nFrom < nLength;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto *pMap = reinterpret_cast<fiemap *>(buffer.data());
        pMap->fm_start = uint64_t(nFrom);
        pMap->fm_length = uint64_t(nLength - nFrom);
        pMap->fm_extent_count = BATCH;
        if (ioctl(fd, FS_IOC_FIEMAP, pMap) != 0 || pMap->fm_mapped_extents == 0)
            return false;
        for (unsigned i = 0; i < pMap->fm_mapped_extents; ++i) {
            const fiemap_extent &extent = pMap->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED)
                return true;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST)
                return false;
        }
        const fiemap_extent &last = pMap->fm_extents[pMap->fm_mapped_extents - 1];
        const off_t nNext = off_t(last.fe_logical + last.fe_length);
        if (nNext <= nFrom)
            return false;
        nFrom = nNext;
    }
    return false;
}

// The blocks of nBlock bytes that hold data of the file within its first nEnd bytes; holes and
// what lies past a bounded number of data stretches are not counted.
off_t DataBlocksBelow(int fd, off_t nEnd, off_t nBlock)
{
    constexpr int MAX_STRETCHES = 4096;
    off_t nBlocks = 0;
    off_t nAt = 0;
    for (int n = 0; n < MAX_STRETCHES && nAt < nEnd; ++n) {
        const off_t nData = lseek(fd, nAt, SEEK_DATA);
        if (nData < 0 || nData >= nEnd)
            break;
        off_t nHole = lseek(fd, nData, SEEK_HOLE);
        if (nHole < 0)
            break;
        nHole = std::min(nHole, nEnd);
        // Whole blocks only: a block the stretch covers in part may be one the file lacks.
        const off_t nFirst = (nData + nBlock - 1) / nBlock;
        const off_t nLast = nHole == nEnd ? (nHole + nBlock - 1) / nBlock : nHole / nBlock;
        if (nLast > nFirst)
            nBlocks += nLast - nFirst;
        nAt = nHole;
    }
    return nBlocks;
}
} // namespace

bool SpaceReservable(int fd, off_t nLength)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && CopyOnWrite(long(fs.f_type)))
        return false;
    return nLength <= 0 || !SharesBlocks(fd, nLength);
}

RoomCheck RoomForOverwrite(int fd, off_t nLength, bool bEveryBlockNew)
{
    struct statvfs fs;
    struct stat info;
    if (fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0 || fstat(fd, &info) != 0)
        return ROOM_UNCOUNTED;
    const off_t nBlock = off_t(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    off_t nNeeded = (nLength + nBlock - 1) / nBlock;
    if (!bEveryBlockNew) {
        const off_t nOffset = lseek(fd, 0, SEEK_CUR);
        nNeeded -= DataBlocksBelow(fd, std::min(info.st_size, nLength), nBlock);
        if (nOffset >= 0)
            lseek(fd, nOffset, SEEK_SET);
    }
    if (nNeeded <= 0)
        return ROOM_ENOUGH;
    // Block maps and other records of the file system's own that new blocks may need.
    const off_t nMargin = nNeeded / 64 + 16;
    return fsblkcnt_t(nNeeded + nMargin) <= fs.f_bavail ? ROOM_ENOUGH : ROOM_SHORT;
}

bool CloneFileContent(int toFd, int fromFd, off_t nLength)
{
    // Blocks are shared whole: the scratch file is padded to a multiple of every block size that
    // file systems sharing blocks use, and toFd is cut to the length after.
    constexpr off_t CLONE_UNIT = 64 * 1024;
    if (ftruncate(fromFd, (nLength + CLONE_UNIT - 1) / CLONE_UNIT * CLONE_UNIT) != 0 ||
        ioctl(toFd, FICLONE, fromFd) != 0)
        return false;
    return ftruncate(toFd, nLength) == 0;
}
