// Finding running agents in /proc: by the executable's name, whoever runs them, never by a text on
// a command line, and listed with their users and their keys masked.
#include "installer/AgentProcesses.h"

#include <gtest/gtest.h>
#include <signal.h>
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

TEST(AgentProcesses, StopsOnlyTheAgentItChecked)
{
    // A program named like the agent, and a shell whose command line merely mentions it.
    TempDir dir;
    const std::string strAgent = dir / "TalvikJOMAgent";
    std::filesystem::copy_file("/bin/sleep", strAgent);
    std::filesystem::permissions(strAgent, std::filesystem::perms::owner_all);
    const pid_t pidAgent = fork();
    if (pidAgent == 0) {
        execl(strAgent.c_str(), strAgent.c_str(), "60", nullptr);
        _exit(127);
    }
    const pid_t pidMention = fork();
    if (pidMention == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "/bin/sh", "-c", "sleep 60; :", "TalvikJOMAgent", nullptr);
        _exit(127);
    }
    ASSERT_GT(pidAgent, 0);
    ASSERT_GT(pidMention, 0);
    // Wait until the first child runs the agent's file rather than the test's own.
    bool bFound = false;
    for (int nTry = 0; nTry < 200 && !bFound; nTry++) {
        for (const AgentProcess &agent : FindAgents())
            bFound = bFound || agent.pid == pidAgent;
        if (!bFound)
            usleep(10000);
    }
    EXPECT_TRUE(bFound);
    for (const AgentProcess &agent : FindAgents())
        EXPECT_NE(agent.pid, pidMention);

    EXPECT_EQ(StopAgentProcess(pidMention), ESRCH) << "not an agent: left alone";
    EXPECT_EQ(StopAgentProcess(pidAgent), 0);
    int nStatus = 0;
    ASSERT_EQ(waitpid(pidAgent, &nStatus, 0), pidAgent);
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL);
    EXPECT_EQ(StopAgentProcess(pidAgent), ESRCH) << "gone";

    EXPECT_EQ(waitpid(pidMention, &nStatus, WNOHANG), 0) << "still running";
    kill(-pidMention, SIGKILL);
    waitpid(pidMention, &nStatus, 0);
}
