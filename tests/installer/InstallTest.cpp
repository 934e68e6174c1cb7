// Unattended installations of the kit, run as root in the sandbox: what lands where, with which
// modes, and what is left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/installer/InstallerSandbox.h"

using namespace installer_test;

namespace {

// The installation directory used by the default runs. The files and modes checked below are paths
// under it.
constexpr const char *kDir = "/opt/Talvik/JOM";

// Every directory the run touched keeps the mode the host gives it (the installation directory and
// what lies below it are the run's own).
void ExpectHostDirectoriesUnchanged(const std::string &strChanges)
{
    // The changes tree mirrors the host, so stripping its prefix gives the host path:
    // "<changes>/etc/rc2.d" becomes "/etc/rc2.d". Entries that are not directories, or that have
    // no host counterpart (lstat fails), are skipped. The comparison uses the full st_mode, type
    // bits included.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(strChanges)) {
        const std::string strHostPath = entry.path().string().substr(strChanges.size());
        struct stat changed, host;
        if (!entry.is_directory() || lstat(strHostPath.c_str(), &host) != 0)
            continue;
        ASSERT_EQ(lstat(entry.path().c_str(), &changed), 0);
        EXPECT_EQ(changed.st_mode, host.st_mode) << strHostPath;
    }
}

void ExpectNoTemporaryFiles(const std::string &strChanges)
{
    // rfind with start position 0 only matches at the beginning, so this is a starts-with test for
    // the temporary-file prefix.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(strChanges))
        EXPECT_EQ(entry.path().filename().string().rfind(".talvik_tmp_", 0), std::string::npos) << entry.path();
}

}  // namespace

class Install : public InstallerSandbox {};

TEST_F(Install, UnattendedFreshInstallation)
{
    // The key holds a space, "$" and "$(id)". The single quotes make the shell pass it literally.
    // The checks below require it to appear only as "########" in the plain report and to be
    // absent from the raw output.
    const SandboxRun run = Run(std::string(kMakeCertificates) + "./JOMInstaller -c n -k 'Kx9 $(id) secret' -a y -s y");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_NE(run.strPlain.find("\nInstallation completed.\n"), std::string::npos);
    EXPECT_NE(run.strPlain.find("  Security key ........: ########\n"), std::string::npos);
    EXPECT_EQ(run.strOutput.find("Kx9"), std::string::npos) << "the key never reaches the output";

    // The order of the installation's actions.
    std::size_t nAt = 0;
    // Each search starts where the previous heading was found, so the headings must appear in this
    // order. If one is missing, nAt becomes npos. A find from npos also returns npos, so every
    // later heading fails too.
    for (const char *pszHeading : {"Copying SSL files", "Stopping Agent", "Creating Directory: /opt/Talvik/JOM/library",
                                   "Copying Files", "Installing Security Key", "Updating Autostart Tables",
                                   "Starting The Agent", "Installation completed."}) {
        nAt = run.strPlain.find(std::string("\n") + pszHeading + "\n", nAt);
        EXPECT_NE(nAt, std::string::npos) << pszHeading;
    }

    // Files, modes and the installation directory put into the text files.
    const std::string strDir = kDir;
    // Programs, and the Tcl init script, are installed as 0744. Plain data files are 0644 and the
    // private key is 0600.
    for (const char *pszProgram : {"TalvikJOMAgent", "TalvikJOMStart", "JOMInstaller", "qlx-commander", "AddStartup",
                                   "library/init.tcl"})
        EXPECT_EQ(Mode(strDir + "/" + pszProgram), 0744u) << pszProgram;
    for (const char *pszFile : {"TalvikJOMAgent.cfg", "jom-agent.crt", "jom-ca.crt", "jom-as.crt", "jom-ca.crl"})
        EXPECT_EQ(Mode(strDir + "/" + pszFile), 0644u) << pszFile;
    EXPECT_EQ(Mode(strDir + "/jom-agent.key"), 0600u);
    EXPECT_EQ(Content(strDir + "/jom-agent.key"), "test jom-agent.key\n");
    // The text files have the token replaced by the installation directory: shell quoting in the
    // start script, plain text in the Tcl file. AddStartup must keep no token at all.
    EXPECT_NE(Content(strDir + "/TalvikJOMStart").find("ROOT_DIR='/opt/Talvik/JOM'\n"), std::string::npos);
    EXPECT_NE(Content(strDir + "/library/init.tcl").find("installed in /opt/Talvik/JOM\n"), std::string::npos);
    EXPECT_EQ(Content(strDir + "/AddStartup").find("<root-dir>"), std::string::npos);
    EXPECT_EQ(Mode(strDir), 0755u);
    EXPECT_EQ(Mode(strDir + "/library"), 0755u);

    // The kit's configuration, updated and installed.
    EXPECT_EQ(Content(strDir + "/TalvikJOMAgent.cfg").substr(Content(strDir + "/TalvikJOMAgent.cfg").find("\n#\n")),
              "\n#\nPORT_NO\t7251\nSSL\tFORCE\nSSL_CERT\t/opt/Talvik/JOM/jom-agent.crt\n"
              "SSL_KEY\t/opt/Talvik/JOM/jom-agent.key\nSSL_CA\t/opt/Talvik/JOM/jom-ca.crt\n"
              "AUTH_CERT\t/opt/Talvik/JOM/jom-as.crt\nSSL_CRL\t/opt/Talvik/JOM/jom-ca.crl\n");

    // The system's runtime library is never replaced; existing directories keep their modes.
    EXPECT_NE(run.strPlain.find("  libstdc++.so.6... Exists (not overwritten)\n"), std::string::npos);
    // The library is reported as existing and skipped, so nothing is written into the runtime
    // directory.
    EXPECT_FALSE(Exists(std::string(JOM_RUNTIME_DIR) + "/libstdc++.so.6"));
    ExpectHostDirectoriesUnchanged(m_dir / "changes");
    ExpectNoTemporaryFiles(m_dir / "changes");

    // Boot-time start: the script and a link for each multi-user run level; no systemd here.
    EXPECT_EQ(Mode("/etc/init.d/TalvikJOMStart"), 0744u);
    EXPECT_EQ(Content("/etc/init.d/TalvikJOMStart"), Content(strDir + "/TalvikJOMStart"));
    // Run levels 2 to 5 each get an S99 symlink to the init.d script. The link itself is checked,
    // not what it points to.
    for (const char *pszLevel : {"2", "3", "4", "5"}) {
        const std::string strLink = std::string("/etc/rc") + pszLevel + ".d/S99Talvik";
        ASSERT_TRUE(std::filesystem::is_symlink(Changed(strLink))) << strLink;
        EXPECT_EQ(std::filesystem::read_symlink(Changed(strLink)), "/etc/init.d/TalvikJOMStart");
    }
    EXPECT_FALSE(Exists("/etc/systemd/system/TalvikJOMStart.service"));

    // The kit's unpacked files are removed from the kit directory, the installer stays.
    EXPECT_FALSE(Exists(Kit() + "/TalvikJOMAgent"));
    EXPECT_FALSE(Exists(Kit() + "/jom-agent.key"));
    // Deleted is false, so the installer stays in the kit while the unpacked files above are gone.
    EXPECT_FALSE(Deleted(Kit() + "/JOMInstaller"));

    // The agent installed its key and was started from its directory (that it keeps running is
    // AgentControl's part).
    EXPECT_NE(run.strPlain.find("\nStarting The Agent\n    PID USER         TIME COMMAND\n"), std::string::npos);
    // These checks apply only when a real agent ran: its key report and the log file it creates in
    // the installation directory.
    if (RealAgent()) {
        EXPECT_NE(run.strPlain.find("  Key 0 ...: Valid\n"), std::string::npos);
        bool bLog = false;
        for (const auto &entry : std::filesystem::directory_iterator(Changed(strDir)))
            bLog = bLog || entry.path().filename().string().rfind("TalVik-Agent-Logfile-", 0) == 0;
        EXPECT_TRUE(bLog) << "the started agent opens its log beside itself";
    }
}

TEST_F(Install, KeyReachesTheAgentAsOneArgument)
{
    // The stand-in records its arguments, umask and working directory.
    const SandboxRun run = Run(std::string(kMakeCertificates) +
                                   "./JOMInstaller -c n -i '127.0.0.3:KEY $(id); rm -rf /' -a n -s n -d /srv/jom/",
                               "", JOM_STANDIN_KIT);
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_NE(run.strPlain.find("  Installation key ....: ########\n"), std::string::npos);
    // The record is arguments joined by "|", then the umask and working directory. The agent was
    // started with umask 077 from the kit directory.
    EXPECT_EQ(Content("/srv/jom/standin-runs.txt"),
              "-i|127.0.0.3:KEY $(id); rm -rf / umask=077 cwd=" JOM_STANDIN_KIT "\n");
    // The report is shown from its first line that names QUMA.
    EXPECT_NE(run.strPlain.find("\nInstalling Security Key\n  Using QUMA Installation Key\n"), std::string::npos)
        << run.strPlain;
    EXPECT_NE(run.strPlain.find("  Key 1 installed for domain test (ID 0000abcd).\n"), std::string::npos);
    // The agent's own opening line is dropped because the report starts at the key-service line.
    EXPECT_EQ(run.strPlain.find("Stand-in for installer tests"), std::string::npos);
}

TEST_F(Install, ReinstallKeepsTheConfiguration)
{
    // The old configuration has managed keys in space-separated form, no final newline, mode 640
    // and group 4. The installer then runs twice over it.
    const SandboxRun run = Run(std::string("mkdir -p /opt/Talvik/JOM && cd /opt/Talvik/JOM\n"
                                           "printf 'DEBUG 4\\nPORT_NO 7300\\nSSL ON\\nSSL_CERT /etc/old.pem\\n"
                                           "ACCEPT_HOST 127.0.0.2' > TalvikJOMAgent.cfg\n"
                                           "chmod 640 TalvikJOMAgent.cfg && chgrp 4 TalvikJOMAgent.cfg && cd \"$KIT\"\n") +
                               kMakeCertificates + "./JOMInstaller -c n -k key -a n -s n || exit 1\n" +
                               kMakeCertificates + "./JOMInstaller -c n -k key -a n -s n");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_NE(run.strPlain.find("  TalvikJOMAgent.cfg... Exists (not overwritten)\n"), std::string::npos);
    EXPECT_FALSE(Exists(Kit() + "/TalvikJOMAgent.cfg"));

    const std::string strFile = std::string(kDir) + "/TalvikJOMAgent.cfg";
    const std::string strBlock = "PORT_NO\t7300\nSSL\tFORCE\nSSL_CERT\t/opt/Talvik/JOM/jom-agent.crt\n"
                                 "SSL_KEY\t/opt/Talvik/JOM/jom-agent.key\nSSL_CA\t/opt/Talvik/JOM/jom-ca.crt\n"
                                 "AUTH_CERT\t/opt/Talvik/JOM/jom-as.crt\nSSL_CRL\t/opt/Talvik/JOM/jom-ca.crl\n";
    std::string strCommented;
    // Each pass takes one line including its newline and prefixes "# ". The last line ends in
    // '\n', so find + 1 reaches the block's size and ends the loop.
    for (std::size_t nFrom = 0; nFrom < strBlock.size(); nFrom = strBlock.find('\n', nFrom) + 1)
        strCommented += "# " + strBlock.substr(nFrom, strBlock.find('\n', nFrom) + 1 - nFrom);
    // The first run comments out the old managed keys and appends "\n#\n" plus a block, which
    // supplies the missing newline after ACCEPT_HOST. The second run comments out that block and
    // appends another after a blank line. PORT_NO keeps 7300 from the old file, while SSL becomes
    // FORCE.
    EXPECT_EQ(Content(strFile), "DEBUG 4\n# PORT_NO 7300\n# SSL ON\n# SSL_CERT /etc/old.pem\nACCEPT_HOST 127.0.0.2\n#\n" +
                                    strCommented + "\n#\n" + strBlock);
    struct stat status;
    ASSERT_EQ(stat(Changed(strFile).c_str(), &status), 0);
    // The mode and group set before the run survive both rewrites.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_gid, 4u);

    // Not to be started now: no agent stopped or started; no boot-time start.
    EXPECT_EQ(run.strPlain.find("Stopping Agent"), std::string::npos);
    EXPECT_EQ(run.strPlain.find("Starting The Agent"), std::string::npos);
    EXPECT_FALSE(Exists("/etc/init.d/TalvikJOMStart"));
}

TEST_F(Install, AgentVersionIsTheFirstLineOfTheVersionFile)
{
    const struct {
        const char *szName;
        const char *szScript;
        const char *szVersion;
    } aCases[] = {
        {"no line end", "printf 3.0 > version", "3.0"},
        {"an empty first line", "printf '\\n3.1\\n' > version", ""},
        {"an empty file", ": > version", "<unknown>"},
        {"no file", "rm version", "<unknown>"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(std::string(c.szScript) + " && ./JOMInstaller -x 1");
        EXPECT_NE(run.strPlain.find(std::string("\n  Agent ......: ") + c.szVersion + "\n  Target .....: "),
                  std::string::npos)
            << run.strPlain;
    }
}

// A run whose standard descriptors are closed: it installs, and nothing it says lands in a file of
// its own (the lock files stay empty). Without /dev/null to stand in for them it changes nothing.
TEST_F(Install, ClosedStandardDescriptorsTakeNothingOfTheRun)
{
    const std::string strRun = std::string(kMakeCertificates) + "./JOMInstaller -c n -k key -a n -s n";
    // Prints the exit status and the byte size of the host's lock file.
    const std::string strReport = "; echo \"status=$?\"\necho \"host's lock: $(wc -c < /run/TalvikJOMInstaller.lock)\"\n";
    const struct {
        const char *szName;
        std::string strScript;
    } aCases[] = {
        {"standard output", strRun + " >&-" + strReport},
        {"standard output and error", strRun + " >&- 2>&-" + strReport},
        {"all three", strRun + " <&- >&- 2>&-" + strReport},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run(c.strScript);
        EXPECT_NE(run.strPlain.find("status=0\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("host's lock: 0\n"), std::string::npos) << run.strPlain;
        EXPECT_EQ(Content(std::string(kDir) + "/TalvikJOMInstaller.lock"), "");
        EXPECT_NE(Content(std::string(kDir) + "/TalvikJOMAgent.cfg").find("\nPORT_NO\t7251\n"), std::string::npos);
    }

    // With /dev/null gone and standard input closed, the run reports the failed open, exits with
    // status 1 and creates no installation directory.
    const SandboxRun run = Run("umount /dev/null && rm /dev/null\n" + strRun + " <&-; echo \"status=$?\"\n");
    EXPECT_NE(run.strPlain.find("\nError opening /dev/null - No such file or directory\nInstallation aborting....\n"),
              std::string::npos)
        << run.strPlain;
    EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
    EXPECT_FALSE(Exists(kDir));
}
