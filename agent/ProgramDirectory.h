// The program's own directory: where its key files and domain list lie, and where the daemon
// works.
//
// Rules callers rely on:
//  - Set once at start-up from the program path as invoked and the start-up directory, without
//    resolving symbolic links: a path with a '/' gives its directory part, taken against the
//    start-up directory when relative ("./agent/TalvikJOMAgent" started in /opt gives
//    /opt/agent); a path without '/' (found through the search path) gives the start-up
//    directory; a program at the root gives "/". So files written by one run are found by the
//    next, and by the daemon after it has changed directory, whatever directory it started in.
//  - Before SetProgramDirectory, or when the start-up directory is unknown, the directory may be
//    relative (empty meaning the current directory).
//  - ProgramDirectoryInode is looked up with stat the first time it is asked for after the
//    directory was set; 0 means it could not be found, and the next call tries again.
#pragma once

#include <cstddef>

// Bytes of the directory text and of every file name beside the program: at most 511
// characters and the NUL.
constexpr size_t PROGRAM_PATH_SIZE = 512;

// Computes the directory from szExe (the program path as invoked, may be empty) and szCwd (the
// start-up directory, empty when unknown). 0, leaving the old value, when the result does not
// fit in PROGRAM_PATH_SIZE.
int SetProgramDirectory(const char *szExe, const char *szCwd);

// The directory, never null.
const char *ProgramDirectory();

// The inode number of the directory, or 0 when it cannot be found.
unsigned long ProgramDirectoryInode();

// szName in the program's directory, written into szPath (nSize bytes, at most
// PROGRAM_PATH_SIZE are used); 0 when it does not fit.
int ProgramFile(const char *szName, char *szPath, size_t nSize);
