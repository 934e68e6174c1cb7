// Turning a terminal program into a daemon.
//
// Rules callers rely on:
//  - DetachFromTerminal flushes every standard I/O stream first, so output buffered before it is
//    written once, by the caller's process only.
//  - It returns DETACH_PARENT in the calling process (which is expected to finish and exit) and
//    DETACH_DAEMON in the new daemon process; DETACH_FAILED, with errno set, when no process could
//    be made (nothing has changed then).
//  - The daemon runs in a session of its own, without a controlling terminal, and is not the
//    session's leader, so opening a terminal later can never make it the daemon's controlling
//    terminal. Its process ID differs from the caller's.
//  - NullStandardStreams points descriptors 0, 1 and 2 at /dev/null. They are never left closed:
//    a file or socket opened later would otherwise take one of those numbers and receive what is
//    written to standard output or error. 1 on success, 0 with errno when /dev/null cannot be
//    opened.
//  - NullClosedStandardStreams does the same for those of 0, 1 and 2 that are closed, and leaves
//    the open ones as they are, so that no descriptor the program opens for itself later takes one
//    of those numbers. 1 when none is left closed, 0 with errno when /dev/null cannot be opened.
#pragma once

enum DetachRole {
    DETACH_FAILED,
    DETACH_PARENT,
    DETACH_DAEMON,
};

DetachRole DetachFromTerminal();

int NullStandardStreams();
int NullClosedStandardStreams();
