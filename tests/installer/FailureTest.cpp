// Runs that must fail, with exit status 1, before or without harming what is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/installer/InstallerSandbox.h"

using namespace installer_test;

namespace {

constexpr const char *kOldConfig = "DEBUG 2\nPORT_NO 7300\n";

constexpr const char *kInstalledConfig = "/opt/Talvik/JOM/TalvikJOMAgent.cfg";

// A running agent and an installed configuration that a failed run must leave as they were.
constexpr const char *kInstalledAgent =
    "mkdir -p /opt/Talvik/JOM && printf 'DEBUG 2\\nPORT_NO 7300\\n' > /opt/Talvik/JOM/TalvikJOMAgent.cfg\n"
    "cp /bin/sleep /opt/Talvik/JOM/TalvikJOMAgent && /opt/Talvik/JOM/TalvikJOMAgent 300 & agent=$!\n"
    "sleep 0.2\n";
}  // namespace

class Failure : public InstallerSandbox {};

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
    }
}

// A first installation fails after stopping agents of other directories: they are not the
// installation's, and nothing of the installation is started in their place.
TEST_F(Failure, AFailedFirstInstallationStartsNoAgent)
{
    const SandboxRun run = Run(std::string(kListeningAgents) +
                               "mkdir -p /tmp/a && cp /bin/sleep /tmp/a/TalvikJOMAgent && /tmp/a/TalvikJOMAgent 300 &\n"
                               "sleep 0.3\n" +
                               kMakeCertificates + "./JOMInstaller -c n -i 127.0.0.2:1:KEY -a n -s y; echo \"status=$?\"\n"
                               "echo \"now: $(listening_agents)\"\n");
    EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find(" /tmp/a/TalvikJOMAgent 300\n  Stopping agent, pid="), std::string::npos) << run.strPlain;
    EXPECT_EQ(run.strPlain.find("Restarting The Agent"), std::string::npos) << run.strPlain;
    EXPECT_NE(run.strPlain.find("now: \n"), std::string::npos) << run.strPlain;
}

TEST_F(Failure, FailureAfterTheConfigurationUpdatePutsItBackAndRestartsTheAgent)
{
    // A running installation on port 7300 whose configuration has a mode and group of its own.
    const std::string strInstalled = std::string(kListeningAgents) + kMakeCertificates +
                                     "./JOMInstaller -c n -k key -a n -s n -p 7300 < /dev/null > /dev/null || exit 1\n"
                                     "chmod 640 /opt/Talvik/JOM/TalvikJOMAgent.cfg && chgrp 4 /opt/Talvik/JOM/TalvikJOMAgent.cfg\n"
                                     "cp /opt/Talvik/JOM/TalvikJOMAgent.cfg \"$T/before.cfg\"\n" +
                                     StartInstalledAgent() + "echo \"before: $(listening_agents)\"\n" +
                                     kMakeCertificates;
    const struct {
        const char *szName;
        std::string strScript;
        std::string strInput;
    } aCases[] = {
        {"the Authorization Server unreachable", "./JOMInstaller -c n -i 127.0.0.2:1:KEY -a n -s y -p 7400", ""},
        {"the input ends when the key is asked again", "./JOMInstaller",
         Answers({"", "7400", "n", "2", "127.0.0.2:1:KEY", "n", "y", "", ""})},
        {"the new port held by another program", HoldPort("7400") + "./JOMInstaller -c n -k key -a n -s y -p 7400", ""},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(strInstalled + c.strScript + "; echo \"status=$?\"\n"
                                                                "echo \"now: $(listening_agents | grep -v \" pid=$old$\")\"\n",
                                   c.strInput);
        ASSERT_NE(run.strPlain.find("before: listening=7300 pid="), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
        EXPECT_EQ(run.strPlain.find("Installation completed."), std::string::npos);
        EXPECT_NE(run.strPlain.find("\nRestoring The Configuration\n  /opt/Talvik/JOM/TalvikJOMAgent.cfg... "
                                    "Put back as it was before the installation\n\nRestarting The Agent\n"),
                  std::string::npos)
            << run.strPlain;
        EXPECT_NE(run.strPlain.find("now: listening=7300 pid="), std::string::npos) << run.strPlain;

        // Byte for byte, mode and owner as before.
        const std::string strBefore = ReadWholeFile(m_dir / "before.cfg");
        EXPECT_NE(strBefore.find("\nPORT_NO\t7300\n"), std::string::npos);
        EXPECT_EQ(Content(kInstalledConfig), strBefore);
        struct stat status;
        ASSERT_EQ(stat(Changed(kInstalledConfig).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_gid, 4u);
    }
}
