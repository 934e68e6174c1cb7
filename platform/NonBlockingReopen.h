// A descriptor of one's own, in non-blocking mode, for reading what a shared descriptor reads
// (standard input from a terminal or a pipe), so that a read never waits and the shared
// descriptor keeps its blocking mode for the other processes that use it (a shell at the same
// terminal).
//
// Rules callers rely on:
//  - ReopenNonBlocking opens the file behind fd anew through /proc/self/fd, for reading, with
//    O_NONBLOCK, close-on-exec and without making a terminal the caller's controlling terminal.
//    A read of it returns what is there, or fails with EAGAIN at once; it reads the same terminal
//    or pipe, so what one of the two descriptors has read the other does not see again.
//  - Only for what has no file position: a terminal, a pipe or another character device. For
//    anything else (a regular file, whose new descriptor would start at its beginning, a socket)
//    the descriptor is invalid with errno EINVAL; so it is, with the reason in errno, when the
//    file cannot be opened anew (no /proc mounted ...).
#pragma once

#include "platform/Descriptor.h"

CDescriptor ReopenNonBlocking(int fd);
