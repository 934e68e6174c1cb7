#include "installer/AgentControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "installer/AgentProcesses.h"
#include "installer/ConfigUpdate.h"
#include "installer/FileCopy.h"
#include "installer/Output.h"
#include "installer/SavedFiles.h"
#include "installer/Settings.h"
#include "installer/Steps.h"
#include "installer/Terminal.h"
#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"

namespace {

constexpr const char *kInitDir = "/etc/init.d";
constexpr const char *kRunLevelDirs[] = {"/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d"};
constexpr const char *kLinkName = "S99Talvik";
constexpr const char *kSystemdRunning = "/run/systemd/system";
constexpr const char *kSystemdUnit = "/etc/systemd/system/TalvikJOMStart.service";
constexpr const char *kSystemdWantsDir = "/etc/systemd/system/multi-user.target.wants";
constexpr const char *kSystemdWantsLink = "/etc/systemd/system/multi-user.target.wants/TalvikJOMStart.service";
constexpr const char *kSupportAddress = "support@talvik.example";

// How long a started agent has to listen on its port, how often that is looked at, and how much
// of its log is shown when it does not.
constexpr std::chrono::seconds kListenWait(10);
constexpr useconds_t kListenPoll = 100000;
constexpr std::size_t kLogLines = 10;
constexpr off_t kLogTail = 16384;
constexpr const char *kLogPrefix = "TalVik-Agent-Logfile-";
// How long agents stopped after a failed start have to end before the listing is read.
constexpr std::chrono::seconds kAgentEndWait(5);

// systemd takes a System V start link only when its name matches a script; this unit starts the
// agent through the same script.
constexpr const char *kSystemdUnitText =
    "[Unit]\n"
    "Description=Talvik JOM Agent\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=forking\n"
    "ExecStart=/etc/init.d/TalvikJOMStart start\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

std::string InstalledFile(const char *pszName)
{
    return szDirectory + "/" + pszName;
}

std::vector<std::string> Lines(const std::string &strText)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine))
        lines.push_back(strLine);
    return lines;
}

// Runs a program with its output discarded; with bOwnGroup in a process group of its own.
bool RunQuietly(const std::vector<std::string> &argv, ChildResult &result, bool bOwnGroup = false)
{
    const CDescriptor fdNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ChildProgram program = ChildOfTheRun(argv);
    program.nOutputFd = fdNull.Get();
    program.bOwnProcessGroup = bOwnGroup;
    return RunChild(program, result);
}

void PrintListing()
{
    std::printf("  %s", ProcessListingHeading().c_str());
    for (const AgentProcess &agent : FindAgents())
        std::printf("  %s", agent.strLine.c_str());
}

// Stops the running agents: every one, each shown with the outcome, or with bOwnOnly silently only
// those of the installation (AgentProcesses.h), which are then waited for (kAgentEndWait at most),
// so that a listing read afterwards shows none of them; one that still runs is named. True when
// one of the installation was stopped.
bool StopAgents(const std::vector<AgentProcess> &agents, bool bOwnOnly)
{
    const std::string strOwnProgram = InstalledFile(kAgentProgram);
    bool bOwnStopped = false;
    std::vector<StoppedAgent> stopped;
    for (const AgentProcess &agent : agents) {
        if (!bOwnOnly) {
            std::printf("  Agent process: %s", agent.strLine.c_str());
            std::printf("  Stopping agent, pid=%u, ", static_cast<unsigned>(agent.pid));
            std::fflush(stdout);
        }
        bool bOwn = false;
        StoppedAgent stoppedAgent;
        const int nError = StopAgentProcess(agent.pid, strOwnProgram, bOwnOnly, bOwn, "/proc", &stoppedAgent);
        if (!bOwnOnly)
            std::printf("status=%s\n", nError == 0 ? "Success" : own_strerror(nError));
        if (nError == 0)
            stopped.push_back(std::move(stoppedAgent));
        bOwnStopped = bOwnStopped || bOwn;
    }
    if (bOwnOnly)
        for (const pid_t pid : AwaitEnd(stopped, kAgentEndWait))
            std::printf("  Agent still running, pid=%u\n", static_cast<unsigned>(pid));
    return bOwnStopped;
}

// Waits until the installed agent listens on the port: true once it does; false when no process
// runs the installed program any more, after kListenWait, or when the run is to stop.
bool AgentListens(unsigned nPort)
{
    const std::string strProgram = InstalledFile(kAgentProgram);
    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    for (;;) {
        if (Interrupted() != 0)
            return false;
        const AgentState state = InstalledAgentState(strProgram, nPort);
        if (state == AGENT_LISTENING)
            return true;
        if (state == AGENT_GONE || std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(kListenPoll);
    }
}

// The agent's newest log in the installation directory (it keeps one a month there), or the empty
// text when there is none.
std::string NewestLog()
{
    std::string strNewest;
    struct timespec newest = {};
    const std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir(szDirectory.c_str()), closedir);
    while (const struct dirent *pEntry = pDir ? readdir(pDir.get()) : nullptr) {
        const std::string strName = pEntry->d_name;
        const std::string strPath = InstalledFile(strName.c_str());
        struct stat status;
        if (strName.rfind(kLogPrefix, 0) != 0 || stat(strPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (strNewest.empty() || status.st_mtim.tv_sec > newest.tv_sec ||
            (status.st_mtim.tv_sec == newest.tv_sec && status.st_mtim.tv_nsec > newest.tv_nsec)) {
            strNewest = strPath;
            newest = status.st_mtim;
        }
    }
    return strNewest;
}

// The last lines of a file, with control characters (but tabs) shown as '?'.
std::vector<std::string> LastLines(const std::string &strPath, std::size_t nCount)
{
    const CDescriptor fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    const off_t nFrom = fd.Valid() && fstat(fd.Get(), &status) == 0 ? std::max<off_t>(0, status.st_size - kLogTail) : -1;
    if (nFrom < 0 || lseek(fd.Get(), nFrom, SEEK_SET) < 0)
        return {};
    std::string strText;
    char buffer[4096];
    ssize_t nRead;
    // At most kLogTail bytes, however much the agent still writes meanwhile.
    while (static_cast<off_t>(strText.size()) < kLogTail && (nRead = read(fd.Get(), buffer, sizeof buffer)) > 0)
        strText.append(buffer, static_cast<std::size_t>(nRead));
    for (char &c : strText)
        if (c != '\n' && c != '\t' && std::iscntrl(static_cast<unsigned char>(c)))
            c = '?';
    std::vector<std::string> lines = Lines(strText);
    if (nFrom > 0 && !lines.empty())
        lines.erase(lines.begin());  // the rest of a line that began before the part read
    if (lines.size() > nCount)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(nCount));
    return lines;
}

void PrintAgentNotStarted(unsigned nPort)
{
    std::printf("\nError: the agent did not start - it is not listening on port %u.\n", nPort);
    const std::string strLog = NewestLog();
    if (strLog.empty()) {
        std::printf("  No log of the agent was found in %s.\n", szDirectory.c_str());
        return;
    }
    std::printf("  Last lines of %s:\n", strLog.c_str());
    for (const std::string &strLine : LastLines(strLog, kLogLines))
        std::printf("    %s\n", strLine.c_str());
}

// Starts the installation's agent through its start script and checks that it listens on the port
// its configuration names. When the start fails (the script, or the wait), every agent of the
// installation that runs then is stopped: nobody would own it, and a later start would run a
// second one beside it. The listing shows what is left. With bOwnGroup the start script runs in a
// process group of its own.
bool StartInstalledAgent(const char *pszHeading, bool bOwnGroup)
{
    std::printf("\n%s\n", pszHeading);
    std::fflush(stdout);
    ChildResult result;
    const std::string strScript = InstalledFile(kStartScript);
    const bool bStarted = RunQuietly({strScript, "start"}, result, bOwnGroup);
    const unsigned nPort = AgentPort(InstalledConfigFile());
    const bool bListening = bStarted && AgentListens(nPort);
    // A stop signal is read once: one that came as the agent was found listening fails the start
    // as well, and must not leave that agent running beside the one the put-back starts.
    const bool bInterrupted = Interrupted() != 0;
    if (!bListening || bInterrupted)
        StopAgents(FindAgents(), true);
    PrintListing();
    if (bInterrupted)
        return false;
    if (!result.bStarted)
        Error(result.nErrno, "Error running %s", strScript.c_str());
    else if (!bStarted)
        std::printf("\n%s start ended with %s %d\n", strScript.c_str(),
                    result.nSignal != 0 ? "signal" : "exit status", result.nSignal != 0 ? result.nSignal : result.nExitStatus);
    else if (!bListening)
        PrintAgentNotStarted(nPort);
    return bListening;
}

void LinkLine(const std::string &strLink, const std::string &strTarget)
{
    std::printf("  Linking:  %s... ", strLink.c_str());
    std::printf("%s\n", symlink(strTarget.c_str(), strLink.c_str()) == 0 ? "" : own_strerror(errno));
}

void WriteSystemdUnit()
{
    std::printf("  Writing:  %s... ", kSystemdUnit);
    CReplacementFile unit(kSystemdUnit);
    const bool bWritten = unit.Open() && unit.Write(kSystemdUnitText) && unit.Commit(0644, getuid(), getgid());
    std::printf("%s\n", bWritten ? "" : unit.Status().c_str());
    if (!bWritten)
        return;
    if (mkdir(kSystemdWantsDir, 0755) != 0 && errno != EEXIST) {
        std::printf("  Creating: %s... %s\n", kSystemdWantsDir, own_strerror(errno));
        return;
    }
    LinkLine(kSystemdWantsLink, kSystemdUnit);
}

// The first executable "expect" on the search path, as its real path; empty when there is none.
std::string FindExpect()
{
    const char *pszPath = std::getenv("PATH");
    const std::string strPath = pszPath != nullptr ? pszPath : "/bin:/usr/bin:/usr/local/bin:/sbin:/usr/sbin";
    char szCwd[PATH_MAX];
    const std::string strCwd = getcwd(szCwd, sizeof szCwd) != nullptr ? szCwd : ".";
    std::size_t nFrom = 0;
    for (;;) {
        const std::size_t nColon = strPath.find(':', nFrom);
        std::string strDir = strPath.substr(nFrom, nColon == std::string::npos ? std::string::npos : nColon - nFrom);
        // A relative entry (the empty one is ".") means the working directory the installer has.
        if (strDir.empty() || strDir[0] != '/')
            strDir = strCwd + "/" + (strDir.empty() ? "." : strDir);
        const std::string strCandidate = strDir + "/expect";
        struct stat status;
        char szReal[PATH_MAX];
        if (stat(strCandidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            access(strCandidate.c_str(), X_OK) == 0 && realpath(strCandidate.c_str(), szReal) != nullptr)
            return szReal;
        if (nColon == std::string::npos)
            return std::string();
        nFrom = nColon + 1;
    }
}

}  // namespace

bool StopAgent(bool &bOwnStopped)
{
    bOwnStopped = false;
    if (nStartNow == 0)
        return true;
    std::printf("\nStopping Agent\n  If the agent is running it will be stopped.\n");
    const std::vector<AgentProcess> agents = FindAgents();
    bOwnStopped = StopAgents(agents, false);
    if (agents.empty())
        std::printf("  Agent not found.\n");
    return true;
}

bool SaveKey(int nConfirm)
{
    for (;;) {
        if (nKeyType != KEY_SECURITY && nKeyType != KEY_INSTALLATION)
            return true;
        std::printf("\nInstalling Security Key\n");
        std::fflush(stdout);
        ChildProgram agent =
            ChildOfTheRun({InstalledFile(kAgentProgram), nKeyType == KEY_INSTALLATION ? "-i" : "-k0", szSecurityKey});
        agent.bCaptureOutput = true;
        agent.nUmask = 077;
        ChildResult result;
        const bool bRan = RunChild(agent, result);
        if (!result.bStarted)
            Error(result.nErrno, "Error running %s", agent.argv[0].c_str());

        // The agent's report begins at its first line that names QUMA.
        const std::vector<std::string> lines = Lines(result.strOutput);
        std::size_t nFirst = 0;
        while (nFirst < lines.size() && lines[nFirst].find("QUMA") == std::string::npos)
            nFirst++;
        if (nFirst == lines.size())
            nFirst = 0;
        const char *pszValid = nKeyType == KEY_INSTALLATION ? "Status ...: OK" : "Key 0 ...: Valid";
        bool bValid = false;
        for (std::size_t i = nFirst; i < lines.size(); i++) {
            std::printf("  %s\n", lines[i].c_str());
            bValid = bValid || lines[i] == pszValid;
        }
        if (bRan && bValid)
            return true;
        if (nConfirm == 0 || Interrupted() != 0)
            return false;
        GetSecurityKey("The specified installation key could not be used.");
    }
}

bool Autostart(std::vector<SavedEntry> &before)
{
    before.clear();
    std::printf("\nUpdating Autostart Tables\n");
    bool bWritable = access(kInitDir, W_OK) == 0;
    for (const char *pszDir : kRunLevelDirs)
        bWritable = bWritable && access(pszDir, W_OK) == 0;
    if (!bWritable) {
        const std::string strContact =
            Format("Please contact Talvik AG immediately at %s.", kSupportAddress);
        const char *const aError[] = {
            "",
            "-------------------------- E r r o r -----------------------",
            "The autostart directories cannot be found on this system.",
            strContact.c_str(),
            "",
        };
        PrintArray(aError);
        return true;
    }

    const std::string strScript = std::string(kInitDir) + "/" + kStartScript;
    std::vector<std::string> links;
    for (const char *pszDir : kRunLevelDirs)
        links.push_back(std::string(pszDir) + "/" + kLinkName);
    std::vector<std::string> oldEntries = links;
    oldEntries.insert(oldEntries.end(), {kSystemdWantsLink, kSystemdUnit, strScript});
    // Everything this may change, as it is now; the directory of systemd's wants links last, so
    // that it is put back after the link in it.
    for (const std::string &strEntry : oldEntries) {
        SavedEntry entry;
        if (SaveEntry(strEntry, entry))
            before.push_back(entry);
    }
    SavedEntry wantsDir;
    if (SaveEntry(kSystemdWantsDir, wantsDir))
        before.push_back(wantsDir);
    for (const std::string &strEntry : oldEntries)
        if (unlink(strEntry.c_str()) == 0)
            std::printf("  Removing: %s... \n", strEntry.c_str());
    if (nAutostart == 0)
        return true;

    std::string strStatus;
    CopyBinaryFile(InstalledFile(kStartScript), strScript, 0744, strStatus);
    std::printf("  Copying:  %s... %s\n", strScript.c_str(), strStatus.c_str());
    for (const std::string &strLink : links)
        LinkLine(strLink, strScript);
    if (access(kSystemdRunning, F_OK) == 0)
        WriteSystemdUnit();
    return true;
}

bool StartAgent()
{
    return nStartNow == 0 || StartInstalledAgent("Starting The Agent", false);
}

bool RestartAgent()
{
    const std::string strScript = InstalledFile(kStartScript);
    if (access(strScript.c_str(), X_OK) != 0) {
        std::printf("\nError: %s cannot be run (%s) - the agent was left stopped.\n", strScript.c_str(),
                    own_strerror(errno));
        return false;
    }
    // The put-back runs whole: Ctrl-C or a hang-up at the terminal meanwhile must not reach the
    // start script (or the agent, until it has left the terminal's session).
    return StartInstalledAgent("Restarting The Agent", true);
}

bool ReplaceCommander(const std::string &strPath)
{
    ChildResult result;
    // A program ended by the run's stop signal says nothing about whether it can run.
    if (RunQuietly({strPath, "-v"}, result) || Interrupted() != 0)
        return true;

    const std::string strExpect = FindExpect();
    const std::string strKept = strPath + ".dist";
    bool bReplaced = false;
    if (!strExpect.empty() && rename(strPath.c_str(), strKept.c_str()) == 0) {
        bReplaced = symlink(strExpect.c_str(), strPath.c_str()) == 0;
        if (!bReplaced)
            rename(strKept.c_str(), strPath.c_str());
    }
    if (!bReplaced) {
        std::printf("\n");
        Underline("%s", "Warning");
        std::printf(" - the qlx-commander executable included in this kit\n"
                    "may not be suitable for this system.  Please contact Talvik AG.\n\n");
    }
    return true;
}
