// Room on the disk for what is about to be written into a file.
//
// Rules callers rely on:
//  - ReserveFileSpace takes room for the first nLength bytes of the file open as fd for writing, its
//    length and content unchanged (fallocate with FALLOC_FL_KEEP_SIZE): a write of that many bytes
//    from its start then finds the room, where SpaceReservable holds. SPACE_RESERVED when done (and
//    for a length of 0); SPACE_NOT_KEPT when the file or its file system cannot reserve room (a
//    pipe, a device, a file of /proc, ext2, vfat, NFS before 4.2 ...); SPACE_FAILED with errno
//    otherwise (ENOSPC, EDQUOT, EFBIG ...).
//  - SpaceReservable tells whether room reserved for the first nLength bytes of the file open as fd
//    stays theirs when they are written over. Not on a file system that writes every changed block
//    anew (copy-on-write: btrfs, bcachefs, ZFS), nor where any of those bytes share their blocks
//    with another file (a reflinked copy on XFS): writing over them needs new room, which the
//    reservation does not take. Where the file system tells nothing of shared blocks they are taken
//    as the file's own.
//  - RoomForOverwrite tells whether the file system has the room that writing the first nLength
//    bytes of the file open as fd over its old content needs: the blocks of those bytes that the
//    file does not have yet (its holes and what lies past its end), or all of them when
//    bEveryBlockNew, with a margin for the file system's own records, against the free room that
//    fstatvfs gives this process. ROOM_UNCOUNTED where the file system counts no blocks (/proc,
//    /sys ...): its files are no data on a disk. The descriptor's offset is left as it was.
//  - CloneFileContent gives the file open as toFd (for writing) the content and length of the file
//    open as fromFd (for reading and writing, nLength bytes long, a scratch file of the caller's
//    that it pads to whole blocks) by sharing fromFd's blocks (FICLONE): their room was taken when
//    fromFd was written, so only the file's block map changes, and toFd stays the same file for
//    whoever holds it. False with errno where the file system cannot share blocks between the two
//    (EOPNOTSUPP, EXDEV, EINVAL ...): toFd is then as it was, unless the blocks were shared and only
//    cutting toFd to nLength failed after.
#pragma once

#include <sys/types.h>

enum SpaceReserve { SPACE_RESERVED, SPACE_NOT_KEPT, SPACE_FAILED };
enum RoomCheck { ROOM_ENOUGH, ROOM_SHORT, ROOM_UNCOUNTED };

SpaceReserve ReserveFileSpace(int fd, off_t nLength);
bool SpaceReservable(int fd, off_t nLength);
RoomCheck RoomForOverwrite(int fd, off_t nLength, bool bEveryBlockNew);
bool CloneFileContent(int toFd, int fromFd, off_t nLength);
