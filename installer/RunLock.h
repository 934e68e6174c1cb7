// One run of the installer at a time on a host and on an installation: the boot-time entries and
// the agents a run stops and starts are the host's, whatever the installation directory, and a run
// that puts back what it changed must not write over what another run did meanwhile.
//
// Rules callers rely on:
//  - LockRun takes a write lock on the lock file strPath (created when it is missing, mode 0600,
//    never through a link), without waiting. The lock is the process's until it ends, however it
//    ends: the kernel lets it go, so a killed run leaves nothing that blocks the next one. No
//    program the installer starts holds it.
//  - LOCKED: this run holds it. BUSY: another process holds it; pidHolder is its number (0 when it
//    cannot be seen from here). A file this run cannot open for writing (another user's, on a
//    read-only file system) is still looked at, and is BUSY while another process holds it.
//    FAILED: the lock cannot be taken here (no such directory, no right to make the file, ...),
//    and nobody that this run can see holds it; errno tells why.
//  - kRunLockFile is the host's lock, which every run takes where it can, from before the kit is
//    unpacked; kInstallationLockFile, in the installation directory, is the installation's, which
//    every run takes when its installation starts. So two runs on one installation exclude each
//    other wherever /run cannot hold the host's lock (a user other than root, a read-only or
//    missing /run), also when one of them holds the host's lock and the other could not take it.
#pragma once

#include <sys/types.h>

#include <string>

enum class RunLock { LOCKED, BUSY, FAILED };

constexpr const char *kRunLockFile = "/run/TalvikJOMInstaller.lock";
constexpr const char *kInstallationLockFile = "TalvikJOMInstaller.lock";

RunLock LockRun(const std::string &strPath, pid_t &pidHolder);
