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
//    answer holds for a file with one name (one link).
//  - The mount namespaces are those the kernel lists (from Linux 6.12, with the mounts of each read
//    by their ids), or else those of the processes under /proc, each read once through one of its
//    processes' mount tables (a process whose namespace this process may not name is read for
//    itself). A namespace made while they are read may be missed.
//  - FileMountsFromProcesses tells the same from the processes under /proc alone, as FileMounts
//    does on a kernel without the lists.
#pragma once

enum MountCheck { MOUNTS_NONE, MOUNTS_FOUND, MOUNTS_UNKNOWN };

MountCheck FileMounts(int fd);
MountCheck FileMountsFromProcesses(int fd);
