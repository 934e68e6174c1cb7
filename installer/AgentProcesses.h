// Running agents, found in /proc, and how they are stopped.
//
// A process counts as a running agent when the file name of its executable is "TalvikJOMAgent"
// (also when that file has since been replaced or deleted), whoever runs it. Its command line
// does not matter: a process that merely mentions the agent is never taken for one.
//
// Rules callers rely on:
//  - FindAgents lists them in process-number order; pszProcDir is "/proc" outside tests.
//  - Each listing line has the form of a process listing with the columns PID, USER (the
//    effective user), TIME and COMMAND and ends with a line end. Key values on the command line
//    (the argument after an option -K... or -I...) are shown as "########"; control characters
//    as '?'.
//  - StopAgentProcess sends SIGKILL through a process descriptor after checking once more that the
//    process is an agent, so a process number reused in the meantime is never hit. It returns 0,
//    or the error number (ESRCH when the agent is gone or the number now belongs to another
//    process). It does not wait for the agent to end; with pStopped it hands out there the
//    number and the process descriptor of the agent it stopped, for AwaitEnd. bOwn tells whether
//    the process it stopped runs the installation's agent strOwnProgram: it runs the very file
//    there now (same device and inode), or a file since replaced or removed whose path was
//    strOwnProgram, where the process sees the files as the installer does (the same mount
//    namespace and root; a container's agent at that path runs a file of its own). That is
//    decided on the process the descriptor holds, after it was opened, and counts only when the
//    signal reached that process. With bOwnOnly, any other agent is left alone (ESRCH).
//  - AwaitEnd waits until every stopped agent has ended (it may be stopped but not yet waited for
//    by its parent), at most for the time given, and returns the numbers of those that still run,
//    in the order given.
//  - InstalledAgentState looks only at processes that run the very file strProgram (same device
//    and inode, so another copy of the agent never counts): AGENT_LISTENING when one of them holds
//    a listening TCP socket (IPv4 or IPv6) on nPort, AGENT_RUNNING when they hold none, AGENT_GONE
//    when no process runs that file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Descriptor.h"

enum AgentState { AGENT_GONE, AGENT_RUNNING, AGENT_LISTENING };

struct AgentProcess {
    pid_t pid;
    std::string strLine;
};

struct StoppedAgent {
    pid_t pid = 0;
    CDescriptor fdProcess;
};

std::string ProcessListingHeading();
std::vector<AgentProcess> FindAgents(const char *pszProcDir = "/proc");
int StopAgentProcess(pid_t pid, const std::string &strOwnProgram, bool bOwnOnly, bool &bOwn,
                     const char *pszProcDir = "/proc", StoppedAgent *pStopped = nullptr);
std::vector<pid_t> AwaitEnd(const std::vector<StoppedAgent> &stopped, std::chrono::milliseconds wait);
AgentState InstalledAgentState(const std::string &strProgram, unsigned nPort);
