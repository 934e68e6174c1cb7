// Stopping and starting agents, boot-time start entries and the qlx-commander replacement, run as
// root in the sandbox.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/installer/InstallerSandbox.h"

using namespace installer_test;

namespace {

// Starts four processes in the sandbox: two root agents (one a shell whose command line carries a
// key), an agent of another user, and a root process that merely mentions the agent.
constexpr const char *kStartProcesses =
    "mkdir -p /tmp/a /tmp/b && cp /bin/sleep /tmp/a/TalvikJOMAgent && cp /bin/sh /tmp/b/TalvikJOMAgent\n"
    "chmod 755 /tmp/a /tmp/b /tmp/a/TalvikJOMAgent\n"
    "/tmp/a/TalvikJOMAgent 300 & root1=$!\n"
    "/tmp/b/TalvikJOMAgent -c 'sleep 300; :' -K0 Kx9-running & root2=$!\n"
    "setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/a/TalvikJOMAgent 300 & user=$!\n"
    "sh -c 'sleep 300; :' TalvikJOMAgent & mention=$!\n"
    "sleep 0.3\n";

// What the agent of the installation directory listens on a moment after the installer ended:
// the started agent keeps serving.
const std::string strReportNewAgent = std::string(kListeningAgents) + "sleep 0.5\necho \"new: $(listening_agents)\"\n";

}  // namespace

// Adds nothing to InstallerSandbox, so every test below uses its Run, Exists, Content, Mode,
// Changed and Kit helpers as they are.
class AgentControl : public InstallerSandbox {};

// With -s y, each process whose executable is named TalvikJOMAgent is stopped, whichever user runs
// it. The process that only carries the name as an argument keeps running, and the installed agent
// is started afterwards.
TEST_F(AgentControl, RunningAgentsAreStoppedAndTheNewOneStarted)
{
    // The script runs in one order: the four processes start, certificates are made, and the
    // installer runs with its status echoed. Then each process is reported by its shell variable
    // (root1, root2, user, mention), and after a 0.5 s pause the listeners are printed with a
    // "new: " prefix.
    const SandboxRun run = Run(std::string(kStartProcesses) + kMakeCertificates +
                               "./JOMInstaller -c n -k key -a n -s y; echo \"status=$?\"\n" +
                               ReportProcesses({"root1", "root2", "user", "mention"}) + strReportNewAgent);
    // A missing "status=0" line prints the whole raw output, so the cause of a non-zero exit shows
    // in the failure.
    EXPECT_NE(run.strPlain.find("status=0\n"), std::string::npos) << run.strOutput;
    // "mention" runs /bin/sh with TalvikJOMAgent only as its argument zero, so it must stay alive
    // while the three real agents are gone.
    for (const char *pszReport : {"root1=gone", "root2=gone", "user=gone", "mention=alive"})
        EXPECT_NE(run.strPlain.find(pszReport), std::string::npos) << pszReport << "\n" << run.strPlain;

    // If the heading is missing, find returns npos and substr throws std::out_of_range, which
    // fails the test instead of searching the wrong text.
    const std::string strStop = run.strPlain.substr(run.strPlain.find("\nStopping Agent\n"));
    EXPECT_NE(strStop.find(" /tmp/a/TalvikJOMAgent 300\n  Stopping agent, pid="), std::string::npos) << strStop;
    // The key Kx9-running has 11 characters but is listed as eight '#' characters, so the mask
    // shows neither the key nor its length.
    EXPECT_NE(strStop.find(" /tmp/b/TalvikJOMAgent -c sleep 300; : -K0 ########\n"), std::string::npos) << strStop;
    // The agent started with setpriv as uid 65534 is listed under the name nobody, with a run time
    // of 00:00:00.
    EXPECT_NE(strStop.find(" nobody   00:00:00 /tmp/a/TalvikJOMAgent 300\n"), std::string::npos) << strStop;
    // Only the text before "Creating Directory" is counted: exactly three agent lines (root1,
    // root2 and user), so the mentioning shell is never listed.
    EXPECT_EQ(Count(strStop.substr(0, strStop.find("\nCreating Directory")), "  Agent process: "), 3u);
    EXPECT_EQ(Count(strStop, ", status=Success\n"), 3u);
    // The raw output is searched, not the plain one, so the key must not appear anywhere the
    // installer wrote.
    EXPECT_EQ(run.strOutput.find("Kx9-running"), std::string::npos);

    // The start section must name the installed agent and not the stopped one in /tmp/a. The agent
    // must then be listening on 7251, the port AgentPort falls back to when no port is configured.
    const std::string strStart = run.strPlain.substr(run.strPlain.find("\nStarting The Agent\n"));
    EXPECT_NE(strStart.find(" /opt/Talvik/JOM/TalvikJOMAgent"), std::string::npos) << strStart;
    EXPECT_EQ(strStart.find("/tmp/a/TalvikJOMAgent"), std::string::npos) << strStart;
    EXPECT_NE(run.strPlain.find("new: listening=7251 pid="), std::string::npos) << run.strPlain;
}

// A first install with -s n places the agent. It is then started as uid 65534 and holds the port,
// and a second install with -s y must stop it, list its user and start a new agent on the same
// port.
TEST_F(AgentControl, AgentOfTheInstallationRunByAnotherUserIsStopped)
{
    // An installation whose agent another user runs; it holds the port.
    const SandboxRun run = Run(std::string(kListeningAgents) + kMakeCertificates +
                               "./JOMInstaller -c n -k key -a n -s n > /dev/null || exit 1\n" +
                               StartInstalledAgent("setpriv --reuid=65534 --regid=65534 --clear-groups") +
                               "echo \"before: $(listening_agents)\"\n" +
                               kMakeCertificates + "./JOMInstaller -c n -k key -a n -s y; echo \"status=$?\"\n" +
                               ReportProcesses({"old"}) + "echo \"new: $(listening_agents | grep -v \" pid=$old$\")\"\n");
    // ASSERT rather than EXPECT: without the old agent listening, the later checks would prove
    // nothing.
    ASSERT_NE(run.strPlain.find("before: listening=7251 pid="), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("status=0\n"), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("old=gone"), std::string::npos);
    // grep -v drops the listener line whose pid is the old agent's, so a match here must come from
    // a different process.
    EXPECT_NE(run.strPlain.find("new: listening=7251 pid="), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("\nInstallation completed.\n"), std::string::npos);

    // Listed with its user.
    const std::string strStop = run.strPlain.substr(run.strPlain.find("\nStopping Agent\n"));
    // The installed agent appears with its -T argument, followed directly by the stop line.
    const std::size_t nStopped = strStop.find(" /opt/Talvik/JOM/TalvikJOMAgent -T\n  Stopping agent, pid=");
    ASSERT_NE(nStopped, std::string::npos) << strStop;
    // rfind goes back from the stop line to the "Agent process:" line that heads the same entry.
    // The text between them holds that entry's user column.
    const std::size_t nLine = strStop.rfind("  Agent process: ", nStopped);
    ASSERT_NE(nLine, std::string::npos) << strStop;
    EXPECT_NE(strStop.substr(nLine, nStopped - nLine).find(" nobody "), std::string::npos) << strStop;
}

// With -s n no agent is stopped or started, although the same four processes run; the agent file
// is still installed.
TEST_F(AgentControl, NotStartingNowLeavesRunningAgentsAlone)
{
    const SandboxRun run = Run(std::string(kStartProcesses) + kMakeCertificates +
                               "./JOMInstaller -c n -k key -a n -s n; echo \"status=$?\"\n" +
                               ReportProcesses({"root1", "root2", "user", "mention"}));
    EXPECT_NE(run.strPlain.find("status=0\n"), std::string::npos) << run.strOutput;
    EXPECT_NE(run.strPlain.find("root1=alive"), std::string::npos);
    EXPECT_NE(run.strPlain.find("root2=alive"), std::string::npos);
    EXPECT_EQ(run.strPlain.find("Stopping Agent"), std::string::npos);
    EXPECT_EQ(run.strPlain.find("Starting The Agent"), std::string::npos);
    EXPECT_TRUE(Exists("/opt/Talvik/JOM/TalvikJOMAgent"));
}

// With no agent running, the stop section prints its notice and "Agent not found." in that order,
// and the installer still exits 0.
TEST_F(AgentControl, NoAgentRunning)
{
    const SandboxRun run = Run(std::string(kMakeCertificates) + "./JOMInstaller -c n -k key -a n -s y");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_NE(run.strPlain.find("\nStopping Agent\n  If the agent is running it will be stopped.\n  Agent not found.\n"),
              std::string::npos)
        << run.strPlain;
}

// The test creates /run/systemd/system before the install. With -a y, a systemd unit is expected,
// enabled through a wants link, next to the rc3.d start link.
TEST_F(AgentControl, BootTimeEntriesWithSystemd)
{
    const SandboxRun run = Run(std::string("mkdir -p /run/systemd/system\n") + kMakeCertificates +
                               "./JOMInstaller -c n -k key -a y -s n");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    const std::string strUnit = "/etc/systemd/system/TalvikJOMStart.service";
    const std::string strWants = "/etc/systemd/system/multi-user.target.wants/TalvikJOMStart.service";
    // The unit must be exactly 0644, whatever the umask of the installer.
    EXPECT_EQ(Mode(strUnit), 0644u);
    const std::string strText = Content(strUnit);
    EXPECT_NE(strText.find("\nType=forking\n"), std::string::npos) << strText;
    EXPECT_NE(strText.find("\nExecStart=/etc/init.d/TalvikJOMStart start\n"), std::string::npos) << strText;
    EXPECT_NE(strText.find("\nWantedBy=multi-user.target\n"), std::string::npos) << strText;
    ASSERT_TRUE(std::filesystem::is_symlink(Changed(strWants)));
    // The wants link must hold the absolute unit path, not a relative one.
    EXPECT_EQ(std::filesystem::read_symlink(Changed(strWants)), strUnit);
    EXPECT_TRUE(std::filesystem::is_symlink(Changed("/etc/rc3.d/S99Talvik")));
    EXPECT_NE(run.strPlain.find("  Writing:  " + strUnit + "... \n"), std::string::npos) << run.strPlain;
}

// Entries an earlier install left in every place (rc2 to rc5 links, the init.d script, the unit
// and its wants link) must each be removed and reported when -a n is given.
TEST_F(AgentControl, AutostartOffRemovesEveryEntry)
{
    // Entries of an earlier installation, then an installation without boot-time start.
    const SandboxRun run = Run(std::string("mkdir -p /run/systemd/system /etc/systemd/system/multi-user.target.wants\n"
                                           "echo old > /etc/init.d/TalvikJOMStart\n"
                                           "for l in 2 3 4 5; do ln -s /etc/init.d/TalvikJOMStart /etc/rc$l.d/S99Talvik; done\n"
                                           "echo old > /etc/systemd/system/TalvikJOMStart.service\n"
                                           "ln -s /etc/systemd/system/TalvikJOMStart.service "
                                           "/etc/systemd/system/multi-user.target.wants/TalvikJOMStart.service\n") +
                               kMakeCertificates + "./JOMInstaller -c n -k key -a n -s n");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    for (const char *pszEntry : {"/etc/rc2.d/S99Talvik", "/etc/rc3.d/S99Talvik", "/etc/rc4.d/S99Talvik",
                                 "/etc/rc5.d/S99Talvik", "/etc/systemd/system/multi-user.target.wants/TalvikJOMStart.service",
                                 "/etc/systemd/system/TalvikJOMStart.service", "/etc/init.d/TalvikJOMStart"}) {
        EXPECT_FALSE(Exists(pszEntry)) << pszEntry;
        EXPECT_NE(run.strPlain.find(std::string("  Removing: ") + pszEntry + "... \n"), std::string::npos) << pszEntry;
    }
    // With autostart off, no link of any kind may be created.
    EXPECT_EQ(run.strPlain.find("  Linking:"), std::string::npos);
}

// rc4.d is removed and no -a option is given. The installer reports the error block but still
// completes with status 0, and it writes no init.d script.
TEST_F(AgentControl, MissingRunLevelDirectoryIsReportedAndTheInstallationGoesOn)
{
    const SandboxRun run = Run(std::string("rm -r /etc/rc4.d\n") + kMakeCertificates + "./JOMInstaller -c n -k key -s n");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_NE(run.strPlain.find("\nUpdating Autostart Tables\n\n"
                                "-------------------------- E r r o r -----------------------\n"
                                "The autostart directories cannot be found on this system.\n"),
              std::string::npos)
        << run.strPlain;
    EXPECT_FALSE(Exists("/etc/init.d/TalvikJOMStart"));
    EXPECT_NE(run.strPlain.find("\nInstallation completed.\n"), std::string::npos);
}

// The kit archive _data.0 is unpacked, its qlx-commander replaced by a script that exits 1, and
// the archive packed again. Each case then runs the installer with a different PATH for it alone.
TEST_F(AgentControl, UnusableCommanderIsReplacedByExpect)
{
    // A kit whose qlx-commander cannot run here, and an "expect" in a directory that PATH names
    // relative to the kit directory (or, with PATH empty, in the kit directory itself).
    const std::string strBrokenKit = "mkdir /tmp/x && tar -C /tmp/x -xf _data.0\n"
                                     "printf '#!/bin/sh\\nexit 1\\n' > /tmp/x/qlx-commander\n"
                                     "tar -C /tmp/x -cf _data.0 .\n"
                                     "mkdir -p tools && printf '#!/bin/sh\\n' > tools/expect && chmod 755 tools/expect\n" +
                                     std::string(kMakeCertificates);
    const std::string strCommander = "/opt/Talvik/JOM/qlx-commander";
    // Each case gives the PATH set-up placed before the installer and the link target expected
    // relative to Kit().
    const struct {
        const char *szName;
        const char *szPath;    // the installer's search path, after any set-up
        const char *szExpect;  // the link's target, empty when none is found
    } aCases[] = {
        {"relative entry", "PATH=/nowhere:tools", "/tools/expect"},
        {"empty search path", "cp tools/expect . && PATH=", "/expect"},
        {"no expect", "PATH=/nowhere", ""},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // The prefix and the command join into one shell line, so PATH changes only for the
        // installer. For example, "cp tools/expect . && PATH=" + " ./JOMInstaller" gives "PATH=
        // ./JOMInstaller", an empty PATH for the installer only.
        const SandboxRun run = Run(strBrokenKit + c.szPath + " ./JOMInstaller -c n -k key -a n -s n");
        ASSERT_EQ(run.nStatus, 0) << run.strOutput;
        // An empty szExpect marks the case where no expect is found and nothing may be replaced.
        if (*c.szExpect != '\0') {
            ASSERT_TRUE(std::filesystem::is_symlink(Changed(strCommander)));
            // "PATH=/nowhere:tools" must resolve "tools" against the kit directory. The link
            // target is then Kit() + "/tools/expect", an absolute path.
            EXPECT_EQ(std::filesystem::read_symlink(Changed(strCommander)), Kit() + c.szExpect);
            // The unusable commander is kept byte for byte beside the link, under the .dist
            // suffix.
            EXPECT_EQ(Content(strCommander + ".dist"), "#!/bin/sh\nexit 1\n");
            EXPECT_EQ(run.strPlain.find("Warning"), std::string::npos);
        } else {
            // Without expect the commander stays a plain file, no .dist copy is made, and the
            // warning is printed instead.
            EXPECT_FALSE(std::filesystem::is_symlink(Changed(strCommander)));
            EXPECT_FALSE(Exists(strCommander + ".dist"));
            EXPECT_NE(run.strPlain.find("\nWarning - the qlx-commander executable included in this kit\n"
                                        "may not be suitable for this system.  Please contact Talvik AG.\n"),
                      std::string::npos)
                << run.strPlain;
        }
    }
    // The kit's own qlx-commander runs: it stays.
    const SandboxRun run = Run(std::string(kMakeCertificates) + "./JOMInstaller -c n -k key -a n -s n");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_FALSE(std::filesystem::is_symlink(Changed(strCommander)));
    EXPECT_FALSE(Exists(strCommander + ".dist"));
}
