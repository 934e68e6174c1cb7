// One run of the installer at a time on a host: the boot-time entries and the agents it stops and
// starts are the host's, whatever the installation directory, and a run that puts back what it
// changed must not write over what another run did meanwhile.
//
// Rules callers rely on:
//  - LockRun takes the installer's lock, a write lock on the file kRunLockFile (created when it is
//    missing, mode 0600, never through a link), without waiting. The lock is the process's until
//    it ends, however it ends: the kernel lets it go, so a killed run leaves nothing that blocks
//    the next one. No program the installer starts holds it.
//  - LOCKED: this run holds it. BUSY: another process holds it; pidHolder is its number (0 when it
//    cannot be seen from here). FAILED: the file cannot be opened or locked; errno tells why.
#pragma once

#include <sys/types.h>

enum class RunLock { LOCKED, BUSY, FAILED };

constexpr const char *kRunLockFile = "/run/TalvikJOMInstaller.lock";

RunLock LockRun(pid_t &pidHolder);
