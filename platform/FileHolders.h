// Whether anyone but the caller holds a file open or mapped.
//
// Rules callers rely on:
//  - OtherHolders asks the kernel for a write lease on the regular file open as fd (open for writing,
//    the caller's only descriptor of it) and gives it back at once. HOLDERS_NONE: the lease was
//    granted, so no other descriptor or mapping of the file existed anywhere on the host at that
//    moment. HOLDERS_FOUND: the kernel refused it because the file is open elsewhere (a mapping
//    whose descriptor was closed keeps it open; a program being run from it counts too).
//    HOLDERS_UNKNOWN: the lease cannot be asked for (leases turned off, a file system without them,
//    a file of another owner without the right to lease it ...).
//  - For the moment the lease is held, another process opening the file would have it broken with a
//    signal: SIGURG, which a process ignores unless it handles it, is asked for instead of SIGIO,
//    which would end the process.
#pragma once

enum HolderCheck { HOLDERS_NONE, HOLDERS_FOUND, HOLDERS_UNKNOWN };

HolderCheck OtherHolders(int fd);
