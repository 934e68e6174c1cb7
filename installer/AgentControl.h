// The installation actions that deal with processes: stopping running agents, installing the key
// through the freshly installed agent, the boot-time start, starting the agent, and replacing an
// unusable qlx-commander by a link to "expect".
//
// Rules callers rely on:
//  - Every program is run by its absolute path with an argument vector: no shell sees a key, a path
//    or an answer. The agent's key run has umask 077.
//  - StopAgent and StartAgent do nothing unless nStartNow is set; a running agent is stopped
//    (SIGKILL, see AgentProcesses.h) only when the agent is to be started after the installation.
//  - SaveKey returns true when the key is installed or no key is to be installed. A key counts as
//    installed only when the agent exits 0 and reports it valid: the line "Key 0 ...: Valid" for a
//    security key, "Status ...: OK" for an installation key. Unattended, a refused key returns
//    false; interactively the key step is shown again until a key is accepted or skipped.
//  - Autostart removes the old boot-time entries, then (with nAutostart) copies the start script to
//    /etc/init.d and links it as S99Talvik in /etc/rc2.d to /etc/rc5.d; where systemd runs it also
//    writes /etc/systemd/system/TalvikJOMStart.service and its multi-user.target.wants link.
//    A failed copy or link is reported and the installation goes on.
//  - StartAgent returns false when the start script could not be run or ended with a non-zero
//    status.
//  - ReplaceCommander keeps a qlx-commander that exits 0 on "-v"; otherwise it keeps the program as
//    "<path>.dist" and links the path to the real path of the first executable "expect" on PATH,
//    or warns. It never stops the installation.
#pragma once

#include <string>

bool StopAgent();
bool SaveKey(int nConfirm);
bool Autostart();
bool StartAgent();
bool ReplaceCommander(const std::string &strPath);
