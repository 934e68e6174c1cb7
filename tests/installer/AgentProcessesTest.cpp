// Finding running agents in /proc: by the executable's name, whoever runs them, never by a text on
// a command line, and listed with their users and their keys masked.
#include "installer/AgentProcesses.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/common/TempDir.h"

namespace {

struct FakeProcess {
    int nPid;
    const char *szExe;
    std::string strCmdline;  // arguments separated by NULs
    int nEffectiveUid;
};

// A /proc with the processes' exe links, command lines, status and stat files.
void MakeProc(const TempDir &dir, const std::vector<FakeProcess> &processes)
{
    for (const FakeProcess &p : processes) {
        const std::string strProc = dir / std::to_string(p.nPid);
        std::filesystem::create_directory(strProc);
        std::filesystem::create_symlink(p.szExe, strProc + "/exe");
        WriteWholeFile(strProc + "/cmdline", p.strCmdline);
        WriteWholeFile(strProc + "/status", "Name:\tx\nUid:\t0\t" + std::to_string(p.nEffectiveUid) + "\t0\t0\n");
        // utime + stime = 9246100 + 100 ticks at 100 a second: 1 day, 01:41:02.
        WriteWholeFile(strProc + "/stat", std::to_string(p.nPid) + " (Talvik JOM) S 1 1 1 0 -1 0 0 0 0 0 9246100 100 0 0\n");
    }
    std::filesystem::create_directory(dir / "self");
}

}  // namespace

TEST(AgentProcesses, FoundByExecutableWithKeysMasked)
{
    if (sysconf(_SC_CLK_TCK) != 100)
        GTEST_SKIP() << "the stat fixture counts 100 ticks a second";
    TempDir proc;
    using namespace std::string_literals;
    MakeProc(proc, {
                       {812, "/opt/Talvik/JOM/TalvikJOMAgent", "/opt/Talvik/JOM/TalvikJOMAgent\0-T\0"s, 0},
                       {77, "/opt/old/TalvikJOMAgent (deleted)", "./TalvikJOMAgent\0-K0\0secret\0-I\0as:k\0"s, 0},
                       {90, "/usr/bin/less", "less\0TalvikJOMAgent.cfg\0"s, 0},
                       {91, "/home/u/TalvikJOMAgent", "/home/u/TalvikJOMAgent\0"s, 65534},
                       {92, "/opt/TalvikJOMAgent.bak", "x\0"s, 0},
                       {93, "/opt/x/TalvikJOMAgent", "/opt/x/TalvikJOMAgent\0/k3\0key\nwith newline\0"s, 0},
                   });
    const std::vector<AgentProcess> agents = FindAgents(proc.Path().c_str());
    ASSERT_EQ(agents.size(), 4u);
    EXPECT_EQ(agents[0].pid, 77);
    EXPECT_EQ(agents[0].strLine, "   77 root     1-01:41:02 ./TalvikJOMAgent -K0 ######## -I ########\n");
    EXPECT_EQ(agents[1].pid, 91);
    EXPECT_EQ(agents[1].strLine, "   91 nobody   1-01:41:02 /home/u/TalvikJOMAgent\n");
    EXPECT_EQ(agents[2].pid, 93);
    EXPECT_EQ(agents[2].strLine, "   93 root     1-01:41:02 /opt/x/TalvikJOMAgent /k3 ########\n");
    EXPECT_EQ(agents[3].pid, 812);
    EXPECT_EQ(agents[3].strLine, "  812 root     1-01:41:02 /opt/Talvik/JOM/TalvikJOMAgent -T\n");
    EXPECT_EQ(ProcessListingHeading(), "  PID USER         TIME COMMAND\n");
}

// A process that ends while the scan reads its files (the reads then fail, ESRCH) is no reason to
// stop the scan: here its files are directories, which fail to read alike.
TEST(AgentProcesses, AProcessThatEndsWhileScannedDoesNotStopTheScan)
{
    TempDir proc;
    using namespace std::string_literals;
    MakeProc(proc, {
                       {40, "/opt/Talvik/JOM/TalvikJOMAgent", ""s, 0},
                       {812, "/opt/Talvik/JOM/TalvikJOMAgent", "/opt/Talvik/JOM/TalvikJOMAgent\0-T\0"s, 0},
                   });
    for (const char *szFile : {"cmdline", "status", "stat"}) {
        const std::string strPath = proc / ("40/" + std::string(szFile));
        std::filesystem::remove(strPath);
        std::filesystem::create_directory(strPath);
    }
    std::vector<AgentProcess> agents;
    ASSERT_NO_THROW(agents = FindAgents(proc.Path().c_str()));
    ASSERT_FALSE(agents.empty());
    EXPECT_EQ(agents.back().pid, 812);
}

namespace {

pid_t Start(const std::vector<std::string> &argv, bool bOwnGroup)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (bOwnGroup)
            setpgid(0, 0);
        std::vector<char *> args;
        for (const std::string &strArg : argv)
            args.push_back(const_cast<char *>(strArg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits until the process runs the file (rather than the test's own).
bool RunsFile(pid_t pid, const std::string &strFile)
{
    for (int nTry = 0; nTry < 500; nTry++) {
        char szExe[4096] = {};
        if (readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), szExe, sizeof szExe - 1) > 0 && szExe == strFile)
            return true;
        usleep(10000);
    }
    return false;
}

bool KilledByKill(pid_t pid)
{
    int nStatus = 0;
    return waitpid(pid, &nStatus, 0) == pid && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
}

}  // namespace

TEST(AgentProcesses, StopsOnlyTheAgentItChecked)
{
    // The installation's agent, whose file is then replaced as a re-install does while it runs;
    // another directory's agent; and a shell whose command line merely mentions the agent.
    TempDir dir;
    std::filesystem::create_directories(dir / "own");
    std::filesystem::create_directories(dir / "other");
    const std::string strOwn = dir / "own/TalvikJOMAgent";
    const std::string strOther = dir / "other/TalvikJOMAgent";
    for (const std::string &strAgent : {strOwn, strOther}) {
        std::filesystem::copy_file("/bin/sleep", strAgent);
        std::filesystem::permissions(strAgent, std::filesystem::perms::owner_all);
    }
    const pid_t pidOwn = Start({strOwn, "60"}, false);
    const pid_t pidOther = Start({strOther, "60"}, false);
    const pid_t pidMention = Start({"/bin/sh", "-c", "sleep 60; :", "TalvikJOMAgent"}, true);
    ASSERT_GT(pidOwn, 0);
    ASSERT_GT(pidOther, 0);
    ASSERT_GT(pidMention, 0);
    ASSERT_TRUE(RunsFile(pidOwn, strOwn));
    ASSERT_TRUE(RunsFile(pidOther, strOther));
    std::filesystem::copy_file("/bin/sleep", strOwn + ".new");
    std::filesystem::rename(strOwn + ".new", strOwn);

    for (const AgentProcess &agent : FindAgents())
        EXPECT_NE(agent.pid, pidMention);
    bool bOwn = true;
    EXPECT_EQ(StopAgentProcess(pidMention, strOwn, false, bOwn), ESRCH) << "not an agent: left alone";
    EXPECT_FALSE(bOwn);
    EXPECT_EQ(StopAgentProcess(pidOther, strOwn, true, bOwn), ESRCH) << "not the installation's: left alone";
    EXPECT_FALSE(bOwn);
    EXPECT_EQ(StopAgentProcess(pidOwn, strOwn, true, bOwn), 0) << "its file replaced, still the installation's";
    EXPECT_TRUE(bOwn);
    EXPECT_TRUE(KilledByKill(pidOwn));
    EXPECT_EQ(StopAgentProcess(pidOwn, strOwn, false, bOwn), ESRCH) << "gone";
    EXPECT_FALSE(bOwn);
    EXPECT_EQ(StopAgentProcess(pidOther, strOwn, false, bOwn), 0);
    EXPECT_FALSE(bOwn);
    EXPECT_TRUE(KilledByKill(pidOther));

    int nStatus = 0;
    EXPECT_EQ(waitpid(pidMention, &nStatus, WNOHANG), 0) << "still running";
    kill(-pidMention, SIGKILL);
    waitpid(pidMention, &nStatus, 0);
}

// The wait after a stop ends when the stopped agents have ended (not yet waited for by their parent
// is ended enough), and names those that still run when the time is up.
TEST(AgentProcesses, AwaitEndNamesTheAgentsThatStillRun)
{
    TempDir dir;
    const std::string strAgent = dir / "TalvikJOMAgent";
    std::filesystem::copy_file("/bin/sleep", strAgent);
    std::filesystem::permissions(strAgent, std::filesystem::perms::owner_all);
    const pid_t pidStopped = Start({strAgent, "60"}, false);
    const pid_t pidRunning = Start({strAgent, "60"}, false);
    ASSERT_TRUE(RunsFile(pidStopped, strAgent));
    ASSERT_TRUE(RunsFile(pidRunning, strAgent));

    std::vector<StoppedAgent> stopped(2);
    bool bOwn = false;
    ASSERT_EQ(StopAgentProcess(pidStopped, strAgent, true, bOwn, "/proc", &stopped[0]), 0);
    EXPECT_EQ(stopped[0].pid, pidStopped);
    // One that was never signalled stands for one that does not end.
    stopped[1] = {pidRunning, CDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pidRunning, 0)))};
    ASSERT_TRUE(stopped[1].fdProcess.Valid());
    EXPECT_EQ(AwaitEnd(stopped, std::chrono::milliseconds(500)), std::vector<pid_t>{pidRunning});

    kill(pidRunning, SIGKILL);
    EXPECT_TRUE(KilledByKill(pidStopped));
    EXPECT_TRUE(KilledByKill(pidRunning));
}
