// JOMInstaller: installs the agent from the kit in the current directory, interactively (six
// numbered steps, a summary and two questions) or, with "-c n", unattended.
//
// Order of a run: closed standard descriptors onto /dev/null; echo on; host facts; banner; kit
// version; the /tmp probe; the host's lock that keeps other runs out (RunLock.h); step 1 (unpack
// and check the kit); the options; the unattended defaults; the steps and the summary until
// confirmed; "Start the installation now?"; the SSL file copying; the check that every required kit
// file is there; the installation's lock; the configuration update; then the actions StopAgent,
// CreateDirectory, MoveFiles, ReplaceCommander, SaveKey, Autostart and StartAgent, each only when
// all before succeeded.
//
// Rules callers rely on:
//  - Exit status 0 when every action succeeded, and when "Start the installation now?" was answered
//    no; 1 for every failure: /dev/null cannot be opened for a closed standard descriptor, no file
//    can be made in /tmp, another run holds the host's or the installation's lock (the run says so
//    with that run's process number and changes nothing), the archive is missing or cannot be
//    unpacked, a required kit file is missing, a bad parameter (or unattended mode without a key,
//    or with an unusable installation directory), the end of input during the dialogue, a failed
//    configuration update or a failed action. A stop signal before the configuration update ends
//    the run at once, by that signal.
//  - Nothing on the host is changed before the installation starts: up to that point only the kit
//    directory is written (unpacking), and the host's lock file is made when it is missing. Where
//    the host's lock cannot be had (a user other than root, a read-only or missing /run), the run
//    goes on without it; the installation's lock, which every run takes, keeps runs on one
//    installation apart. Its file lies in the installation directory, which is made for it when it
//    is missing (its creation is still reported with the others).
//  - No descriptor the installer opens for itself is 0, 1 or 2: one of them that is closed at the
//    start is opened on /dev/null first.
//  - A refused option value is named (the same texts as the steps) before the parameter list.
//  - A run that fails after the configuration update (an action, the end of input while a key is
//    asked again, or SIGINT, SIGTERM, SIGHUP or SIGQUIT, which end the run where it stands with a
//    line saying so) puts back, in the reverse order of the changes, the boot-time entries
//    Autostart changed, the installation's key store, its SSL files and its configuration file,
//    byte for byte as they were (a configuration that is a link stays one). When the installation's
//    own agent was running and stopped, it is then started again and checked like any start (agents
//    of other directories or containers that were stopped stay stopped); not when the
//    configuration, the keys or the SSL files could not be put back, nor when its start script
//    cannot be run, which is said. Program files stay replaced; the last line says so. A run ended
//    by a signal then ends by that signal. Such a signal during the put-back neither cuts it short
//    nor reaches the restarted agent's start script; the run then ends by it. Output to a reader
//    that has gone is dropped. A stop signal that was ignored when the installer started (nohup)
//    stays ignored, also in the programs it starts (Terminal.h).
//  - The umask is 022 for the whole run, whatever the caller's.
#pragma once

[[noreturn]] void RunInstaller(int argc, char **argv);
// 1 when a file can be created in /tmp (the probe file is removed again); else reports and 0.
int CheckTmpFile();
