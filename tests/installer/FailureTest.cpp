// Runs that must fail, with exit status 1 (or by the signal that stopped them), before or without
// harming what is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "tests/installer/InstallerSandbox.h"
#include "tests/installer/TerminalShell.h"

using namespace installer_test;

namespace {

constexpr const char *kOldConfig = "DEBUG 2\nPORT_NO 7300\n";

constexpr const char *kInstalledConfig = "/opt/Talvik/JOM/TalvikJOMAgent.cfg";

// A running agent and an installed configuration that a failed run must leave as they were.
constexpr const char *kInstalledAgent =
    "mkdir -p /opt/Talvik/JOM && printf 'DEBUG 2\\nPORT_NO 7300\\n' > /opt/Talvik/JOM/TalvikJOMAgent.cfg\n"
    "cp /bin/sleep /opt/Talvik/JOM/TalvikJOMAgent && /opt/Talvik/JOM/TalvikJOMAgent 300 & agent=$!\n"
    "sleep 0.2\n";

constexpr const char *kInstallationDir = "/opt/Talvik/JOM";

// A running installation on port 7300 whose configuration has a mode and group of its own. The
// shell function save_before keeps in $T what a failed run must put back (the configuration's
// bytes and the key store); it has run once the installation stands.
const std::string kInstalledOn7300 =
    std::string(kListeningAgents) + kMakeCertificates +
    "save_before() {\n"
    "  cp /opt/Talvik/JOM/TalvikJOMAgent.cfg \"$T/before.cfg\" && rm -rf \"$T/keys\" && mkdir \"$T/keys\" &&\n"
    "  cp -p /opt/Talvik/JOM/Sun_*.arc \"$T/keys/\"\n"
    "}\n"
    "./JOMInstaller -c n -k key -a n -s n -p 7300 < /dev/null > /dev/null || exit 1\n"
    "chmod 640 /opt/Talvik/JOM/TalvikJOMAgent.cfg && chgrp 4 /opt/Talvik/JOM/TalvikJOMAgent.cfg\n"
    "save_before\n" +
    StartInstalledAgent() + "echo \"before: $(listening_agents)\"\n" + kMakeCertificates;

// Shell lines that print "now: " and the agents of the installation that listen, other than the
// one started before the run, on one line.
constexpr const char *kReportNow = "echo \"now: $(listening_agents | grep -v \" pid=$old$\" | tr '\\n' ' ')\"\n";

constexpr const char *kPutBack = "\nRestoring The Configuration\n  /opt/Talvik/JOM/TalvikJOMAgent.cfg... "
                                 "Put back as it was before the installation\n\nRestarting The Agent\n";
constexpr const char *kFilesStay = "\nThe program files in /opt/Talvik/JOM stay as this run installed them.\n";

// Defines the shell function await TEXT [COUNT]: it waits until the installer's output "$T/out"
// holds TEXT on COUNT lines (1).
constexpr const char *kAwait =
    "await() { until [ \"$(grep -cF -- \"$1\" \"$T/out\" 2>/dev/null)\" -ge \"${2:-1}\" ]; do sleep 0.05; done; }\n";

// Defines the shell function running_agents: the process numbers of those that run the installed
// agent, one a line.
constexpr const char *kRunningAgents =
    "running_agents() {\n"
    "  for p in /proc/[0-9]*; do\n"
    "    case \"$(readlink \"$p/exe\")\" in /opt/Talvik/JOM/TalvikJOMAgent*) echo \"${p#/proc/}\";; esac\n"
    "  done\n"
    "}\n";

// Shell lines that print "left: " and how many processes still run the installed agent, once the
// ones stopped a moment ago have had that moment to end.
constexpr const char *kReportLeft = "for i in $(seq 20); do [ -z \"$(running_agents)\" ] && break; sleep 0.1; done\n"
                                    "echo \"left: $(running_agents | wc -l)\"\n";

// The kit's start script notes each start n (0, 1 ...) as /tmp/start<n> and goes on once
// /tmp/go<n> is there (after 20 seconds at most).
constexpr const char *kStartsHeld =
    "mkdir /tmp/x && tar -C /tmp/x -xf _data.0\n"
    "printf '%s\\n' '#!/bin/sh' \"ROOT_DIR='<root-dir>'\" 'n=0; while [ -e /tmp/start$n ]; do n=$((n+1)); done'"
    " 'touch /tmp/start$n; i=0' 'until [ -e /tmp/go$n ] || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done'"
    " 'cd \"$ROOT_DIR\" || exit 1' 'exec \"$ROOT_DIR/TalvikJOMAgent\"' > /tmp/x/TalvikJOMStart\n"
    "tar -C /tmp/x -cf _data.0 .\n";

// Whether a process listing the run printed shows an agent: a line with a process number right
// after its heading.
bool ListsAnAgent(const std::string &strOutput)
{
    static const std::regex listed("PID USER +TIME COMMAND\n +[0-9]+ ");
    return std::regex_search(strOutput, listed);
}

// The output of a script in which a second run, started while the first (pid $first) ran, said
// "second: status=$? while pid=$first ran": it ended with status 1, naming the first.
void ExpectSecondRunKeptOut(const std::string &strOutput)
{
    std::smatch pid;
    ASSERT_TRUE(std::regex_search(strOutput, pid, std::regex("second: status=1 while pid=([0-9]+) ran\n"))) << strOutput;
    EXPECT_NE(strOutput.find("\nError: another installation is running (PID " + pid[1].str() +
                             ").\nInstallation aborting....\n"),
              std::string::npos)
        << strOutput;
}

// A valid installation key (its check bytes match), for an Authorization Server that never answers.
constexpr const char *kInstallationKey = "AEBA-GBAF-A2DS-SCJL-BNGA-4DSR-CCEA";

}  // namespace

class Failure : public InstallerSandbox {
protected:
    // What save_before kept is back: the configuration's bytes in strConfigFile with mode 0640 and
    // group 4, and the key store file by file with the same names, bytes and modes.
    void ExpectPutBack(const std::string &strConfigFile = kInstalledConfig)
    {
        const std::string strBefore = ReadWholeFile(m_dir / "before.cfg");
        EXPECT_NE(strBefore.find("\nPORT_NO\t7300\n"), std::string::npos);
        EXPECT_EQ(Content(strConfigFile), strBefore);
        struct stat status;
        ASSERT_EQ(stat(Changed(strConfigFile).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_gid, 4u);

        std::set<std::string> saved, now;
        for (const auto &entry : std::filesystem::directory_iterator(m_dir / "keys")) {
            const std::string strName = entry.path().filename().string();
            saved.insert(strName);
            const std::string strKey = std::string(kInstallationDir) + "/" + strName;
            EXPECT_EQ(Content(strKey), ReadWholeFile(entry.path().string())) << strName;
            ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
            EXPECT_EQ(Mode(strKey), status.st_mode & 07777) << strName;
        }
        for (const auto &entry : std::filesystem::directory_iterator(Changed(kInstallationDir))) {
            const std::string strName = entry.path().filename().string();
            if (strName.rfind("Sun_", 0) == 0 && strName.size() > 8 && strName.substr(strName.size() - 4) == ".arc")
                now.insert(strName);
        }
        EXPECT_FALSE(saved.empty());
        EXPECT_EQ(now, saved);
    }

    void ExpectNoTemporaryFiles()
    {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(m_dir / "changes"))
            EXPECT_EQ(entry.path().filename().string().find("talvik_tmp_"), std::string::npos) << entry.path();
    }

    // A failed run over the running installation on port 7300.
    struct PutBackRow {
        PutBackRow(const char *szName, std::string strScript, std::string strInput, std::string strSaid = "",
                   bool bOutputRead = true, std::string strConfigFile = kInstalledConfig,
                   std::function<void()> check = nullptr)
            : szName(szName), strScript(std::move(strScript)), strInput(std::move(strInput)),
              strSaid(std::move(strSaid)), bOutputRead(bOutputRead), strConfigFile(std::move(strConfigFile)),
              check(std::move(check))
        {
        }
        const char *szName;
        std::string strScript;  // ends by printing the installer's "status=<n>"
        std::string strInput;
        std::string strSaid;        // what the run says besides the put-back, or empty
        bool bOutputRead;           // false: the reader of the installer's output goes away
        std::string strConfigFile;  // the file that holds the configuration's bytes
        std::function<void()> check;  // more to check, or empty
    };

    // Each run ends with status 1, says what it put back, and leaves the configuration and the key
    // store as they were and one agent of the installation listening on 7300.
    void RunPutBackRows(const std::vector<PutBackRow> &rows)
    {
        for (const PutBackRow &c : rows) {
            SCOPED_TRACE(c.szName);
            const SandboxRun run = Run(kInstalledOn7300 + c.strScript + kReportNow, c.strInput);
            ASSERT_NE(run.strPlain.find("before: listening=7300 pid="), std::string::npos) << run.strPlain;
            EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
            EXPECT_EQ(run.strPlain.find("Installation completed."), std::string::npos);
            if (c.bOutputRead) {
                EXPECT_NE(run.strPlain.find(kPutBack), std::string::npos) << run.strPlain;
                EXPECT_NE(run.strPlain.find(kFilesStay), std::string::npos) << run.strPlain;
            }
            if (!c.strSaid.empty()) {
                EXPECT_NE(run.strPlain.find(c.strSaid), std::string::npos) << run.strPlain;
            }
            EXPECT_TRUE(std::regex_search(run.strPlain, std::regex("\nnow: listening=7300 pid=[0-9]+ \n")))
                << run.strPlain;
            ExpectPutBack(c.strConfigFile);
            ExpectNoTemporaryFiles();
            if (c.check)
                c.check();
        }
    }
};

TEST_F(Failure, MissingSSLFileStopsBeforeAnyAction)
{
    const SandboxRun run = Run(std::string(kInstalledAgent) + kMakeCertificates +
                               "rm jom-agent.crt && ./JOMInstaller -c n -k key; echo \"status=$?\"\n" +
                               ReportProcesses({"agent"}));
    EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("  jom-agent.crt       No such file or directory\n"), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("One or more required files cannot be found in the current directory.\n"
                                "Installation aborting....\n"),
              std::string::npos);
    EXPECT_NE(run.strPlain.find("agent=alive"), std::string::npos);
    EXPECT_EQ(Content("/opt/Talvik/JOM/TalvikJOMAgent.cfg"), kOldConfig);
    EXPECT_EQ(run.strPlain.find("Stopping Agent"), std::string::npos);
}

TEST_F(Failure, ConfigurationThatCannotBeRewrittenStopsBeforeAnyAction)
{
    const SandboxRun run = Run(std::string(kInstalledAgent) +
                               "mount --bind /opt/Talvik/JOM /opt/Talvik/JOM && mount -o remount,ro,bind /opt/Talvik/JOM\n" +
                               kMakeCertificates + "./JOMInstaller -c n -k key; echo \"status=$?\"\n" +
                               ReportProcesses({"agent"}));
    EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("\nError updating /opt/Talvik/JOM/TalvikJOMAgent.cfg - Read-only file system\n"),
              std::string::npos)
        << run.strPlain;
    EXPECT_NE(run.strPlain.find("agent=alive"), std::string::npos);
    EXPECT_EQ(Content("/opt/Talvik/JOM/TalvikJOMAgent.cfg"), kOldConfig);
}

TEST_F(Failure, UnusableInstallationDirectories)
{
    const struct {
        const char *szName;
        std::string strScript;
        const char *szExpected;
    } aCases[] = {
        {"the kit directory", "./JOMInstaller -c n -k key -d \"$KIT\"",
         "is the kit directory - the kit cannot be installed into itself.\n"},
        {"writable by the group", "mkdir -p -m 775 /srv/jom && ./JOMInstaller -c n -k key -d /srv/jom",
         "\nError: /srv/jom is writable by group or others.\nInstallation aborting....\n"},
        {"another user's", "mkdir -p /srv/jom && chown 65534 /srv/jom && ./JOMInstaller -c n -k key -d /srv/jom",
         "\nError: /srv/jom is owned by another user.\n"},
        {"a file", "mkdir -p /srv && touch /srv/jom && ./JOMInstaller -c n -k key -d /srv/jom",
         "\nError: /srv/jom is not a directory.\n"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(kMakeCertificates + c.strScript);
        EXPECT_EQ(run.nStatus, 1) << run.strOutput;
        EXPECT_NE(run.strPlain.find(c.szExpected), std::string::npos) << run.strPlain;
        EXPECT_EQ(run.strPlain.find("Copying Files"), std::string::npos);
        EXPECT_FALSE(Exists("/srv/jom/TalvikJOMAgent"));
    }
}

TEST_F(Failure, BadParametersPrintTheParameterList)
{
    const std::string strPortRange = "the port number must be a number from 1 to 65535";
    const struct {
        const char *szCommand;
        std::string strReason;  // said before the list; empty: the list alone
    } aCases[] = {
        {"./JOMInstaller -x 1", ""},
        {"./JOMInstaller -k key -", ""},
        {"./JOMInstaller -c n", ""},
        {"./JOMInstaller -c n -k", ""},
        {"./JOMInstaller -p 70000 -k key", strPortRange},
        {"./JOMInstaller -c n -k key -p 0", strPortRange},
        {"./JOMInstaller -c n -k key -p 7300abc", strPortRange},
        {"./JOMInstaller -d opt/x -k key", "Invalid directory specification - must start with a /"},
        {"./JOMInstaller -c n -k key -d \"/opt/x'y\"", "Invalid directory name - a single quote is not allowed"},
        {"./JOMInstaller -c n -k key -d \"$(printf '/opt/x\\ty')\"",
         "Invalid directory name - control characters are not allowed"},
        {"./JOMInstaller -c n -k key -d \"/$(printf %01023d 0)\"", "the value of -d is longer than 1023 characters"},
        {"./JOMInstaller -c n -k \"$(printf %0239d 0)\"", "a key may hold at most 238 characters"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szCommand);
        const SandboxRun run = Run(c.szCommand);
        EXPECT_EQ(run.nStatus, 1) << run.strOutput;
        // The kit is unpacked and checked first.
        EXPECT_NE(run.strPlain.find("  Unpacking _data.0...\n"), std::string::npos);
        const std::string strList = "\n\nParameters\n----------\n  -d  Directory,    default=/opt/Talvik/JOM\n"
                                    "  -p  Port number,  default=7251\n  -k  Security key,     \\ one of these\n"
                                    "  -i  Installation key, / is mandatory\n"
                                    "  -a  Autostart Y|y|1 or N|n|0, default = Yes\n"
                                    "  -s  Start now Y|y|1 or N|n|0, default = Yes\n"
                                    "  -c  Confirm   Y|y|1 or N|n|0, default = Yes\n\n\n"
                                    "  A security key or installation key is MANDATORY.\n";
        if (c.strReason.empty()) {
            EXPECT_EQ(run.strPlain.find("Error:"), std::string::npos) << run.strPlain;
        }
        EXPECT_NE(run.strPlain.find((c.strReason.empty() ? "" : "\nError: " + c.strReason + ".\n") + strList),
                  std::string::npos)
            << run.strPlain;
    }
}

TEST_F(Failure, KitAndTemporaryDirectoryProblems)
{
    const struct {
        const char *szName;
        const char *szScript;
        const char *szExpected;
    } aCases[] = {
        {"no archive", "cp JOMInstaller \"$T\" && cd \"$T\" && ./JOMInstaller -c n -k key", "\n_data.0 not found\n"},
        {"damaged archive", "echo damaged > _data.0 && ./JOMInstaller -c n -k key", "\nError unpacking _data.0\n"},
        {"read-only /tmp", "mount -t tmpfs -o ro tmpfs /tmp && ./JOMInstaller -c n -k key",
         " - Read-only file system\n"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(c.szScript);
        EXPECT_EQ(run.nStatus, 1) << run.strOutput;
        EXPECT_NE(run.strPlain.find(c.szExpected), std::string::npos) << run.strPlain;
    }
    const SandboxRun run = Run("mount -t tmpfs -o ro tmpfs /tmp && ./JOMInstaller");
    EXPECT_NE(run.strPlain.find("\nError creating /tmp/talvik_tmp_"), std::string::npos) << run.strPlain;
}

TEST_F(Failure, RefusedKeyUnattended)
{
    const SandboxRun run = Run(std::string(kMakeCertificates) + "./JOMInstaller -c n -k refused-key -s n", "",
                               JOM_STANDIN_KIT);
    EXPECT_EQ(run.nStatus, 1) << run.strOutput;
    EXPECT_NE(run.strPlain.find("  Key 0 ...: Invalid\n"), std::string::npos);
    EXPECT_EQ(run.strPlain.find("Updating Autostart Tables"), std::string::npos);
    EXPECT_EQ(run.strPlain.find("Installation completed."), std::string::npos);

    // An agent that cannot reach the Authorization Server exits 1.
    const SandboxRun runInstall = Run(std::string(kMakeCertificates) + "./JOMInstaller -c n -i 127.0.0.2:1:KEY -s n");
    EXPECT_EQ(runInstall.nStatus, 1) << runInstall.strOutput;
    if (!RealAgent()) {
        EXPECT_NE(runInstall.strPlain.find("  Cannot connect to Authorization Server: "), std::string::npos)
            << runInstall.strPlain;
    }
    EXPECT_EQ(runInstall.strPlain.find("Updating Autostart Tables"), std::string::npos);
}

TEST_F(Failure, AgentThatDoesNotListen)
{
    // Another program holds the port of a first installation: the agent cannot listen there.
    const SandboxRun run =
        Run(HoldPort("7251") + kMakeCertificates + "./JOMInstaller -c n -k key -a n -s y; echo \"status=$?\"\n");
    EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
    EXPECT_EQ(run.strPlain.find("Installation completed."), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("\nError: the agent did not start - it is not listening on port 7251.\n"), std::string::npos)
        << run.strPlain;
    if (RealAgent()) {
        EXPECT_NE(run.strPlain.find("  Last lines of /opt/Talvik/JOM/TalVik-Agent-Logfile-"), std::string::npos);
        EXPECT_NE(run.strPlain.find("\n    Error binding socket -\n    Address already in use\n"), std::string::npos)
            << run.strPlain;
    }
    // A first installation: no configuration of its own to put back, no agent was stopped.
    EXPECT_EQ(run.strPlain.find("Restoring The Configuration"), std::string::npos);
    EXPECT_EQ(run.strPlain.find("Restarting The Agent"), std::string::npos);
}

// The installed agent runs but never listens (the stand-in's server mode): when the installer gives
// up on it, no process of the installation's agent file is left running, also not after a
// re-install starts the agent it stopped again.
TEST_F(Failure, AgentThatRunsButNeverListensIsStopped)
{
    const std::string strRunning =
        "running_agents() {\n"
        "  for p in /proc/[0-9]*; do\n"
        "    [ \"$(readlink \"$p/exe\")\" = /opt/Talvik/JOM/TalvikJOMAgent ] && echo \"${p#/proc/}\"\n"
        "  done\n"
        "}\n";
    // A process stopped a moment ago may take that moment to end.
    const std::string strReport = "; echo \"status=$?\"\n"
                                  "for i in $(seq 20); do [ -z \"$(running_agents)\" ] && break; sleep 0.1; done\n"
                                  "echo \"left: $(running_agents | wc -l)\"\n";
    const struct {
        const char *szName;
        std::string strSetUp;
        bool bRestarted;
    } aCases[] = {
        {"first installation", "", false},
        {"re-install over its running agent",
         std::string(kMakeCertificates) + "./JOMInstaller -c n -k key -a n -s n > /dev/null || exit 1\n"
                                          "/opt/Talvik/JOM/TalvikJOMAgent > /dev/null || exit 1\n"
                                          "echo \"before: $(running_agents | wc -l)\"\n",
         true},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(strRunning + c.strSetUp + kMakeCertificates + "./JOMInstaller -c n -k key -a n -s y" +
                                       strReport,
                                   "", JOM_STANDIN_KIT);
        if (c.bRestarted) {
            ASSERT_NE(run.strPlain.find("before: 1\n"), std::string::npos) << run.strPlain;
            EXPECT_NE(run.strPlain.find("\nRestarting The Agent\n"), std::string::npos) << run.strPlain;
        }
        EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
        EXPECT_EQ(run.strPlain.find("Installation completed."), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("\nError: the agent did not start - it is not listening on port 7251.\n"),
                  std::string::npos)
            << run.strPlain;
        EXPECT_NE(run.strPlain.find("left: 0\n"), std::string::npos) << run.strPlain;
        EXPECT_FALSE(ListsAnAgent(run.strPlain)) << "the agents stopped had ended before the listing\n" << run.strPlain;
    }
}

// A run fails after stopping agents that are not the installation's: nothing of the installation
// is started in their place.
TEST_F(Failure, AFailedRunStartsNoAgentThatWasNotTheInstallations)
{
    // The installation's own agent was stopped. A container runs an agent of its own under its own
    // root at the same path, in a mount namespace of its own.
    const std::string strContainer =
        std::string(kMakeCertificates) + "./JOMInstaller -c n -k key -a n -s n > /dev/null || exit 1\n"
        "mkdir -p /srv/c/opt/Talvik/JOM /srv/c/usr && cp /bin/sleep /srv/c/opt/Talvik/JOM/TalvikJOMAgent\n"
        "ln -s usr/lib /srv/c/lib && ln -s usr/lib64 /srv/c/lib64\n"
        "unshare -m sh -c 'mount --bind /srv/c /srv/c && mount --bind /usr /srv/c/usr && cd /srv/c && mkdir old &&"
        " pivot_root . old && exec /opt/Talvik/JOM/TalvikJOMAgent 300' &\n"
        "i=0; until [ -n \"$(running_agents)\" ] || [ $i -ge 100 ]; do sleep 0.05; i=$((i+1)); done\n";
    const struct {
        const char *szName;
        std::string strSetUp;  // starts the agent that is not the installation's
        const char *szStopped;
    } aCases[] = {
        {"a first installation, another directory's agent running",
         "mkdir -p /tmp/a && cp /bin/sleep /tmp/a/TalvikJOMAgent && /tmp/a/TalvikJOMAgent 300 &\nsleep 0.3\n",
         " /tmp/a/TalvikJOMAgent 300\n  Stopping agent, pid="},
        {"a re-install, a container's agent at the installation's path running", strContainer,
         " /opt/Talvik/JOM/TalvikJOMAgent 300\n  Stopping agent, pid="},
        // Its path then reads as that of a file replaced since: "... (deleted)".
        {"a re-install, a container's agent whose file was replaced",
         strContainer + "cp /bin/sleep /srv/c/new && mv /srv/c/new /srv/c/opt/Talvik/JOM/TalvikJOMAgent\n",
         " /opt/Talvik/JOM/TalvikJOMAgent 300\n  Stopping agent, pid="},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(std::string(kListeningAgents) + kRunningAgents + c.strSetUp + kMakeCertificates +
                                   "./JOMInstaller -c n -i 127.0.0.2:1:KEY -a n -s y; echo \"status=$?\"\n"
                                   "echo \"now: $(listening_agents)\"\n");
        EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(c.szStopped), std::string::npos) << run.strPlain;
        EXPECT_EQ(run.strPlain.find("Restarting The Agent"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("now: \n"), std::string::npos) << run.strPlain;
    }
}

TEST_F(Failure, FailureAfterTheConfigurationUpdatePutsItBackAndRestartsTheAgent)
{
    const std::string strStatus = "; echo \"status=$?\"\n";
    RunPutBackRows({
        {"the Authorization Server unreachable", "./JOMInstaller -c n -i 127.0.0.2:1:KEY -a n -s y -p 7400" + strStatus, ""},
        {"the input ends when the key is asked again", "./JOMInstaller" + strStatus,
         Answers({"", "7400", "n", "2", "127.0.0.2:1:KEY", "n", "y", "", ""})},
        // The key saved in slot 0 goes, and the old one is back.
        {"the new port held by another program", HoldPort("7400") + "./JOMInstaller -c n -k key -a n -s y -p 7400" + strStatus,
         "", "\nRestoring The Security Keys\n  /opt/Talvik/JOM/Sun_security_key_0.arc... "
             "Put back as it was before the installation\n\nRestoring The Configuration\n"},
        // A lost session: the rest of the output goes nowhere, and the put-back still runs whole.
        {"the reader of the output goes away",
         "{ ./JOMInstaller -c n -i 127.0.0.2:1:KEY -a n -s y -p 7400; echo \"status=$?\" > \"$T/status\"; } |"
         " grep -q 'Installing Security Key'\ncat \"$T/status\"\n",
         "", "", false},
    });
}

TEST_F(Failure, ThePutBackFindsItsAgentAndWhatElseTheRunChanged)
{
    const std::string strStatus = "; echo \"status=$?\"\n";
    const std::string strPortHeld = HoldPort("7400") + "./JOMInstaller -c n -k key -a n -s y -p 7400" + strStatus;
    // The kit's start script starts the agent and ends with status 3, the first time only.
    const std::string strFailingStart =
        "mkdir /tmp/x && tar -C /tmp/x -xf _data.0\n"
        "printf '%s\\n' '#!/bin/sh' \"ROOT_DIR='<root-dir>'\" 'cd \"$ROOT_DIR\" || exit 1' '\"$ROOT_DIR/TalvikJOMAgent\"'"
        " '[ -e /tmp/started ] && exit 0' 'touch /tmp/started; exit 3' > /tmp/x/TalvikJOMStart\n"
        "tar -C /tmp/x -cf _data.0 .\n";
    RunPutBackRows({
        // Its agent runs a file a re-install without starting has since replaced.
        {"the installation's agent file replaced while it runs",
         "./JOMInstaller -c n -k key -a n -s n > /dev/null || exit 1\nsave_before\n" + std::string(kMakeCertificates) +
             strPortHeld,
         "", "/opt/Talvik/JOM/TalvikJOMAgent -T\n  Stopping agent, pid="},
        // The agent that script started is stopped; the restart's script then succeeds.
        {"a start script that ends with a non-zero status",
         strFailingStart + "./JOMInstaller -c n -k key -a n -s y -p 7400" + strStatus, "",
         "\n/opt/Talvik/JOM/TalvikJOMStart start ended with exit status 3\n"},
        {"boot-time entries removed by a run without autostart",
         "cp /opt/Talvik/JOM/TalvikJOMStart /etc/init.d/TalvikJOMStart\n"
         "for l in 2 3 4 5; do ln -s /etc/init.d/TalvikJOMStart /etc/rc$l.d/S99Talvik; done\n" +
             strPortHeld,
         "",
         "\nRestoring The Autostart Tables\n  /etc/rc2.d/S99Talvik... Put back as it was before the installation\n", true,
         kInstalledConfig,
         [this] {
             for (const char *pszLevel : {"2", "3", "4", "5"}) {
                 const std::string strLink = std::string("/etc/rc") + pszLevel + ".d/S99Talvik";
                 ASSERT_TRUE(std::filesystem::is_symlink(Changed(strLink))) << strLink;
                 EXPECT_EQ(std::filesystem::read_symlink(Changed(strLink)), "/etc/init.d/TalvikJOMStart");
             }
             EXPECT_EQ(Content("/etc/init.d/TalvikJOMStart"), Content("/opt/Talvik/JOM/TalvikJOMStart"));
         }},
        // The kit brings renewed SSL files: the installation's own are back, byte for byte.
        {"SSL files replaced by the run",
         "for f in jom-agent.crt jom-agent.key jom-ca.crt jom-as.crt jom-ca.crl; do echo \"renewed $f\" > $f; done\n"
         "./JOMInstaller -c n -i 127.0.0.2:1:KEY -a n -s y -p 7400" + strStatus,
         "",
         "\nRestoring The SSL Files\n  /opt/Talvik/JOM/jom-agent.crt... Put back as it was before the installation\n",
         true, kInstalledConfig,
         [this] {
             for (const char *pszFile : {"jom-agent.crt", "jom-agent.key", "jom-ca.crt", "jom-as.crt", "jom-ca.crl"})
                 EXPECT_EQ(Content(std::string("/opt/Talvik/JOM/") + pszFile), std::string("test ") + pszFile + "\n");
             EXPECT_EQ(Mode("/opt/Talvik/JOM/jom-agent.key"), 0600u);
         }},
        // The configuration is a link to a file elsewhere: both the update and the put-back write
        // through it.
        {"a configuration that is a symbolic link",
         "mkdir -p /etc/jom && mv /opt/Talvik/JOM/TalvikJOMAgent.cfg /etc/jom/agent.cfg\n"
         "ln -s /etc/jom/agent.cfg /opt/Talvik/JOM/TalvikJOMAgent.cfg\n"
         "./JOMInstaller -c n -i 127.0.0.2:1:KEY -a n -s y -p 7400" + strStatus,
         "", "", true, "/etc/jom/agent.cfg",
         [this] {
             ASSERT_TRUE(std::filesystem::is_symlink(Changed(kInstalledConfig)));
             EXPECT_EQ(std::filesystem::read_symlink(Changed(kInstalledConfig)), "/etc/jom/agent.cfg");
         }},
    });
}

// The put-back cannot start the installation's agent again: it says that the agent was left
// stopped, and why.
TEST_F(Failure, APutBackThatCannotRestartTheAgentLeavesItStopped)
{
    const struct {
        const char *szName;
        std::string strScript;  // ends by printing the installer's "status=<n>" and its output
        std::string strInput;
        const char *szSaid;
    } aCases[] = {
        // Not on the failed run's settings: the installation's directory turns read-only while the
        // key is asked again; then the input ends.
        {"the configuration cannot be put back",
         std::string(kAwait) +
             "exec 3<&0\n"
             "{ cat <&3; await 'The specified installation key could not be used.'\n"
             "  mount --bind /opt/Talvik/JOM /opt/Talvik/JOM && mount -o remount,ro,bind /opt/Talvik/JOM\n"
             "} | ./JOMInstaller > \"$T/out\" 2>&1; echo \"status=$?\"\n"
             "cat \"$T/out\"\n",
         Answers({"", "7400", "n", "2", "127.0.0.2:1:KEY", "n", "y", "", ""}),
         "\nRestoring The Configuration\n  /opt/Talvik/JOM/TalvikJOMAgent.cfg... "
         "Error creating /opt/Talvik/JOM/TalvikJOMAgent.cfg - Read-only file system\n"
         "\nError: the configuration holds the new settings - the agent was left stopped.\n"},
        // The installation's start script is gone, and the kit's agent cannot be copied, so the run
        // fails before it installs the kit's start script.
        {"the start script missing",
         "rm /opt/Talvik/JOM/TalvikJOMStart\n"
         "mkdir /tmp/x && tar -C /tmp/x -xf _data.0 && rm /tmp/x/TalvikJOMAgent && mkdir /tmp/x/TalvikJOMAgent\n"
         "tar -C /tmp/x -cf _data.0 .\n"
         "./JOMInstaller -c n -k key -a n -s y -p 7400; echo \"status=$?\"\n",
         "",
         "\nRestoring The Configuration\n  /opt/Talvik/JOM/TalvikJOMAgent.cfg... "
         "Put back as it was before the installation\n"
         "\nError: /opt/Talvik/JOM/TalvikJOMStart cannot be run (No such file or directory) - the agent was left "
         "stopped.\n"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(kInstalledOn7300 + c.strScript + kReportNow, c.strInput);
        ASSERT_NE(run.strPlain.find("before: listening=7300 pid="), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(c.szSaid), std::string::npos) << run.strPlain;
        EXPECT_EQ(run.strPlain.find("Restarting The Agent"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(kFilesStay), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("\nnow: \n"), std::string::npos) << run.strPlain;
    }
}

// SIGINT, SIGTERM or SIGHUP after the configuration update: the run says it was interrupted, puts
// back what it changed as a failed run does, and ends by the signal. One that comes during the
// put-back does not cut it short, and the run ends by it too.
TEST_F(Failure, AnInterruptedReinstallationIsPutBack)
{
    const std::string strAnswers = Answers({"", "7400", "n", "2", "127.0.0.2:1:KEY", "n", "y", "", ""});
    // The answers, then a standard input that stays open: the repeated key type prompt waits.
    const std::string strAtKeyType = std::string("exec 3<&0\nmkfifo \"$T/in\"\n") + kAtATerminal +
                                     "./JOMInstaller < \"$T/in\" > \"$T/out\" 2>&1 & pid=$!\n"
                                     "exec 4> \"$T/in\"\ncat <&3 >&4\n"
                                     "await 'The specified installation key could not be used.'\n"
                                     "await 'Please select a key type from the above list' 2\n";
    // An Authorization Server that takes the connection and never answers; Ctrl-C at the terminal
    // reaches the installer's whole process group, the agent fetching the key included.
    const std::string strAtKey = HoldPort("7250") + "setsid " + kAtATerminal +
                                 "./JOMInstaller -c n -i 127.0.0.1:7250:" + kInstallationKey +
                                 " -a n -s y -p 7400 > \"$T/out\" 2>&1 < /dev/null & pid=$!\n"
                                 "await 'Installing Security Key'\nsleep 1\n";
    const auto interrupted = [](const char *pszSignal) {
        return std::string("\n\nInterrupted by ") + pszSignal + ".\nInstallation aborting....\n\n";
    };
    const struct {
        const char *szName;
        std::string strScript;  // starts the installer as $pid and signals it
        std::string strSaid;    // why the run ended
        int nStatus;
    } aCases[] = {
        {"SIGINT at the key type asked again", strAtKeyType + "kill -INT $pid\n", interrupted("SIGINT"), 130},
        {"SIGTERM at the key type asked again", strAtKeyType + "kill -TERM $pid\n", interrupted("SIGTERM"), 143},
        {"SIGHUP at the key type asked again", strAtKeyType + "kill -HUP $pid\n", interrupted("SIGHUP"), 129},
        {"Ctrl-C while the key is fetched", strAtKey + "kill -INT -$pid\n", interrupted("SIGINT"), 130},
        // Pressed again while the put-back starts the agent: the start goes on.
        {"Ctrl-C again while the put-back restarts the agent",
         kStartsHeld + strAtKey + "kill -INT -$pid\nuntil [ -e /tmp/start0 ]; do sleep 0.05; done\n"
                                  "kill -INT -$pid\ntouch /tmp/go0\n",
         interrupted("SIGINT"), 130},
        {"Ctrl-C while the put-back after a failed start restarts the agent",
         kStartsHeld + HoldPort("7400") +
             "touch /tmp/go0\nsetsid " + kAtATerminal +
             "./JOMInstaller -c n -k key -a n -s y -p 7400 > \"$T/out\" 2>&1 < /dev/null & pid=$!\n"
             "until [ -e /tmp/start1 ]; do sleep 0.05; done\nkill -INT -$pid\ntouch /tmp/go1\n",
         "\nError: the agent did not start - it is not listening on port 7400.\n", 130},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(kInstalledOn7300 + kAwait + c.strScript + "wait $pid; echo \"status=$?\"\n"
                                                                              "cat \"$T/out\"\n" +
                                       kReportNow,
                                   strAnswers);
        ASSERT_NE(run.strPlain.find("before: listening=7300 pid="), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("status=" + std::to_string(c.nStatus) + "\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(c.strSaid), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(kPutBack), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(kFilesStay), std::string::npos) << run.strPlain;
        EXPECT_TRUE(std::regex_search(run.strPlain, std::regex("\nnow: listening=7300 pid=[0-9]+ \n"))) << run.strPlain;
        ExpectPutBack();
    }
}

// A second run while another is in its start step: it says that the other runs, names it, and ends
// having changed nothing; the first run's settings are those in force. A run killed where it
// stands (here at its first prompt) keeps no other run out.
TEST_F(Failure, ASecondRunWhileAnotherRunsChangesNothing)
{
    const SandboxRun run = Run(std::string(kListeningAgents) + kMakeCertificates + kStartsHeld +
                               "./JOMInstaller -c n -k key -a n -s y -p 7400 > \"$T/first\" 2>&1 & first=$!\n"
                               "until [ -e /tmp/start0 ]; do sleep 0.05; done\n" +
                               kMakeCertificates +
                               "./JOMInstaller -c n -k key -a n -s y -p 7500 > \"$T/second\" 2>&1\n"
                               "echo \"second: status=$? while pid=$first ran\"\n"
                               "touch /tmp/go0\nwait $first; echo \"first: status=$?\"\n"
                               "echo \"now: $(listening_agents)\"\ncat \"$T/second\"\n"
                               "mkfifo \"$T/in\"\n./JOMInstaller < \"$T/in\" > \"$T/third\" 2>&1 & third=$!\n"
                               "exec 5> \"$T/in\"\nuntil grep -qs 'Enter the directory' \"$T/third\"; do sleep 0.05; done\n"
                               "kill -KILL $third\n" +
                               kMakeCertificates +
                               "./JOMInstaller -c n -k key -a n -s n -p 7400 > /dev/null 2>&1\n"
                               "echo \"after a killed run: status=$?\"\n");
    ExpectSecondRunKeptOut(run.strPlain);
    EXPECT_EQ(run.strPlain.find("Unpacking"), std::string::npos) << "the second run leaves even the kit alone";
    EXPECT_NE(run.strPlain.find("first: status=0\n"), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("now: listening=7400 pid="), std::string::npos) << run.strPlain;
    const std::string strConfig = Content(kInstalledConfig);
    EXPECT_NE(strConfig.find("\nPORT_NO\t7400\n"), std::string::npos) << strConfig;
    EXPECT_EQ(strConfig.find("7500"), std::string::npos) << strConfig;
    EXPECT_NE(run.strPlain.find("after a killed run: status=0\n"), std::string::npos) << run.strPlain;
}

// Where /run cannot hold the host's lock (a user other than root, a read-only or missing /run, a
// run that sees another /run), each run still goes on, and a second run on the same installation
// while the first is in its start step is kept out by the installation's lock, or by the host's
// lock it can still see. The first run completes with its settings.
TEST_F(Failure, RunsOnOneInstallationExcludeEachOtherWhereverTheLockLies)
{
    const auto command = [](const std::string &strPort, const std::string &strDir) {
        return "./JOMInstaller -c n -k key -a n -s y -p " + strPort + " -d " + strDir;
    };
    const std::string strAsUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // A kit and a home of the user's own.
    const std::string strUsersKit = "mkdir -p /home/u && cp -r \"$KIT\" /home/u/kit && chown -R 65534:65534 /home/u\n"
                                    "cd /home/u/kit\n";
    const struct {
        const char *szName;
        std::string strSetUp;
        std::string strFirst, strSecond;  // the two runs' commands
        std::string strDir;
        bool bSecondUnpacks;  // false: the host's lock kept it out before the kit was unpacked
    } aCases[] = {
        {"a user other than root, into a directory of its own", strUsersKit,
         strAsUser + command("7400", "/home/u/jom"), strAsUser + command("7500", "/home/u/jom"), "/home/u/jom", true},
        {"a read-only /run", "mount -o remount,ro /run\n", command("7400", kInstallationDir),
         command("7500", kInstallationDir), kInstallationDir, true},
        {"no /run", "umount /run && rm -rf /run\n", command("7400", kInstallationDir), command("7500", kInstallationDir),
         kInstallationDir, true},
        {"a read-only /run for the second run", "", command("7400", kInstallationDir),
         "unshare -m sh -c 'mount -o remount,bind,ro /run && exec " + command("7500", kInstallationDir) + "'",
         kInstallationDir, false},
        {"another, empty /run for the second run", "", command("7400", kInstallationDir),
         "unshare -m sh -c 'mount -t tmpfs -o ro tmpfs /run && exec " + command("7500", kInstallationDir) + "'",
         kInstallationDir, true},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(c.strSetUp + kStartsHeld + kMakeCertificates + c.strFirst +
                                   " > \"$T/first\" 2>&1 & first=$!\n"
                                   "until [ -e /tmp/start0 ]; do sleep 0.05; done\n" +
                                   kMakeCertificates + c.strSecond +
                                   " > \"$T/second\" 2>&1\n"
                                   "echo \"second: status=$? while pid=$first ran\"\n"
                                   "touch /tmp/go0\nwait $first; echo \"first: status=$?\"\n"
                                   "echo \"lock: $(stat -c %U \"" + c.strDir + "/TalvikJOMInstaller.lock\")\"\n"
                                   "cat \"$T/first\"\necho ----\ncat \"$T/second\"\n");
        ExpectSecondRunKeptOut(run.strPlain);
        const std::string strSecond = run.strPlain.substr(run.strPlain.find("\n----\n"));
        EXPECT_EQ(strSecond.find("Unpacking") != std::string::npos, c.bSecondUnpacks) << strSecond;
        EXPECT_NE(run.strPlain.find("first: status=0\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("\nInstallation completed.\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(c.strDir == kInstallationDir ? "lock: root\n" : "lock: nobody\n"), std::string::npos)
            << run.strPlain;
        const std::string strConfig = Content(c.strDir + "/TalvikJOMAgent.cfg");
        EXPECT_NE(strConfig.find("\nPORT_NO\t7400\n"), std::string::npos) << strConfig;
        EXPECT_EQ(strConfig.find("7500"), std::string::npos) << strConfig;
    }
}

// Signals the caller left ignored: nohup's hang-up stays ignored by the installer and by the
// programs it starts, and an ignored SIGCHLD does not keep it from waiting for them. The run
// installs and starts the agent.
TEST_F(Failure, SignalsTheCallerIgnoresStopNothing)
{
    const struct {
        const char *szName;
        std::string strScript;
    } aCases[] = {
        // The terminal hangs up while the start script runs.
        {"nohup and a hang-up during the start",
         kStartsHeld + std::string("setsid nohup ./JOMInstaller -c n -k key -a n -s y > \"$T/out\" 2>&1 < /dev/null &"
                                   " pid=$!\n"
                                   "until [ -e /tmp/start0 ]; do sleep 0.05; done\nkill -HUP -$pid\ntouch /tmp/go0\n"
                                   "wait $pid; echo \"status=$?\"\ncat \"$T/out\"\n")},
        {"SIGCHLD ignored", "env --ignore-signal=CHLD ./JOMInstaller -c n -k key -a n -s y; echo \"status=$?\"\n"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(std::string(kListeningAgents) + kMakeCertificates + c.strScript +
                                   "echo \"now: $(listening_agents)\"\n");
        EXPECT_NE(run.strPlain.find("status=0\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("\nInstallation completed.\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("\nnow: listening=7251 pid="), std::string::npos) << run.strPlain;
    }
}

// A first installation stopped by a signal where it waits: no agent of it is left running, no
// temporary file is left, and the run ends by the signal.
TEST_F(Failure, AnInterruptedFirstInstallationLeavesNothingBehind)
{
    // The kit's init.tcl is a pipe: the file moves wait in the middle of its copy until it ends.
    const std::string strSlowMoves = "mkdir /tmp/x && tar -C /tmp/x -xf _data.0 && rm /tmp/x/init.tcl && mkfifo /tmp/x/init.tcl\n"
                                     "tar -C /tmp/x -cf _data.0 .\n";
    const struct {
        const char *szName;
        std::string strKit;
        std::string strScript;  // starts the installer as $pid and signals it
        const char *szSignal;
        int nStatus;
    } aCases[] = {
        // SIGTERM to the installer alone: the key program, which would wait for ever, is ended too.
        {"SIGTERM while the key program waits for ever", JOM_STANDIN_KIT,
         "./JOMInstaller -c n -i 127.0.0.4:KEY -a n -s y > \"$T/out\" 2>&1 & pid=$!\n"
         "await 'Installing Security Key'\n"
         "until grep -qs 127.0.0.4 /opt/Talvik/JOM/standin-runs.txt; do sleep 0.05; done\n"
         "kill -TERM $pid\n",
         "SIGTERM", 143},
        // The stand-in's server never listens.
        {"SIGINT while the started agent is waited for", JOM_STANDIN_KIT,
         std::string(kAtATerminal) + "./JOMInstaller -c n -k key -a n -s y > \"$T/out\" 2>&1 & pid=$!\n"
         "await 'Starting The Agent'\n"
         "until [ -n \"$(running_agents)\" ]; do sleep 0.05; done\n"
         "kill -INT $pid\n",
         "SIGINT", 130},
        {"SIGTERM during the file moves", Kit(),
         strSlowMoves + "./JOMInstaller -c n -k key -a n -s n > \"$T/out\" 2>&1 & pid=$!\n"
                        "until [ -p init.tcl ]; do sleep 0.05; done\n"
                        "exec 4> init.tcl\n"
                        "until ls -A /opt/Talvik/JOM/library | grep -q talvik_tmp; do sleep 0.05; done\n"
                        "kill -TERM $pid\n"
                        "exec 4>&-\n",
         "SIGTERM", 143},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(std::string(kAwait) + kRunningAgents + kMakeCertificates + c.strScript +
                                       "wait $pid; echo \"status=$?\"\ncat \"$T/out\"\n" + kReportLeft,
                                   "", c.strKit);
        EXPECT_NE(run.strPlain.find("status=" + std::to_string(c.nStatus) + "\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(std::string("\n\nInterrupted by ") + c.szSignal + ".\nInstallation aborting....\n\n"),
                  std::string::npos)
            << run.strPlain;
        EXPECT_EQ(run.strPlain.find("Installation completed."), std::string::npos);
        EXPECT_NE(run.strPlain.find("left: 0\n"), std::string::npos) << run.strPlain;
        EXPECT_FALSE(ListsAnAgent(run.strPlain)) << "the agents stopped had ended before the listing\n" << run.strPlain;
        ExpectNoTemporaryFiles();
    }
}

// The installer at its first prompt on a terminal, sent to the background there (Ctrl-Z and bg):
// its read of the answer stops it, the shell takes the line typed meanwhile, and fg brings the
// installer back to a terminal that holds no answer for it. A stop signal must still end it.
TEST_F(Failure, AStopSignalEndsAPromptBackFromTheBackground)
{
    // The installer runs as a job of a shell with job control, in a session of its own whose
    // terminal is the test's. Once it waits at the terminal again, signal_later sends the signal
    // and says whether the installer still runs 2 s later (it is then killed). The shell itself
    // outlives a Ctrl-C of its job.
    const auto jobs = [](const std::string &strSignal) {
        return "cat > \"$T/job\" <<'EOF'\n"
               "set -m\n"
               "./JOMInstaller > \"$T/out\" 2>&1 &\n"
               "pid=$!\n"
               "trap '' INT\n"
               "state() { cut -d' ' -f3 /proc/$pid/stat 2>/dev/null; }\n"
               "signal_later() {\n"
               "  until [ \"$(state)\" = S ]; do sleep 0.05; done; sleep 0.5; kill " + strSignal + "\n"
               "  sleep 2; [ -z \"$(state)\" ] && return\n"
               "  echo 'the installer still ran 2 s after the signal'; kill -KILL $pid\n"
               "}\n"
               "until [ \"$(state)\" = T ]; do sleep 0.05; done\n"
               "read line\n"
               "signal_later &\n"
               "fg > /dev/null\n"
               "echo \"status=$?\"\n"
               "wait\n"
               "EOF\n"
               "export T\nsetsid -c -w /bin/sh \"$T/job\"\n"
               "cat \"$T/out\"\n";
    };
    const struct {
        const char *szName;
        std::string strScript;
        int nStatus;
    } aCases[] = {
        {"Ctrl-C", jobs("-INT -$pid"), 130},
        {"SIGTERM", jobs("-TERM $pid"), 143},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // Typed at the shell while the installer runs in the background.
        const TestTerminal terminal = OpenTerminal("typed at the shell\n");
        ASSERT_TRUE(terminal.fdTerminal.Valid());
        const SandboxRun run = RunWithInput(c.strScript, terminal.fdTerminal.Get());
        EXPECT_NE(run.strPlain.find("Enter the directory [/opt/Talvik/JOM] "), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("status=" + std::to_string(c.nStatus) + "\n"), std::string::npos) << run.strPlain;
        EXPECT_EQ(run.strPlain.find("still ran"), std::string::npos) << run.strPlain;
        EXPECT_FALSE(Exists("/opt/Talvik/JOM"));
    }
}

// A run at a terminal of a shell with job control, ended by a signal where it waits: Ctrl-\ in the
// foreground, or a signal sent to it stopped (Ctrl-Z) or in the background as `kill %1` sends it.
// It ends as a foreground run ended by that signal does: at once before the configuration update,
// through the put-back after it; never stopped again by the terminal, with no core file, the echo
// on where it ends in the foreground, and no later run kept out.
TEST_F(Failure, ASignalEndsARunAtATerminalWhereverItsJobIs)
{
    // The run as a job of its own, reporting how it ended into "$T/report": its status, the
    // terminal's echo right after it, and the core files left in the kit directory. (The shell that
    // reports would say how the run ended on its standard error, which would stop it from the
    // background with tostop; the installer writes only to its standard output.)
    WriteWholeFile(m_dir / "run", "trap : INT TERM HUP QUIT\n"
                                  "ulimit -c unlimited\n"
                                  "exec 2>/dev/null\n"
                                  "./JOMInstaller \"$@\"\n"
                                  "s=$?\n"
                                  "if stty -a | grep -q -- ' -echo '; then e=off; else e=on; fi\n"
                                  "echo \"status=$s echo=$e cores=$(ls core* 2>/dev/null | wc -l)\" > \"$T/report\"\n");
    WriteWholeFile(m_dir / "installed", kInstalledOn7300);
    // At the hidden key, nothing changed yet; at the key type asked again after the agent refused
    // the installation key, the configuration updated.
    const std::vector<std::pair<std::string, std::string>> atTheKey = {
        {"Enter the directory [", ""}, {"Enter the port number [", ""}, {"Enable SSL support? [", "n"},
        {"Please select a key type from the above list [", "1"}};
    std::vector<std::pair<std::string, std::string>> atTheKeyTypeAgain;
    const std::vector<std::string> answers = {"", "7400", "n", "2", "127.0.0.2:1:KEY", "n", "y", "", ""};
    const char *const apszPrompts[] = {"Enter the directory [", "Enter the port number [", "Enable SSL support? [",
                                       "Please select a key type from the above list [", "Enter the installation key [",
                                       "Start the agent when the system boots? [",
                                       "Start the agent after the installation? [", "Is this correct? [",
                                       "Start the installation now? ["};
    for (std::size_t i = 0; i < answers.size(); i++)
        atTheKeyTypeAgain.push_back({apszPrompts[i], answers[i]});
    const struct {
        const char *szName;
        bool bAfterTheUpdate;
        std::vector<std::string> keys;  // typed at the terminal where the run waits, one after the other
        int nStatus;
        bool bInTheForeground;  // it ends in the foreground: the echo is on after it
    } aCases[] = {
        {"Ctrl-\\ at the hidden key", false, {"\x1c"}, 131, true},
        {"Ctrl-Z and kill %1 at the hidden key", false, {"\x1a", "kill %1\n"}, 143, false},
        {"Ctrl-Z, bg and kill %1 at the hidden key", false, {"\x1a", "bg\n", "kill %1\n"}, 143, false},
        {"Ctrl-Z and kill -HUP %1 at the hidden key", false, {"\x1a", "kill -HUP %1\n"}, 129, false},
        {"Ctrl-Z, kill -INT %1 and bg at the hidden key", false, {"\x1a", "kill -INT %1\n", "bg\n"}, 130, false},
        {"Ctrl-\\ at the key type asked again", true, {"\x1c"}, 131, true},
        // The put-back says what it does at the terminal from the background, which it may.
        {"Ctrl-Z, bg and kill %1 at the key type asked again, tostop", true,
         {"\x1a", "stty tostop\n", "bg\n", "kill %1\n"}, 143, false},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        std::filesystem::remove(m_dir / "report");
        TerminalShell shell(Sandbox(c.bAfterTheUpdate ? ". \"$T/installed\" > \"$T/setup\" 2>&1\n" : ""));
        ASSERT_TRUE(shell.Valid());
        shell.Type("sh \"$T/run\"\n");
        for (const auto &answer : c.bAfterTheUpdate ? atTheKeyTypeAgain : atTheKey)
            ASSERT_TRUE(shell.Answer(answer.first, answer.second)) << Plain(shell.Shown());
        if (c.bAfterTheUpdate) {
            ASSERT_TRUE(shell.Await("The specified installation key could not be used.")) << Plain(shell.Shown());
            ASSERT_TRUE(shell.Await("Please select a key type from the above list [")) << Plain(shell.Shown());
        } else {
            ASSERT_TRUE(shell.Await("Enter the security key [] ")) << Plain(shell.Shown());
            ASSERT_TRUE(shell.AwaitModes(HiddenPrompt));
        }
        for (std::size_t i = 0; i < c.keys.size(); i++) {
            // Each once the shell has the terminal back; after bg once the run has stopped again
            // (its read at the terminal stops it), as the shell shows.
            if (i > 0) {
                EXPECT_TRUE(shell.Await(c.keys[i - 1] == "bg\n" ? "Stopped" : kShellPrompt)) << Plain(shell.Shown());
            }
            shell.Type(c.keys[i]);
        }
        std::string strReport;
        for (int i = 0; i < 300 && strReport.empty(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            strReport = ReadWholeFile(m_dir / "report");
        }
        EXPECT_NE(strReport.find("status=" + std::to_string(c.nStatus) + " "), std::string::npos)
            << "report: " << strReport << Plain(shell.Shown());
        EXPECT_NE(strReport.find(" cores=0\n"), std::string::npos) << strReport;
        if (c.bInTheForeground) {
            EXPECT_NE(strReport.find(" echo=on "), std::string::npos) << strReport;
        }
        // The lock went with the run.
        shell.Type(std::string(kMakeCertificates) + "./JOMInstaller -c n -k key -a n -s n -p 7400 > /dev/null 2>&1; "
                                                    "echo \"after: status=$?\"\n");
        EXPECT_TRUE(shell.Await("after: status=0")) << Plain(shell.Shown());
        if (c.bAfterTheUpdate) {
            const std::string strShown = Plain(shell.Shown());
            // The shell's prompt may come between the lines of a run in the background.
            EXPECT_NE(strShown.find(std::string("Interrupted by ") + (c.nStatus == 131 ? "SIGQUIT" : "SIGTERM") +
                                    ".\nInstallation aborting....\n"),
                      std::string::npos)
                << strShown;
            EXPECT_NE(strShown.find(kPutBack), std::string::npos) << strShown;
        }
        shell.End();
        if (c.bAfterTheUpdate) {
            const std::string strSetUp = ReadWholeFile(m_dir / "setup");
            ASSERT_NE(strSetUp.find("before: listening=7300 pid="), std::string::npos) << strSetUp;
        } else {
            EXPECT_EQ(Plain(shell.Shown()).find("Interrupted by"), std::string::npos);
        }
    }
}
