#include "installer/AgentProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "installer/Output.h"
#include "installer/Settings.h"
#include "platform/Descriptor.h"
#include "platform/DescriptorRead.h"

namespace {

struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};

// What a file of /proc holds, as far as it can be read: a process may end while it is read (ESRCH),
// and the scans take what they got, or nothing.
std::string ReadProcFile(const std::string &strPath)
{
    std::string strContent;
    const CDescriptor fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Valid())
        ReadToEnd(fd.Get(), strContent);
    return strContent;
}

// The effective user of the process from its status file, or -1 when it cannot be read.
long EffectiveUser(const std::string &strProc)
{
    std::istringstream status(ReadProcFile(strProc + "/status"));
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, 4, "Uid:") == 0) {
            std::istringstream ids(strLine.substr(4));
            long nReal = -1, nEffective = -1;
            ids >> nReal >> nEffective;
            return nEffective;
        }
    }
    return -1;
}

// The path of the file the process runs, without the " (deleted)" the kernel adds once that file
// has been replaced or removed (pbDeleted tells); empty when the process has none (or has ended).
std::string ExecutablePath(const std::string &strProc, bool *pbDeleted = nullptr)
{
    char szExe[4096];
    const ssize_t nLength = readlink((strProc + "/exe").c_str(), szExe, sizeof szExe - 1);
    if (nLength <= 0)
        return std::string();
    std::string strExe(szExe, static_cast<std::size_t>(nLength));
    static const char szDeleted[] = " (deleted)";
    const std::size_t nDeleted = sizeof szDeleted - 1;
    const bool bDeleted =
        strExe.size() > nDeleted && strExe.compare(strExe.size() - nDeleted, nDeleted, szDeleted) == 0;
    if (bDeleted)
        strExe.resize(strExe.size() - nDeleted);
    if (pbDeleted != nullptr)
        *pbDeleted = bDeleted;
    return strExe;
}

bool IsAgent(const std::string &strProc)
{
    const std::string strExe = ExecutablePath(strProc);
    const std::size_t nSlash = strExe.rfind('/');
    return !strExe.empty() && strExe.substr(nSlash == std::string::npos ? 0 : nSlash + 1) == kAgentProgram;
}

// The agent's own rule: an option begins with '-' or '/', its second character is the letter.
bool TakesKey(const std::string &strArg)
{
    if (strArg.size() < 2 || (strArg[0] != '-' && strArg[0] != '/'))
        return false;
    const int nLetter = std::toupper(static_cast<unsigned char>(strArg[1]));
    return nLetter == 'K' || nLetter == 'I';
}

std::string CommandLine(const std::string &strProc)
{
    const std::string strRaw = ReadProcFile(strProc + "/cmdline");
    std::string strCommand;
    bool bKeyNext = false;
    std::size_t nFrom = 0;
    while (nFrom < strRaw.size()) {
        std::size_t nEnd = strRaw.find('\0', nFrom);
        if (nEnd == std::string::npos)
            nEnd = strRaw.size();
        std::string strArg = strRaw.substr(nFrom, nEnd - nFrom);
        nFrom = nEnd + 1;
        if (bKeyNext)
            strArg = kKeyMask;
        bKeyNext = TakesKey(strArg);
        for (char &c : strArg)
            if (std::iscntrl(static_cast<unsigned char>(c)))
                c = '?';
        if (!strCommand.empty())
            strCommand += ' ';
        strCommand += strArg;
    }
    return strCommand;
}

// Processor time used so far, as [days-]hh:mm:ss.
std::string CpuTime(const std::string &strProc)
{
    const std::string strStat = ReadProcFile(strProc + "/stat");
    // The command name in brackets may hold blanks; the fields count from its closing bracket.
    std::istringstream fields(strStat.substr(std::min(strStat.size(), strStat.rfind(')') + 1)));
    std::string strField;
    unsigned long long nUser = 0, nSystem = 0;
    for (int nField = 3; fields >> strField && nField <= 15; nField++) {
        if (nField == 14)
            nUser = std::strtoull(strField.c_str(), nullptr, 10);
        if (nField == 15)
            nSystem = std::strtoull(strField.c_str(), nullptr, 10);
    }
    const long nTicks = sysconf(_SC_CLK_TCK);
    const unsigned long long nSeconds = (nUser + nSystem) / static_cast<unsigned long long>(nTicks > 0 ? nTicks : 100);
    const unsigned long long nDays = nSeconds / 86400;
    const std::string strTime = Format("%02llu:%02llu:%02llu", nSeconds / 3600 % 24, nSeconds / 60 % 60, nSeconds % 60);
    return nDays > 0 ? Format("%llu-%s", nDays, strTime.c_str()) : strTime;
}

std::string UserName(long nUid)
{
    if (nUid < 0)
        return "?";
    const struct passwd *pEntry = getpwuid(static_cast<uid_t>(nUid));
    return pEntry != nullptr ? pEntry->pw_name : std::to_string(nUid);
}

// Calls take(pid, "<proc>/<pid>") for every process.
template <typename Take>
void ForEachProcess(const char *pszProcDir, Take take)
{
    const std::unique_ptr<DIR, DirCloser> pDir(opendir(pszProcDir));
    if (!pDir)
        return;
    while (const struct dirent *pEntry = readdir(pDir.get())) {
        char *pEnd = nullptr;
        const long nPid = std::strtol(pEntry->d_name, &pEnd, 10);
        if (nPid > 0 && *pEnd == '\0')
            take(static_cast<pid_t>(nPid), std::string(pszProcDir) + "/" + pEntry->d_name);
    }
}

// The socket inodes among the process's open descriptors.
std::set<unsigned long> SocketInodes(const std::string &strProc)
{
    std::set<unsigned long> inodes;
    const std::string strFdDir = strProc + "/fd";
    const std::unique_ptr<DIR, DirCloser> pDir(opendir(strFdDir.c_str()));
    if (!pDir)
        return inodes;
    while (const struct dirent *pEntry = readdir(pDir.get())) {
        char szLink[64];
        const ssize_t nLength = readlink((strFdDir + "/" + pEntry->d_name).c_str(), szLink, sizeof szLink - 1);
        if (nLength <= 0)
            continue;
        szLink[nLength] = '\0';
        unsigned long nInode = 0;
        if (std::sscanf(szLink, "socket:[%lu]", &nInode) == 1)
            inodes.insert(nInode);
    }
    return inodes;
}

// Whether one of the sockets is a TCP socket listening on the port, as the process's network
// namespace lists them.
bool ListensOn(const std::string &strProc, const std::set<unsigned long> &inodes, unsigned nPort)
{
    static const char szListen[] = "0A";
    for (const char *pszTable : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream table(ReadProcFile(strProc + pszTable));
        std::string strLine;
        std::getline(table, strLine);  // the heading
        while (std::getline(table, strLine)) {
            std::istringstream fields(strLine);
            std::string strSlot, strLocal, strRemote, strState, strQueues, strTimer, strRetransmits, strUid, strTimeout;
            unsigned long nInode = 0;
            if (!(fields >> strSlot >> strLocal >> strRemote >> strState >> strQueues >> strTimer >> strRetransmits >>
                  strUid >> strTimeout >> nInode))
                continue;
            const std::size_t nColon = strLocal.rfind(':');
            if (strState == szListen && nColon != std::string::npos &&
                std::strtoul(strLocal.c_str() + nColon + 1, nullptr, 16) == nPort && inodes.count(nInode) != 0)
                return true;
        }
    }
    return false;
}

}  // namespace

std::string ProcessListingHeading()
{
    return Format("%5s %-8s %8s %s\n", "PID", "USER", "TIME", "COMMAND");
}

std::vector<AgentProcess> FindAgents(const char *pszProcDir)
{
    std::vector<AgentProcess> agents;
    ForEachProcess(pszProcDir, [&](pid_t pid, const std::string &strProc) {
        if (IsAgent(strProc))
            agents.push_back({pid, Format("%5d %-8s %8s %s\n", static_cast<int>(pid),
                                          UserName(EffectiveUser(strProc)).c_str(), CpuTime(strProc).c_str(),
                                          CommandLine(strProc).c_str())});
    });
    std::sort(agents.begin(), agents.end(), [](const AgentProcess &a, const AgentProcess &b) { return a.pid < b.pid; });
    return agents;
}

namespace {

// Whether the process runs the very file program describes. The link leads to the file the process
// runs; a process that ended has none.
bool RunsFile(const std::string &strProc, const struct stat &program)
{
    struct stat exe;
    return stat((strProc + "/exe").c_str(), &exe) == 0 && exe.st_dev == program.st_dev && exe.st_ino == program.st_ino;
}

}  // namespace

AgentState InstalledAgentState(const std::string &strProgram, unsigned nPort)
{
    struct stat program;
    if (stat(strProgram.c_str(), &program) != 0)
        return AGENT_GONE;
    AgentState state = AGENT_GONE;
    ForEachProcess("/proc", [&](pid_t, const std::string &strProc) {
        if (state == AGENT_LISTENING || !RunsFile(strProc, program))
            return;
        state = ListensOn(strProc, SocketInodes(strProc), nPort) ? AGENT_LISTENING : AGENT_RUNNING;
    });
    return state;
}

namespace {

// Whether the two paths (links followed) lead to the same file.
bool SameFile(const std::string &strOne, const std::string &strOther)
{
    struct stat one, other;
    return stat(strOne.c_str(), &one) == 0 && stat(strOther.c_str(), &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

// Whether the process runs the installation's agent: the very file there now, or a file since
// replaced or removed whose path was the program's (with or without the links in its directories
// resolved). A path means the same file only to a process that sees the files as the installer
// does, in its mount namespace and under its root: a container's agent at the same path runs a
// file of its own.
bool RunsOwnProgram(const std::string &strProc, const std::string &strProgram, const char *pszProcDir)
{
    struct stat program;
    if (stat(strProgram.c_str(), &program) == 0 && RunsFile(strProc, program))
        return true;
    bool bDeleted = false;
    const std::string strExe = ExecutablePath(strProc, &bDeleted);
    const std::string strSelf = std::string(pszProcDir) + "/self";
    if (strExe.empty() || !bDeleted || !SameFile(strProc + "/ns/mnt", strSelf + "/ns/mnt") ||
        !SameFile(strProc + "/root", strSelf + "/root"))
        return false;
    if (strExe == strProgram)
        return true;
    const std::size_t nSlash = strProgram.rfind('/');
    if (nSlash == std::string::npos)
        return false;
    const std::unique_ptr<char, void (*)(void *)> pszDir(
        realpath(nSlash == 0 ? "/" : strProgram.substr(0, nSlash).c_str(), nullptr), std::free);
    return pszDir && strExe == std::string(pszDir.get()) + (nSlash == 0 ? "" : "/") + strProgram.substr(nSlash + 1);
}

}  // namespace

int StopAgentProcess(pid_t pid, const std::string &strOwnProgram, bool bOwnOnly, bool &bOwn, const char *pszProcDir,
                     StoppedAgent *pStopped)
{
    bOwn = false;
    CDescriptor fdProcess(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!fdProcess.Valid())
        return errno;
    // The descriptor holds the process that had the number when it was opened. If that process
    // ended and the number went to another one before these checks, the signal below fails with
    // ESRCH instead of reaching the newcomer, and nothing counts as stopped.
    const std::string strProc = std::string(pszProcDir) + "/" + std::to_string(pid);
    if (!IsAgent(strProc))
        return ESRCH;
    const bool bOwnProgram = RunsOwnProgram(strProc, strOwnProgram, pszProcDir);
    if (bOwnOnly && !bOwnProgram)
        return ESRCH;
    if (syscall(SYS_pidfd_send_signal, fdProcess.Get(), SIGKILL, nullptr, 0) != 0)
        return errno;
    bOwn = bOwnProgram;
    if (pStopped != nullptr)
        *pStopped = {pid, std::move(fdProcess)};
    return 0;
}

std::vector<pid_t> AwaitEnd(const std::vector<StoppedAgent> &stopped, std::chrono::milliseconds wait)
{
    // A process descriptor turns readable once its process has ended.
    std::vector<struct pollfd> running;
    for (const StoppedAgent &agent : stopped)
        running.push_back({agent.fdProcess.Get(), POLLIN, 0});
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline = steady_clock::now() + wait;
    while (!running.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            break;
        if (poll(running.data(), running.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [](const struct pollfd &entry) { return entry.revents != 0; }),
                      running.end());
    }
    std::vector<pid_t> stillRunning;
    for (const StoppedAgent &agent : stopped)
        if (std::any_of(running.begin(), running.end(),
                        [&](const struct pollfd &entry) { return entry.fd == agent.fdProcess.Get(); }))
            stillRunning.push_back(agent.pid);
    return stillRunning;
}
