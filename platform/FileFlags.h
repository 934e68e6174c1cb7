// The flags a file system keeps for a file besides its mode (append-only, immutable, no dump, no
// access time ...: what chattr sets).
//
// Rules callers rely on:
//  - The file is open as fd for reading or writing (one opened for its path alone will not do).
//  - A file system that keeps no such flags reads as a file without any.
//  - DirectoryNamesChangeable: true when the flags of the directory let names in it be made,
//    replaced and removed (neither append-only nor immutable); false when they do not, or when they
//    could not be read.
//  - CopyFileFlags gives the file open as toFd the flags of the file open as fromFd and reads them
//    back: true when toFd has them then; false with errno when they could not be read or set.
#pragma once

bool DirectoryNamesChangeable(int dirFd);
bool CopyFileFlags(int fromFd, int toFd);
