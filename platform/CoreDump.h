// Keeping a process from leaving a core file: one that holds secrets (a key typed at a prompt) and
// is about to end by a signal whose default action dumps core (SIGQUIT from Ctrl-\).
//
// Rules callers rely on:
//  - NoCoreDump makes sure that no core of the calling process is written from now on, whatever the
//    limits the caller inherited and wherever the system sends its cores (a file or a program): the
//    soft and hard core size limits become 0 and the process is marked as not to be dumped.
//    Async-signal-safe.
#pragma once

void NoCoreDump();
