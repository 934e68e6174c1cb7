// The installation actions that deal with processes: stopping running agents, installing the key
// through the freshly installed agent, the boot-time start, starting the agent, and replacing an
// unusable qlx-commander by a link to "expect".
//
// Rules callers rely on:
//  - Every program is run by its absolute path with an argument vector: no shell sees a key, a path
//    or an answer. The agent's key run has umask 077.
//  - StopAgent and StartAgent do nothing unless nStartNow is set; running agents, whoever runs
//    them, are stopped (SIGKILL, see AgentProcesses.h) only when the agent is to be started after
//    the installation. bOwnStopped tells whether an agent of this installation (a process running
//    its agent file, also one since replaced: AgentProcesses.h) was among those stopped.
//  - SaveKey returns true when the key is installed or no key is to be installed. A key counts as
//    installed only when the agent exits 0 and reports it valid: the line "Key 0 ...: Valid" for a
//    security key, "Status ...: OK" for an installation key. Unattended, a refused key returns
//    false; interactively the key step is shown again until a key is accepted or skipped.
//  - Autostart removes the old boot-time entries, then (with nAutostart) copies the start script to
//    /etc/init.d and links it as S99Talvik in /etc/rc2.d to /etc/rc5.d; where systemd runs it also
//    writes /etc/systemd/system/TalvikJOMStart.service and its multi-user.target.wants link.
//    A failed copy or link is reported and the installation goes on. before receives every entry
//    it may change as it was, to be put back after a failed run (SavedFiles.h); empty when the
//    autostart directories were not there and nothing was changed.
//  - StartAgent runs the installation's start script, then waits (at most 10 seconds, less when no
//    process runs the installed agent any more) until the installed agent listens on the port its
//    configuration file names. It returns false, after saying so and showing the last lines of the
//    agent's log, when it does not, and when the start script could not be run or ended with a
//    non-zero status. Agents of the installation that run when the start failed are stopped first
//    and waited for (5 seconds at most; one that still runs then is named), and the listing shows
//    what is left. A recorded stop signal (Terminal.h) ends the wait the same way, without the
//    failure's report; it also stops SaveKey before it asks again, and the programs run here are
//    passed the signal.
//  - RestartAgent starts the installation's agent again after a failed installation, the same way
//    and with the same check, whatever nStartNow says. When the installation's start script is
//    missing or cannot be run it starts nothing, says that the agent was left stopped and why, and
//    returns false. Its start script runs in a process group of its own, so what the terminal sends
//    to the installer's group (Ctrl-C, a hang-up) does not stop it.
//  - ReplaceCommander keeps a qlx-commander that exits 0 on "-v"; otherwise it keeps the program as
//    "<path>.dist" and links the path to the real path of the first executable "expect" on PATH,
//    or warns. It never stops the installation.
#pragma once

#include <string>
#include <vector>

#include "installer/SavedFiles.h"

bool StopAgent(bool &bOwnStopped);
bool SaveKey(int nConfirm);
bool Autostart(std::vector<SavedEntry> &before);
bool StartAgent();
bool RestartAgent();
bool ReplaceCommander(const std::string &strPath);
