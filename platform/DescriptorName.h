// The name the kernel gives the file behind an open descriptor.
//
// Rules callers rely on:
//  - DescriptorName reads it from /proc/self/fd: the path by which the file was reached (links
//    resolved), as the kernel knows it now. It may be stale or no path at all (a file that was
//    removed is named with " (deleted)" after it, a pipe "pipe:[...]"): callers check that it leads
//    to the file. False with errno when there is none (no /proc mounted ...).
//  - ReopenDescriptor opens the file behind fd anew, through its name there, with nFlags (O_RDONLY
//    to read a file open only for writing): the kernel checks the access as for any open of the
//    file, and the new descriptor is close-on-exec. The new descriptor, or -1 with errno.
#pragma once

#include <string>

bool DescriptorName(int fd, std::string &strPath);
int ReopenDescriptor(int fd, int nFlags);
