// Terminal echo for hidden key entry, the signals that stop a run, and the one way a run of the
// installer ends.
//
// Rules callers rely on:
//  - EchoOff and EchoOn change only the echo flag of standard input, and only when it is a
//    terminal; applied at once.
//  - After InstallSignalHandling, a broken pipe never ends the installer: output to a reader that
//    has gone is dropped. SIGINT, SIGTERM and SIGHUP switch the echo back on and end the process
//    as the signal would have, at once, until a failed end is set with OnFailedEnd. From then on
//    the signal is only recorded (Interrupted) and passed on to the running child program started
//    as ChildOfTheRun (ChildProcess.h), so the run can stop where it stands and end through EndRun.
//  - Of those three, one that was ignored when the installer started (nohup, a background job of
//    a script) stays ignored, as a shell keeps it: the run never hears it. SIGCHLD is at its
//    default from the start, whatever the caller left it at, so every wait for a child works.
//  - ChildOfTheRun describes a program the run starts: the stop signals and SIGPIPE that were
//    ignored when the installer started are ignored in it too (every other signal at its default,
//    ChildProcess.h), and a stop signal recorded as it starts is passed on to it.
//  - EndRun flushes standard output, switches the echo on and ends the process with the status.
//    With a status other than 0 it first runs the action set by OnFailedEnd, once, with those
//    three signals blocked. When a signal was recorded it first says that the run was interrupted,
//    clears the record (so the action runs whole), and after the action ends the process by that
//    signal (exit status 128 + the signal number should the signal not end it). One of the three
//    that comes while the action runs is held back until it has ended and then ends the process
//    the same way.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "platform/ChildProcess.h"

void EchoOn();
void EchoOff();
void InstallSignalHandling();
[[noreturn]] void EndRun(int nStatus);
// What a run that fails from now on must still do (nullptr: nothing).
void OnFailedEnd(void (*pfnAction)());
// SIGINT, SIGTERM and SIGHUP, the signals that stop a run, as a set.
sigset_t StopSignals();
// The signal that asked the run to stop, or 0.
int Interrupted();
ChildProgram ChildOfTheRun(const std::vector<std::string> &argv);
