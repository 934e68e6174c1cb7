// The log: where its file lies, its mode, the trace levels, the move to a new month's file, and
// an echo to a closed pipe.
#include "common/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "TempDir.h"
#include "common/Config.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

time_t s_tNow;
time_t FakeClock() { return s_tNow; }

// Noon on the 15th, local time: the month key does not depend on the time zone.
time_t MidMonth(int nYear, int nMonth)
{
    struct tm tmDay = {};
    tmDay.tm_year = nYear - 1900;
    tmDay.tm_mon = nMonth - 1;
    tmDay.tm_mday = 15;
    tmDay.tm_hour = 12;
    tmDay.tm_isdst = -1;
    return mktime(&tmDay);
}

// The program lies in a temporary directory; the log state, the clock, the trace level and the
// working directory are restored after each test.
class LogFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(m_szSavedCwd, sizeof m_szSavedCwd), nullptr);
        memcpy(m_szSavedExe, m_szExe, sizeof m_szSavedExe);
        memcpy(m_szSavedCwdSetting, m_szCwd, sizeof m_szSavedCwdSetting);
        snprintf(m_szExe, sizeof m_szExe, "%s", (m_dir / "TalvikJOMAgent").c_str());
        snprintf(m_szCwd, sizeof m_szCwd, "%s", m_dir.Path().c_str());
        g_pfnLogClock = FakeClock;
        s_tNow = MidMonth(2018, 12);
        m_nSavedTraceLevel = m_nTraceLevel;
    }
    void TearDown() override
    {
        m_fpLogfile.reset();
        m_bAutoLogfile = 0;
        m_szLogfileDate[0] = '\0';
        g_pfnLogClock = m_pfnSavedClock;
        m_nTraceLevel = m_nSavedTraceLevel;
        memcpy(m_szExe, m_szSavedExe, sizeof m_szSavedExe);
        memcpy(m_szCwd, m_szSavedCwdSetting, sizeof m_szSavedCwdSetting);
        EXPECT_EQ(chdir(m_szSavedCwd), 0);
    }
    // Opens the log with standard output captured; returns what InitLogfile printed.
    std::string Open(const char *szLogfile)
    {
        CaptureStdout();
        InitLogfile(szLogfile);
        return GetCapturedStdout();
    }
    std::string Automatic(const char *szMonth) const
    {
        return m_dir / (std::string("TalVik-Agent-Logfile-") + szMonth + ".txt");
    }

    TempDir m_dir;
    char m_szSavedCwd[PATH_MAX];
    char m_szSavedExe[sizeof m_szExe];
    char m_szSavedCwdSetting[sizeof m_szCwd];
    time_t (*m_pfnSavedClock)() = g_pfnLogClock;
    int m_nSavedTraceLevel = 0;
};

TEST_F(LogFixture, MonthKeyIsEnglishAbbreviationAndTwoDigitYear)
{
    char szDate[512];
    for (const auto &[nYear, nMonth, szKey] :
         {std::tuple{2018, 12, "Dec-18"}, std::tuple{2009, 1, "Jan-09"},
          std::tuple{2000, 5, "May-00"}}) {
        s_tNow = MidMonth(nYear, nMonth);
        LogfileDate(szDate);
        EXPECT_STREQ(szDate, szKey);
    }
}

TEST_F(LogFixture, InitializingBlockGoesToStandardOutputOnly)
{
    const std::string strOutput = Open("");
    EXPECT_EQ(strOutput, "Initializing logfile\n--------------------\nFilename ...: " +
                             Automatic("Dec-18") + "\nStatus .....: OK\n\n");
    CaptureStdout();
    Print("line %d", 1);
    EXPECT_EQ(GetCapturedStdout(), "line 1\n");
    EXPECT_EQ(ReadWholeFile(Automatic("Dec-18")), "line 1\n");
}

// Where the log lies for a program path and a log name, after the process left its start-up
// directory.
struct PlaceCase {
    const char *szName;
    const char *szExe;      // relative to the start-up directory, or absolute below it with '@'
    const char *szLogfile;  // "@" stands for the start-up directory
    const char *szExpected; // relative to the start-up directory
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.szName; }

class LogPlace : public LogFixture, public testing::WithParamInterface<PlaceCase> {};

std::string Expand(const char *szText, const std::string &strDir)
{
    std::string strResult = szText;
    if (!strResult.empty() && strResult[0] == '@')
        strResult = strDir + strResult.substr(1);
    return strResult;
}

TEST_P(LogPlace, FileAfterChangeOfDirectory)
{
    const PlaceCase &c = GetParam();
    const std::string strDir = m_dir.Path().string();
    std::filesystem::create_directories(m_dir / "bin");
    snprintf(m_szExe, sizeof m_szExe, "%s", Expand(c.szExe, strDir).c_str());
    ASSERT_EQ(chdir("/"), 0);
    const std::string strLogfile = Expand(c.szLogfile, strDir);
    Open(strLogfile.c_str());
    Print("here");
    EXPECT_EQ(ReadWholeFile(m_dir / c.szExpected), "here\n");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LogPlace,
    testing::Values(
        PlaceCase{"RelativeProgramPath", "bin/TalvikJOMAgent", "", "bin/TalVik-Agent-Logfile-Dec-18.txt"},
        PlaceCase{"DotSlashProgramPath", "./TalvikJOMAgent", "", "TalVik-Agent-Logfile-Dec-18.txt"},
        PlaceCase{"ProgramWithoutSlash", "TalvikJOMAgent", "", "TalVik-Agent-Logfile-Dec-18.txt"},
        PlaceCase{"AbsoluteProgramPath", "@/bin/TalvikJOMAgent", "", "bin/TalVik-Agent-Logfile-Dec-18.txt"},
        PlaceCase{"RelativeName", "bin/TalvikJOMAgent", "agent.log", "bin/agent.log"},
        PlaceCase{"AbsoluteName", "bin/TalvikJOMAgent", "@/given.log", "given.log"}),
    [](const testing::TestParamInfo<PlaceCase> &info) { return info.param.szName; });

TEST_F(LogFixture, CreatedWithMode0640AndAppended)
{
    const mode_t oldMask = umask(0);
    WriteWholeFile(m_dir / "kept.log", "earlier\n");
    Open("kept.log");
    Open("");
    umask(oldMask);
    Print("next");
    struct stat st;
    ASSERT_EQ(stat(Automatic("Dec-18").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadWholeFile(m_dir / "kept.log"), "earlier\n");
    EXPECT_EQ(ReadWholeFile(Automatic("Dec-18")), "next\n");
}

// Whether the descriptor table still holds the file.
bool IsOpen(const std::string &strPath)
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == strPath)
            return true;
    }
    return false;
}

TEST_F(LogFixture, FirstLineOfNewMonthGoesIntoTheNewFile)
{
    s_tNow = MidMonth(2018, 11);
    Open("");
    Print("november");
    s_tNow = MidMonth(2018, 12);
    CaptureStdout();
    Print("december");
    const std::string strOutput = GetCapturedStdout();
    EXPECT_EQ(strOutput, "december\nInitializing logfile\n--------------------\nFilename ...: " +
                             Automatic("Dec-18") + "\nStatus .....: OK\n\n");
    EXPECT_EQ(ReadWholeFile(Automatic("Nov-18")), "november\n");
    EXPECT_EQ(ReadWholeFile(Automatic("Dec-18")), "december\n");
    EXPECT_FALSE(IsOpen(Automatic("Nov-18")));
    EXPECT_TRUE(IsOpen(Automatic("Dec-18")));
}

TEST_F(LogFixture, GivenNameNeverRollsOverEvenAfterAnAutomaticLog)
{
    s_tNow = MidMonth(2018, 11);
    Open("");
    Open("fixed.log");
    s_tNow = MidMonth(2018, 12);
    Print("december");
    EXPECT_EQ(ReadWholeFile(m_dir / "fixed.log"), "december\n");
    EXPECT_FALSE(std::filesystem::exists(Automatic("Dec-18")));
}

TEST_F(LogFixture, UnopenableLogLeavesStandardOutputOnly)
{
    const std::string strOutput = Open("missing/dir/agent.log");
    EXPECT_NE(strOutput.find("Status .....: No such file or directory\n"), std::string::npos);
    EXPECT_FALSE(m_fpLogfile);
    CaptureStdout();
    Print("still printed");
    EXPECT_EQ(GetCapturedStdout(), "still printed\n");
}

TEST_F(LogFixture, OverlongNameIsRefusedNotCut)
{
    const std::string strName(PATH_MAX, 'n');
    const std::string strOutput = Open(strName.c_str());
    EXPECT_NE(strOutput.find("Status .....: File name too long"), std::string::npos);
    EXPECT_FALSE(m_fpLogfile);
}

struct TraceCase {
    int nLevel;
    int nTraceLevel;
    bool bWritten;
};

class TraceLevels : public LogFixture, public testing::WithParamInterface<TraceCase> {};

TEST_P(TraceLevels, WrittenOnlyUpToTheTraceLevel)
{
    const TraceCase &c = GetParam();
    Open("");
    m_nTraceLevel = c.nTraceLevel;
    CaptureStdout();
    Trace(c.nLevel, "level %d", c.nLevel);
    const std::string strExpected = c.bWritten ? "level " + std::to_string(c.nLevel) + "\n" : "";
    EXPECT_EQ(GetCapturedStdout(), strExpected);
    EXPECT_EQ(ReadWholeFile(Automatic("Dec-18")), strExpected);
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceLevels,
                         testing::Values(TraceCase{5, 4, false}, TraceCase{4, 4, true},
                                         TraceCase{0, -1, false}, TraceCase{0, 0, true},
                                         TraceCase{9, 9, true}, TraceCase{2, 9, true}));

TEST_F(LogFixture, LineIsCutAt4095Characters)
{
    Open("");
    const std::string strLong(5000, 'q');
    CaptureStdout();
    Print("%s", strLong.c_str());
    GetCapturedStdout();
    EXPECT_EQ(ReadWholeFile(Automatic("Dec-18")), std::string(4095, 'q') + "\n");
}

// The agent logs a broken pipe with Print. Echoing to a closed pipe raises the signal again: the
// echo must stop instead of looping. Run in a child: the echo stays off there for good.
void PrintOnBrokenPipe(int)
{
    Print("Broken pipe");
}

// Standard output is a closed pipe when a peer's connection breaks; exits 0 when Print returns.
void PrintWithClosedStandardOutput()
{
    alarm(10);  // a loop fails the test instead of hanging it
    int fdsOut[2];
    int fdsPeer[2];
    if (pipe(fdsOut) != 0 || pipe(fdsPeer) != 0)
        _exit(2);
    close(fdsOut[0]);
    close(fdsPeer[0]);
    dup2(fdsOut[1], STDOUT_FILENO);
    signal(SIGPIPE, PrintOnBrokenPipe);
    Print("first");
    // A peer that went away: the handler's own echo then fails while the signal is blocked.
    if (write(fdsPeer[1], "x", 1) != -1)
        _exit(3);
    Print("second");
    _exit(0);
}

TEST_F(LogFixture, EchoToClosedPipeStopsInsteadOfLooping)
{
    Open("");
    EXPECT_EXIT(PrintWithClosedStandardOutput(), testing::ExitedWithCode(0), "");
    // Every line still reached the log.
    const std::string strText = ReadWholeFile(Automatic("Dec-18"));
    EXPECT_NE(strText.find("first\n"), std::string::npos);
    EXPECT_NE(strText.find("Broken pipe\n"), std::string::npos);
    EXPECT_NE(strText.find("second\n"), std::string::npos);
}

// A daemon's descriptor 1 may belong to a file or a socket once the standard streams are gone.
// With the echo switched off, as the start-up does in the daemon, nothing reaches it: not a
// line, not the "Initializing logfile" block. Run in a child, whose descriptor 1 is its own.
void LogWithDescriptorOneReused(const std::string &strReused)
{
    m_bConsole = 0;
    close(STDOUT_FILENO);
    if (open(strReused.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) != STDOUT_FILENO)
        _exit(2);
    InitLogfile("");
    Print("line with a key text %s", "1A2B-3C4D");
    Trace(0, "trace line");
    _exit(0);
}

TEST_F(LogFixture, NothingReachesAReusedDescriptorOneWithTheEchoOff)
{
    const std::string strReused = m_dir / "reused.txt";
    EXPECT_EXIT(LogWithDescriptorOneReused(strReused), testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadWholeFile(strReused), "");
    EXPECT_EQ(ReadWholeFile(Automatic("Dec-18")), "line with a key text 1A2B-3C4D\ntrace line\n");
}

// Inside the broken-pipe handler a line goes to the file that is open; moving to a new month's
// file opens and closes files, which a signal handler must not, so the next ordinary line does it.
TEST_F(LogFixture, TheHandlersLineNeverMovesTheLogToANewMonth)
{
    s_tNow = MidMonth(2018, 11);
    Open("");
    Print("november");
    s_tNow = MidMonth(2018, 12);
    struct sigaction handler = {}, saved = {};
    handler.sa_handler = PrintOnBrokenPipe;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &handler, &saved), 0);
    CaptureStdout();
    raise(SIGPIPE);
    const std::string strEcho = GetCapturedStdout();
    sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(strEcho, "Broken pipe\n");
    EXPECT_EQ(ReadWholeFile(Automatic("Nov-18")), "november\nBroken pipe\n");
    EXPECT_FALSE(std::filesystem::exists(Automatic("Dec-18")));

    CaptureStdout();
    Print("december");  // the first ordinary line of the month moves the log
    GetCapturedStdout();
    EXPECT_EQ(ReadWholeFile(Automatic("Dec-18")), "december\n");
    EXPECT_EQ(ReadWholeFile(Automatic("Nov-18")), "november\nBroken pipe\n");
}

}  // namespace
