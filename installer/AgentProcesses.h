// Running agents, found in /proc, and how they are stopped.
//
// A process counts as a running agent when the file name of its executable is "TalvikJOMAgent"
// (also when that file has since been replaced or deleted) and it runs as root. Its command line
// does not matter: a process that merely mentions the agent is never taken for one.
//
// Rules callers rely on:
//  - FindAgents lists them in process-number order; pszProcDir is "/proc" outside tests.
//  - Each listing line has the form of a process listing with the columns PID, USER, TIME and
//    COMMAND and ends with a line end. Key values on the command line (the argument after an
//    option -K... or -I...) are shown as "########"; control characters as '?'.
//  - StopAgentProcess sends SIGKILL through a process descriptor after checking once more that the
//    process is an agent, so a process number reused in the meantime is never hit. It returns 0,
//    or the error number (ESRCH when the agent is gone or the number now belongs to another
//    process). It does not wait for the agent to end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct AgentProcess {
    pid_t pid;
    std::string strLine;
};

std::string ProcessListingHeading();
std::vector<AgentProcess> FindAgents(const char *pszProcDir = "/proc");
int StopAgentProcess(pid_t pid, const char *pszProcDir = "/proc");
