// Runs that must fail, with exit status 1, before or without harming what is installed.
#include <gtest/gtest.h>

#include "tests/installer/InstallerSandbox.h"

using namespace installer_test;

namespace {

constexpr const char *kOldConfig = "DEBUG 2\nPORT_NO 7300\n";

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
    const char *const aCommands[] = {
        "./JOMInstaller -x 1", "./JOMInstaller -k key -", "./JOMInstaller -c n", "./JOMInstaller -c n -k",
        "./JOMInstaller -p 70000 -k key", "./JOMInstaller -d opt/x -k key",
    };
    for (const char *pszCommand : aCommands) {
        SCOPED_TRACE(pszCommand);
        const SandboxRun run = Run(pszCommand);
        EXPECT_EQ(run.nStatus, 1) << run.strOutput;
        // The kit is unpacked and checked first.
        EXPECT_NE(run.strPlain.find("  Unpacking _data.0...\n"), std::string::npos);
        EXPECT_NE(run.strPlain.find("\n\nParameters\n----------\n  -d  Directory,    default=/opt/Talvik/JOM\n"
                                    "  -p  Port number,  default=7251\n  -k  Security key,     \\ one of these\n"
                                    "  -i  Installation key, / is mandatory\n"
                                    "  -a  Autostart Y|y|1 or N|n|0, default = Yes\n"
                                    "  -s  Start now Y|y|1 or N|n|0, default = Yes\n"
                                    "  -c  Confirm   Y|y|1 or N|n|0, default = Yes\n\n\n"
                                    "  A security key or installation key is MANDATORY.\n"),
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
