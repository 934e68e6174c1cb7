// The command-line scan and the script directory.
#include "agent/StartUp.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Config.h"
#include "platform/ChildProcess.h"
#include "tests/common/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Scans the arguments (program name added) as main would.
struct Scan {
    explicit Scan(std::vector<std::string> args) : m_args(std::move(args))
    {
        m_args.insert(m_args.begin(), "TalvikJOMAgent");
        for (std::string &strArg : m_args)
            m_argv.push_back(strArg.data());
        m_argv.push_back(nullptr);
        m_nTraceLevel = 0;
        m_wPortNo = 7251;
        ParseCommandLine(static_cast<int>(m_args.size()), m_argv.data(), cmd);
    }
    std::vector<std::string> m_args;
    std::vector<char *> m_argv;
    CommandLine cmd;
};

}  // namespace

TEST(CommandLine, ModesAndValues)
{
    const struct {
        std::vector<std::string> args;
        unsigned bHelp, bSecurityKey, bRemoveKey, bInstallKey, bDaemon;
        int nSecurityKey;
        const char *szValue;
    } aCases[] = {
        {{"-k0", "abc"}, 0, 1, 0, 0, 1, 0, "abc"},
        {{"/K7", "abc"}, 0, 1, 0, 0, 1, 7, "abc"},
        {{"-K"}, 1, 0, 0, 0, 1, 0, ""},               // no value: help, no key
        {{"-KA", "abc"}, 1, 0, 0, 0, 1, 0, ""},       // 'A' is no slot; "abc" is a stray argument
        {{"-K1", "abc", "-H"}, 1, 1, 0, 0, 1, 1, "abc"},
        {{"-K2", "-T"}, 0, 1, 0, 0, 1, 2, "-T"},      // a value is the next argument, whatever it is
        {{"-RA"}, 0, 0, 1, 0, 1, -1, ""},
        {{"-ra"}, 0, 0, 1, 0, 1, -1, ""},
        {{"-R"}, 0, 0, 1, 0, 1, 0, ""},
        {{"-K4", "k", "-R"}, 0, 1, 1, 0, 1, 4, "k"},  // -R alone keeps the earlier slot
        {{"-Rx"}, 1, 0, 0, 0, 1, 0, ""},
        {{"-I", "h:k", "-K1", "x"}, 0, 1, 0, 1, 1, 1, "x"},  // one shared value: the last wins
        {{"-I"}, 1, 0, 0, 0, 1, 0, ""},
        {{"-Tx"}, 0, 0, 0, 0, 0, 0, ""},
        {{"stray"}, 1, 0, 0, 0, 1, 0, ""},
        {{"-"}, 1, 0, 0, 0, 1, 0, ""},
        {{"-Q"}, 1, 0, 0, 0, 1, 0, ""},
        {{"-D"}, 1, 0, 0, 0, 1, 0, ""},
    };
    for (const auto &c : aCases) {
        std::string strName;
        for (const std::string &s : c.args)
            strName += s + " ";
        SCOPED_TRACE(strName);
        Scan scan(c.args);
        EXPECT_EQ(scan.cmd.bHelp, c.bHelp);
        EXPECT_EQ(scan.cmd.bSecurityKey, c.bSecurityKey);
        EXPECT_EQ(scan.cmd.bRemoveKey, c.bRemoveKey);
        EXPECT_EQ(scan.cmd.bInstallKey, c.bInstallKey);
        EXPECT_EQ(scan.cmd.bDaemon, c.bDaemon);
        EXPECT_EQ(scan.cmd.nSecurityKey, c.nSecurityKey);
        EXPECT_STREQ(scan.cmd.szSecurityKey, c.szValue);
    }
}

TEST(CommandLine, NumbersAreRangeCheckedNeverWrapped)
{
    const struct {
        const char *szOption, *szValue;
        unsigned bHelp;
        int nTrace;
        uint16_t wPort;
    } aCases[] = {
        {"-P", "7300", 0, 0, 7300},
        {"-p", "65535", 0, 0, 65535},
        {"-P", "70000", 1, 0, 7251},  // no silent wrap to 4464
        {"-P", "0", 1, 0, 7251},
        {"-P", "-1", 1, 0, 7251},
        {"-P", "99999999999999999999", 1, 0, 7251},
        {"-P", "abc", 1, 0, 7251},
        {"-D", "9", 0, 9, 7251},
        {"-D", " -3", 0, -3, 7251},
        {"-D", "99999999999999999999", 0, INT_MAX, 7251},
        {"-D", "-99999999999999999999", 0, INT_MIN, 7251},
        {"-D", "x", 0, 0, 7251},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string(c.szOption) + " " + c.szValue);
        Scan scan({c.szOption, c.szValue});
        EXPECT_EQ(scan.cmd.bHelp, c.bHelp);
        EXPECT_EQ(m_nTraceLevel, c.nTrace);
        EXPECT_EQ(m_wPortNo, c.wPort);
    }
    m_nTraceLevel = 0;
    m_wPortNo = 7251;
}

TEST(CommandLine, LogNameAndOverlongValues)
{
    {
        Scan scan({"-L"});  // last: the automatic name stays
        EXPECT_EQ(scan.cmd.bHelp, 0u);
        EXPECT_STREQ(scan.cmd.szLogfile, "");
    }
    {
        Scan scan({"-L", "-T"});  // names the log "-T" and still becomes a daemon
        EXPECT_STREQ(scan.cmd.szLogfile, "-T");
        EXPECT_EQ(scan.cmd.bDaemon, 1u);
    }
    for (const char *szOption : {"-K", "-I", "-L"}) {
        SCOPED_TRACE(szOption);
        Scan fits({szOption, std::string(511, 'v')});
        EXPECT_STREQ(fits.cmd.szTooLong, "");
        Scan scan({szOption, std::string(512, 'v')});
        EXPECT_STREQ(scan.cmd.szTooLong, szOption);
        EXPECT_EQ(scan.cmd.bSecurityKey + scan.cmd.bInstallKey, 0u);
        EXPECT_STREQ(scan.cmd.szSecurityKey, "");
        EXPECT_STREQ(scan.cmd.szLogfile, "");
    }
}

TEST(CommandLine, SecretsAreOverwrittenInTheArgumentVector)
{
    Scan scan({"-K3", "s3cret", "-I", "host:KEY-TEXT", "-L", "log.txt"});
    EXPECT_STREQ(scan.cmd.szSecurityKey, "host:KEY-TEXT");
    EXPECT_STREQ(scan.m_argv[2], "xxxxxx");
    EXPECT_STREQ(scan.m_argv[4], "xxxxxxxxxxxxx");
    EXPECT_STREQ(scan.m_argv[6], "log.txt");
}

// A starter that ignores child exits passes that on to the agent; the agent still learns how the
// programs it runs (removals, scripts) ended.
TEST(Signals, ChildExitStatusesSurviveAnInheritedIgnore)
{
    struct sigaction savedChild, savedPipe;
    sigaction(SIGCHLD, nullptr, &savedChild);
    sigaction(SIGPIPE, nullptr, &savedPipe);
    signal(SIGCHLD, SIG_IGN);
    InstallSignalHandlers();
    ChildProgram program;
    program.argv = {"/bin/sh", "-c", "exit 3"};
    ChildResult result;
    RunChild(program, result);
    sigaction(SIGCHLD, &savedChild, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);
    EXPECT_TRUE(result.bStarted) << result.nErrno;
    EXPECT_EQ(result.nExitStatus, 3);
}

namespace {

std::string ScriptDirectoryName()
{
    struct utsname name;
    uname(&name);
    std::string strName = "TalVik_Script_";
    for (const char *p = name.nodename; *p; p++)
        if (isalnum(static_cast<unsigned char>(*p)))
            strName += *p;
    return strName;
}

}  // namespace

TEST(ScriptDirectory, MadeAnewPrivateAndUnderTmpDirFirst)
{
    TempDir start, tmp;
    const fs::path old = fs::current_path();
    fs::current_path(start.Path());
    const std::string strName = ScriptDirectoryName();

    // An old directory is emptied by being removed, whatever it holds (even a name that an
    // option parser or a shell would take for something else).
    fs::create_directories(tmp.Path() / strName / "-rf old");
    WriteWholeFile((tmp.Path() / strName / "old-output").string(), "x");
    snprintf(m_szTmp, sizeof m_szTmp, "%s", tmp.Path().c_str());
    CreateSubdirectory();
    const fs::path made = tmp.Path() / strName;
    EXPECT_STREQ(m_szDir, made.c_str());
    EXPECT_TRUE(fs::is_empty(made));
    struct stat st;
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0700u);

    // A link planted at the name is removed, never followed.
    TempDir elsewhere;
    WriteWholeFile(elsewhere / "keep", "x");
    fs::remove_all(made);
    fs::create_directory_symlink(elsewhere.Path(), made);
    CreateSubdirectory();
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_FALSE(fs::is_symlink(made));
    EXPECT_TRUE(fs::is_directory(made));

    // TMP_DIR unusable: under the working directory.
    snprintf(m_szTmp, sizeof m_szTmp, "%s", (tmp / "missing").c_str());
    CreateSubdirectory();
    EXPECT_STREQ(m_szDir, (start.Path() / strName).c_str());

    fs::current_path(old);
    m_szTmp[0] = '\0';
}

TEST(ScriptDirectory, RefusedWhenOthersMayWriteIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // A mount point cannot be removed: what is found there afterwards must pass the checks. A
    // world-writable one must not become the script directory.
    TempDir tmp;
    const std::string strPath = (tmp.Path() / ScriptDirectoryName()).string();
    fs::create_directory(strPath);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", strPath.c_str(), "tmpfs", 0, "mode=0777") != 0)
            _exit(77);
        snprintf(m_szDir, sizeof m_szDir, "%s", "unchanged");
        freopen("/dev/null", "w", stdout);
        const int bMade = CreateSubdirectory(tmp.Path().c_str());
        _exit(bMade == 0 && strcmp(m_szDir, "unchanged") == 0 ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    if (WEXITSTATUS(nStatus) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}
