// The built TalvikJOMAgent driven from its command line, each test in a program directory of its
// own (the key files bind to it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "tests/common/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A loopback port some other program already listens on: an agent configured for it cannot listen,
// so its server mode runs the whole start-up and then ends.
class CBusyPort {
public:
    // addr is zeroed, so sin_port is 0 and the kernel picks a free loopback port; getsockname then
    // reads that port back. Listening makes a later bind by the agent to the same port fail.
    // SOCK_CLOEXEC keeps the socket out of the agent child.
    CBusyPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof addr;
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(m_fd, 1), 0);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &nLength);
        m_nPort = ntohs(addr.sin_port);
    }
    // Closing the socket frees the port once the test ends.
    ~CBusyPort() { close(m_fd); }
    // Configuration lines that point the agent at the port.
    std::string Config() const { return "PORT_NO " + std::to_string(m_nPort) + "\nLOCAL_BIND 1\n"; }

private:
    int m_fd = -1;
    unsigned m_nPort = 0;
};

class AgentProgram : public ::testing::Test {
protected:
    // Each test gets its own copy of the program in m_dir, so the key and configuration files it
    // finds beside itself belong to that test alone.
    void SetUp() override { m_strProgram = Install(m_dir); }

    // A copy of the built program in dir; its path.
    static std::string Install(const TempDir &dir)
    {
        // A hard link is tried first; if link fails, for example across file systems, the program
        // is copied instead. copy_file with default options fails if the target already exists, so
        // each directory is installed into only once.
        const std::string strProgram = dir / "TalvikJOMAgent";
        if (link(JOM_AGENT_PROGRAM, strProgram.c_str()) != 0)
            fs::copy_file(JOM_AGENT_PROGRAM, strProgram);
        return strProgram;
    }

    // Runs the program as strInvoke (the path a shell would be given: absolute, relative, or a
    // bare name found through PATH=strPath) in strCwd; output of both streams.
    ChildResult Run(const std::vector<std::string> &args, const std::string &strInvoke = "",
                    const std::string &strCwd = "", const std::string &strPath = "")
    {
        // The shell script takes $1 as the search path, shifts it away and execs the rest. The
        // program is therefore found the way a shell would find strInvoke, and gets strInvoke as
        // argv[0]. "sh" fills $0. An empty strPath means /usr/bin:/bin.
        ChildProgram program;
        program.argv = {"/bin/sh", "-c", "p=$1; shift; PATH=$p exec \"$@\"", "sh",
                        strPath.empty() ? "/usr/bin:/bin" : strPath,
                        strInvoke.empty() ? m_strProgram : strInvoke};
        program.argv.insert(program.argv.end(), args.begin(), args.end());
        // The working directory defaults to the test's own directory, which is also where the
        // program lies.
        program.strDir = strCwd.empty() ? m_dir.Path().string() : strCwd;
        program.bCaptureOutput = true;
        ChildResult result;
        RunChild(program, result);
        EXPECT_TRUE(result.bStarted);
        return result;
    }

    // The output after the banner and the configuration block.
    static std::string Report(const ChildResult &result)
    {
        // When the heading is missing, find returns npos and the search for "\n\n" from npos fails
        // too. In that case, or when no blank line follows the heading, the whole output is
        // returned.
        const size_t nAt = result.strOutput.find("Configuration File\n");
        const size_t nEnd = result.strOutput.find("\n\n", nAt);
        return nEnd == std::string::npos ? result.strOutput : result.strOutput.substr(nEnd + 2);
    }

    // Builds the expected ten-slot key table. Slot nValid reads "Valid" and every other slot reads
    // szOthers; nValid -1 marks none as valid. The table ends with a blank line.
    std::string KeyList(int nValid, const char *szOthers = "Not Set") const
    {
        std::string str = "QUMA Security Keys\n------------------\n";
        for (int i = 0; i < 10; i++)
            str += "Key " + std::to_string(i) + " ...: " + (i == nValid ? "Valid" : szOthers) + "\n";
        return str + "\n";
    }
    std::string KeyFile(int nSlot) const { return m_dir / ("Sun_security_key_" + std::to_string(nSlot) + ".arc"); }

    TempDir m_dir;
    std::string m_strProgram;
};

// The exact help text that follows the key table after a bad or help command line, ending with a
// blank line.
const char kHelpText[] =
    "Arguments\n---------\n"
    "-H                 ! Show this text\n"
    "-D  level          ! Set diagnostics level, range 0 to 9\n"
    "-L  logfile        ! Specify logfile for daemon\n"
    "-I  auth-svr:key   ! Use Installation Key\n"
    "-Kn key            ! Set security key (0 to 9), default is 0\n"
    "-P  port-number    ! Set the port number, e.g. -p 7251\n"
    "-Rn                ! Remove security key (0 to 9), default is 0\n"
    "-RA                ! Remove all security keys\n"
    "-T                 ! Run as terminal program (not as a daemon)\n\n";

}  // namespace

TEST_F(AgentProgram, BannerAndConfigurationComeFirst)
{
    WriteWholeFile(m_dir / "TalvikJOMAgent.cfg", "PORT_NO 7300\n");
    const ChildResult result = Run({"-B"});
    EXPECT_EQ(result.nExitStatus, 0);
    // The configuration file is expected in the program's own directory: m_strProgram up to and
    // including its last '/', followed by TalvikJOMAgent.cfg.
    const std::string strExpected = "Configuration File\n------------------\nFilename .....: " +
                                    m_strProgram.substr(0, m_strProgram.rfind('/') + 1) +
                                    "TalvikJOMAgent.cfg\nEntry ........: PORT_NO 7300\n\n";
    EXPECT_EQ(result.strOutput.rfind("Talvik JOM Agent v3.0 build ", 0), 0u) << result.strOutput;
    EXPECT_NE(result.strOutput.find("\n\n" + strExpected), std::string::npos) << result.strOutput;
    const std::string strReport = Report(result);
    EXPECT_EQ(strReport.rfind("Build information:\n------------------\n\nVersion ..........: Talvik JOM Agent v3.0 build ", 0), 0u)
        << strReport;
    EXPECT_NE(strReport.find("\nBuild date .......: "), std::string::npos);
    EXPECT_NE(strReport.find("\nBuilt on .........: "), std::string::npos);
    EXPECT_NE(strReport.find("\nRevision notes ...: Build 7632: JOM 3.0 update\n"), std::string::npos);
}

TEST_F(AgentProgram, KeyInstallationAndRemoval)
{
    // The lowercase option -k0 is accepted. The key is shown only as ######## and its text never
    // appears in the output.
    ChildResult result = Run({"-k0", "first key"});
    EXPECT_EQ(result.nExitStatus, 0);
    EXPECT_EQ(Report(result), "Installing QUMA Security Key\n----------------------------\nIndex ....: 0\n"
                              "Value ....: ########\nFile .....: " + KeyFile(0) + "\nStatus ...: OK\n\n"
                              "QUMA Security Keys\n------------------\nKey 0 ...: Valid\n\n");
    EXPECT_EQ(result.strOutput.find("first key"), std::string::npos);
    // The key mode comes before help.
    result = Run({"/K5", "second key", "-H"});
    EXPECT_EQ(result.nExitStatus, 0);
    EXPECT_NE(Report(result).find("Key 5 ...: Valid\n"), std::string::npos);

    // -R5 clears only slot 5, so the slot 0 file must remain until -Ra removes every slot; the
    // report then ends at index 9 with every slot Not Set.
    result = Run({"-R5"});
    EXPECT_EQ(result.nExitStatus, 0);
    EXPECT_EQ(Report(result), "Deleting QUMA Security Key\n----------------------------\nIndex ....: 5\n\n"
                              "QUMA Security Keys\n------------------\nKey 5 ...: Not Set\n\n");
    EXPECT_TRUE(fs::exists(KeyFile(0)));
    result = Run({"-Ra"});
    EXPECT_EQ(result.nExitStatus, 0);
    EXPECT_FALSE(fs::exists(KeyFile(0)));
    EXPECT_NE(Report(result).find("Index ....: 9\n\n" + KeyList(-1)), std::string::npos);
}

TEST_F(AgentProgram, KeysThatCannotBeStoredEndWithStatus1)
{
    // The installer trusts exit status 0.
    const struct {
        std::vector<std::string> args;
        const char *szLine;
    } aCases[] = {
        {{"-K1", std::string(239, 'k')}, "Status ...: Failed\n"},
        {{"-K1", ""}, "Status ...: Failed\n"},
        {{"-K1", std::string(512, 'k')}, "The value of -K is longer than 511 characters.\n"},
        {{"-L", std::string(600, 'l')}, "The value of -L is longer than 511 characters.\n"},
        {{"-I", "auth:" + std::string(600, 'i')}, "The value of -I is longer than 511 characters.\n"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szLine);
        const ChildResult result = Run(c.args);
        EXPECT_EQ(result.nExitStatus, 1);
        EXPECT_NE(result.strOutput.find(c.szLine), std::string::npos) << result.strOutput;
        EXPECT_FALSE(fs::exists(KeyFile(1)));
    }
    const ChildResult result = Run({"-K1", std::string(238, 'k')});
    EXPECT_EQ(result.nExitStatus, 0);
    EXPECT_NE(result.strOutput.find("Key 1 ...: Valid\n"), std::string::npos);
}

TEST_F(AgentProgram, BadCommandLinesShowTheKeysAndTheHelp)
{
    // Slot 3 is stored first, so the expected report for every bad line is the key table with slot
    // 3 valid, followed by the help. These lines end with status 0, not 1. Port 0, 70000 (above
    // 65535) and a non-numeric port count as bad, as do the slot letters A and ?.
    ASSERT_EQ(Run({"-K3", "key"}).nExitStatus, 0);
    const std::vector<std::vector<std::string>> aCases = {
        {"-H"}, {"stray"}, {"-"}, {"-X"}, {"-D"}, {"-K"}, {"-KA", "key"}, {"-P"}, {"-P", "0"},
        {"-P", "70000"}, {"-P", "port"}, {"-R?"},
    };
    for (const auto &args : aCases) {
        SCOPED_TRACE(args[0]);
        const ChildResult result = Run(args);
        EXPECT_EQ(result.nExitStatus, 0);
        EXPECT_EQ(Report(result), KeyList(3) + kHelpText);
    }
}

TEST_F(AgentProgram, InstallationKeyArgument)
{
    // A value without a colon fails with status 1 and prints the two accepted forms.
    ChildResult result = Run({"-I", "no-colon-at-all"});
    EXPECT_EQ(result.nExitStatus, 1);
    EXPECT_EQ(Report(result), "Using QUMA Installation Key\n---------------------------\n\n"
                              "You need to specify an installation key as either:\n"
                              "    auth-server:key        or\n    auth-server:port:key\n");
    // -I wins over every other mode; host and port reach the client.
    result = Run({"-D", "4", "-K0", "key", "-I", "127.0.0.2:7999:AAAA-BBBB"});
    EXPECT_EQ(result.nExitStatus, 1);
    EXPECT_NE(Report(result).find("Connecting to Authorization Server at 127.0.0.2 port 7999\n"), std::string::npos)
        << result.strOutput;
    EXPECT_EQ(result.strOutput.find("AAAA-BBBB"), std::string::npos);
    EXPECT_FALSE(fs::exists(KeyFile(0)));
    result = Run({"-D", "4", "-I", "127.0.0.2:AAAA"});
    EXPECT_NE(Report(result).find("at 127.0.0.2 port 7250\n"), std::string::npos);
    EXPECT_NE(result.strOutput.find("Cannot connect to Authorization Server: "), std::string::npos);
}

TEST_F(AgentProgram, RelativeStartsFindTheSameKeys)
{
    TempDir start;
    TempDir programDir;  // a program directory below nothing the test runs in
    const std::string strProgram = Install(programDir);
    const std::string strName = programDir.Path().filename().string();
    // The link "up" in start points at programDir's parent, so ./up/<name>/TalvikJOMAgent reaches
    // the program by a relative path that passes through a symbolic link.
    fs::create_directory_symlink(programDir.Path().parent_path(), start / "up");

    ASSERT_EQ(Run({"-K2", "key"}, "./up/" + strName + "/TalvikJOMAgent", start.Path().string()).nExitStatus, 0);
    EXPECT_TRUE(fs::exists(programDir / "Sun_security_key_2.arc"));
    // Started by its absolute path from elsewhere, the key reads back.
    ChildResult result = Run({"-R9"}, strProgram, m_dir.Path().string());
    EXPECT_NE(Report(result).find("QUMA Security Keys\n------------------\nKey 9 ...: Not Set\n"), std::string::npos);
    // -K7 without a value is a bad line, so the full key table is printed and must show slot 2 as
    // valid, even with / as the working directory.
    result = Run({"-K7"}, strProgram, "/");  // help lists every slot
    EXPECT_NE(Report(result).find(KeyList(2)), std::string::npos) << result.strOutput;

    // Found through the search path, the program keeps its files in the start-up directory.
    ASSERT_EQ(Run({"-K4", "key"}, "TalvikJOMAgent", start.Path().string(), programDir.Path().string()).nExitStatus, 0);
    EXPECT_TRUE(fs::exists(start / "Sun_security_key_4.arc"));
}

TEST_F(AgentProgram, KeyFilesBindToTheProgramDirectory)
{
    // A key file copied beside a second installed copy reads as Invalid there, while the original
    // still reads as Valid, so the file's content is tied to its directory.
    ASSERT_EQ(Run({"-K0", "key"}).nExitStatus, 0);
    TempDir other;
    const std::string strOther = Install(other);
    fs::copy_file(KeyFile(0), other / "Sun_security_key_0.arc");
    EXPECT_NE(Run({"-H"}, strOther).strOutput.find("Key 0 ...: Invalid\n"), std::string::npos);
    EXPECT_NE(Run({"-H"}).strOutput.find("Key 0 ...: Valid\n"), std::string::npos);
}

TEST_F(AgentProgram, KeyFilesBindToTheHostName)
{
    // unshare --uts gives only the child a host name of its own. Inside the script, "$0" is the
    // program path passed after it. A nonzero status means the namespace or the host name change
    // was not available, so the test is skipped rather than failed.
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare for a host name of its own";
    ASSERT_EQ(Run({"-K0", "key"}).nExitStatus, 0);
    ChildProgram program;
    program.argv = {"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname another-host && exec \"$0\" -H",
                    m_strProgram};
    program.bCaptureOutput = true;
    ChildResult result;
    RunChild(program, result);
    if (result.nExitStatus != 0)
        GTEST_SKIP() << "no UTS namespace here: " << result.strOutput;
    EXPECT_NE(result.strOutput.find("Key 0 ...: Invalid\n"), std::string::npos) << result.strOutput;
}

TEST_F(AgentProgram, TerminalServerModeRunsTheWholeStartUp)
{
    // The agent cannot bind the busy port, so it runs its whole start-up and then ends.
    const CBusyPort busy;
    WriteWholeFile(m_dir / "TalvikJOMAgent.cfg", busy.Config() + "UMASK 027\nDEBUG 2\nSSL false\n");
    const ChildResult result = Run({"-T", "-L", "agent.log"});
    // The whole start-up, then no listener: the agent ends with status 1.
    EXPECT_EQ(result.nExitStatus, 1);
    const std::string strOut = result.strOutput;
    // Each fragment is searched for from just past the previous match, which checks both presence
    // and order. A missing fragment does not advance nAt, so the fragments after it are still
    // checked.
    const std::vector<std::string> aInOrder = {
        "Initializing logfile\n--------------------\nFilename ...: " + (m_dir / "agent.log") + "\nStatus .....: OK\n\n",
        "Host Information\n----------------\nProduct ............: Talvik JOM Agent v3.0 build ",
        "Current directory ..: " + m_dir.Path().string() + "\n\n",
        "Setting umask\n-------------\nOld umask ...: 0",
        "New umask ...: 0027\n\n",
        "SubDirectory ......: [" + m_dir.Path().string() + "/TalVik_Script_",
        KeyList(-1),
        "SSL\n---\nAvailable ..........: No\nError ..............: Disabled in configuration file.\n\n",
        "Error binding socket -\nAddress already in use\n",
    };
    size_t nAt = 0;
    for (const std::string &strPart : aInOrder) {
        const size_t nFound = strOut.find(strPart, nAt);
        EXPECT_NE(nFound, std::string::npos) << strPart << "\nin\n" << strOut;
        if (nFound != std::string::npos)
            nAt = nFound + strPart.size();
    }
    // -T keeps the agent in the foreground, so no daemon start is printed.
    EXPECT_EQ(strOut.find("Starting Daemon"), std::string::npos);
    EXPECT_NE(ReadWholeFile(m_dir / "agent.log").find("Host Information\n"), std::string::npos);

    // A umask outside 0-0777 is reported and left alone.
    WriteWholeFile(m_dir / "TalvikJOMAgent.cfg", busy.Config() + "UMASK 01000\n");
    const ChildResult bad = Run({"-T"});
    EXPECT_NE(bad.strOutput.find("Bad umask ....: 01000 outside 0 to 0777 (umask left alone)\n"), std::string::npos);
    EXPECT_EQ(bad.strOutput.find("Setting umask"), std::string::npos);
}

TEST_F(AgentProgram, DaemonDetachesAndLogsOnlyToItsFile)
{
    const CBusyPort busy;
    WriteWholeFile(m_dir / "TalvikJOMAgent.cfg", busy.Config());
    TempDir start;
    const std::string strName = m_dir.Path().filename().string();
    fs::create_directory_symlink(m_dir.Path().parent_path(), start / "up");
    const std::string strLog = m_dir / "daemon.log";

    // Started by a relative path: the daemon must still find its directory after leaving the
    // start-up directory.
    const auto tStart = std::chrono::steady_clock::now();
    // The start uses a relative path through the link "up". The run must end with status 0 and
    // take at least 1.9 seconds.
    const ChildResult result = Run({"-L", "daemon.log"}, "./up/" + strName + "/TalvikJOMAgent", start.Path().string());
    EXPECT_EQ(result.nExitStatus, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(1900));
    // The terminal sees the start of the daemon and nothing after it closed its streams.
    const std::string strOut = result.strOutput;
    EXPECT_NE(strOut.find("Starting Daemon\nDaemon PID = "), std::string::npos) << strOut;
    EXPECT_EQ(strOut.substr(strOut.size() - 16), "Daemon started\n\n") << strOut;
    // "Initializing logfile" appears at most once on the terminal: its first and last positions
    // must be equal.
    EXPECT_EQ(strOut.find("Initializing logfile"), strOut.rfind("Initializing logfile"));

    std::string strLogText;
    // The daemon keeps running after Run returns, so the log is polled every 10 ms, about 10
    // seconds at most, until the bind error shows up.
    for (int i = 0; i < 1000 && strLogText.find("Error binding socket -") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        strLogText = ReadWholeFile(strLog);
    }
    // The directory as started, links not resolved.
    const std::string strProgramDir = (start.Path() / "up" / strName).string();
    EXPECT_NE(strLogText.find("Setting CWD\n-----------\nNew dir ......: " + strProgramDir + "\n\n"),
              std::string::npos)
        << strLogText;
    EXPECT_NE(strLogText.find(KeyList(-1)), std::string::npos);
    EXPECT_NE(strLogText.find("Error binding socket -\n"), std::string::npos);
    // The script directory lies in the program's directory, where the daemon works.
    bool bScriptDir = false;
    // The daemon must have created an entry starting with TalVik_Script_ in m_dir.
    for (const auto &entry : fs::directory_iterator(m_dir.Path()))
        bScriptDir = bScriptDir || entry.path().filename().string().rfind("TalVik_Script_", 0) == 0;
    EXPECT_TRUE(bScriptDir);
}
