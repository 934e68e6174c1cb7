// Whether a file is the root of a mount anywhere on the host: a file bound onto another path (a
// container's /etc/hosts bound from a file of the host, a configuration file bound into a service's
// own view), in this process's mount namespace or in any other.
//
// Rules callers rely on:
//  - FileMounts tells, for the regular file open as fd: MOUNTS_NONE when no mount namespace has a
//    mount whose root is the file, MOUNTS_FOUND when one has, MOUNTS_UNKNOWN when that cannot be
//    told: the file's place in its file system was not found (no /proc, the mount it was reached
//    through not listed), or a namespace could not be read (processes of another user, for a caller
//    without the right to inspect them).
//  - A mount is the file's when it is on the file's file system (the device numbers the mount
//    tables give) and its root is the file's path within that file system. That path comes from the
//    mount the caller reached the file through and the kernel's name for the descriptor, so the
//    answer holds for a file with one name (one link). A mount that may be the file's is always
//    read afresh before it is taken for one.
//  - The ways, as FileMountsBy names them:
//     - MOUNTS_WATCHED (Linux 6.15 on, with the right to watch mounts): what was learnt is kept for
//       the life of the process and brought up to date at each call from what changed since. The
//       kernel reports the mounts added to the namespaces already known; the mount ids it has given
//       out since the last call tell whether anything else appeared (a namespace, a mount tree not
//       yet attached), and only then are the namespaces gone over, the new ones read. A namespace
//       still being made while they are gone over is found when they are gone over again, at the
//       first call a millisecond later and at the first a tenth of a second later.
//       A mount kept from before is looked at again only where it may be the file's: on its file
//       system, not that file system's root, made before the file was (where the file system
//       tells when the file was made), and either named as the file or read before the file last
//       changed (a rename changes the file), these times being those of this host's clock (ext2 to
//       ext4, XFS, btrfs, tmpfs, F2FS, overlay; on other file systems every such mount is looked
//       at). A clock set meanwhile has every such mount looked at until it is read again.
//     - MOUNTS_LISTED (Linux 6.12 on): every namespace the kernel lists, with the ids of its mounts,
//       at each call; only mounts not seen before, and those that may be the file's, are read.
//     - MOUNTS_PROCESSES: the namespaces of the processes under /proc, each read once through one
//       of its processes' mount tables (a process whose namespace this process may not name is read
//       for itself), at each call.
//    FileMounts takes the first of them that works here. A namespace made while they are read may
//    be missed by that call.
#pragma once

enum MountCheck { MOUNTS_NONE, MOUNTS_FOUND, MOUNTS_UNKNOWN };
enum MountWay { MOUNTS_WATCHED, MOUNTS_LISTED, MOUNTS_PROCESSES };

MountCheck FileMounts(int fd);
// The look made one way only; MOUNTS_UNKNOWN where that way cannot be taken here.
MountCheck FileMountsBy(int fd, MountWay eWay);
