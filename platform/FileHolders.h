// Whether anyone but the caller holds a file open or mapped, and keeping it so while the caller
// writes it.
//
// Rules callers rely on:
//  - HoldAlone asks the kernel for a write lease on the regular file open as fd (open for writing,
//    the caller's only descriptor of it) and keeps it. HOLDERS_NONE: the lease was granted, so no
//    other descriptor or mapping of the file existed anywhere on the host at that moment, and from
//    then on another process that opens the file waits in its open until the lease is given back
//    (or the kernel's lease break time passes, /proc/sys/fs/lease-break-time: 45 seconds by
//    default); one that opens it without waiting (O_NONBLOCK) is refused with EAGAIN meanwhile.
//    HOLDERS_FOUND: the kernel refused it because the file is open elsewhere (a mapping whose
//    descriptor was closed keeps it open; a program being run from it counts too). HOLDERS_UNKNOWN:
//    the lease cannot be asked for (leases turned off, a file system without them, a file of
//    another owner without the right to lease it ...).
//  - StillAlone tells whether the lease is still whole: false once another process has begun to
//    open the file (its open then waits for the lease), or when the kernel took the lease back.
//  - LetOthersIn gives the lease back: the opens that wait go on. Closing the descriptor does too.
//  - The kernel tells the lease's holder that another process waits with a signal: SIGURG, which a
//    process ignores unless it handles it, is asked for instead of SIGIO, which would end it.
#pragma once

enum HolderCheck { HOLDERS_NONE, HOLDERS_FOUND, HOLDERS_UNKNOWN };

HolderCheck HoldAlone(int fd);
bool StillAlone(int fd);
void LetOthersIn(int fd);
