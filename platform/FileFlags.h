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
//  - CopyFileSettings does the same for the settings the file system keeps with those flags
//    (FS_IOC_FSGETXATTR): the project id the file is counted under in project quotas, the extent
//    size hints and the flags that go with them (real-time data, DAX ...). The flags that
//    CopyFileFlags copies and those the file system sets by itself (preallocated room, has
//    extended attributes) are left to those. toFd should hold no data yet: some settings are taken
//    only by an empty file. True when toFd has them then, or when the file system keeps none; false
//    with errno otherwise (a project id this process may not give ...).
#pragma once

bool DirectoryNamesChangeable(int dirFd);
bool CopyFileFlags(int fromFd, int toFd);
bool CopyFileSettings(int fromFd, int toFd);
