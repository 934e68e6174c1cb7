// Terminal echo for hidden key entry, and the one way a run of the installer ends.
//
// Rules callers rely on:
//  - EchoOff and EchoOn change only the echo flag of standard input, and only when it is a
//    terminal; applied at once.
//  - After InstallEchoGuard, SIGINT, SIGTERM and SIGHUP switch the echo back on and then end the
//    process as the signal would have, so an interrupted key entry never leaves a silent terminal.
//  - EndRun flushes standard output, switches the echo on and ends the process with the status.
//    With a status other than 0 it first runs the action set by OnFailedEnd, once.
#pragma once

void EchoOn();
void EchoOff();
void InstallEchoGuard();
[[noreturn]] void EndRun(int nStatus);
// What a run that fails from now on must still do (nullptr: nothing).
void OnFailedEnd(void (*pfnAction)());
