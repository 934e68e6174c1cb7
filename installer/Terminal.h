// Terminal echo for hidden key entry, the signals that stop a run, and the one way a run of the
// installer ends.
//
// Rules callers rely on:
//  - The terminal's modes are changed only where that can never stop the installer: standard input
//    is a terminal and the installer is in its foreground process group (or it is not the
//    installer's controlling terminal, where no job control applies). From the background they are
//    left as they are: they are then the foreground job's (the shell's).
//  - EchoOff and EchoOn change only the echo flag of standard input, applied at once. Between
//    EchoOff and EchoOn a hidden prompt reads: when the installer is stopped there (SIGTSTP,
//    Ctrl-Z; SIGTTIN or SIGTTOU from the background) it first switches the echo back on, then stops
//    as the signal's default would; continued (SIGCONT) in the foreground it switches the echo off
//    again, so what is typed stays hidden however often the run is stopped and continued. One of
//    those three that was ignored when the installer started stays ignored.
//  - After InstallSignalHandling, a broken pipe never ends the installer: output to a reader that
//    has gone is dropped. SIGINT, SIGTERM, SIGHUP and SIGQUIT switch the echo back on and end the
//    process as the signal would have, at once, until a failed end is set with OnFailedEnd. From
//    then on the signal is only recorded (Interrupted) and passed on to the running child program
//    started as ChildOfTheRun (ChildProcess.h), so the run can stop where it stands and end through
//    EndRun. Either way a run ended by SIGQUIT leaves no core file (it may hold a key), and a run
//    stopped or in the background ends as a foreground one does: from the moment such a signal is
//    heard (or waits to be heard), and while a failed run puts back, nothing stops it any more
//    (neither Ctrl-Z nor a read or write at the terminal from the background: SIGTSTP, SIGTTIN and
//    SIGTTOU are then ignored), and one that comes as the run is about to stop is not held back by
//    the stop.
//  - Of those four, one that was ignored when the installer started (nohup, a background job of
//    a script) stays ignored, as a shell keeps it: the run never hears it. SIGCHLD is at its
//    default from the start, whatever the caller left it at, so every wait for a child works.
//  - ChildOfTheRun describes a program the run starts: the stop signals and SIGPIPE that were
//    ignored when the installer started are ignored in it too (every other signal at its default,
//    ChildProcess.h), and a stop signal recorded as it starts is passed on to it.
//  - EndRun flushes standard output, switches the echo on and ends the process with the status.
//    With a status other than 0 it first runs the action set by OnFailedEnd, once, with the stop
//    signals blocked and never stopped by the terminal from the background. When a signal was
//    recorded it first says that the run was interrupted, clears the record (so the action runs
//    whole), and after the action ends the process by that signal (exit status 128 + the signal
//    number should the signal not end it). A stop signal that comes while the action runs is held
//    back until it has ended and then ends the process the same way.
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
// SIGINT, SIGTERM, SIGHUP and SIGQUIT, the signals that stop a run, as a set.
sigset_t StopSignals();
// The signal that asked the run to stop, or 0.
int Interrupted();
ChildProgram ChildOfTheRun(const std::vector<std::string> &argv);
