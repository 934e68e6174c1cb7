/*
 * Calls the scanner's functions directly on files written into the fixture's temporary directory
 * and checks what they write to the fixture's memory stream. Each check builds a fresh
 * CScanContext on m_pOut and takes Output() before and after a call, so only the slice that call
 * added is compared. Table-driven tests loop over their cases under SCOPED_TRACE, so a failure
 * names its case. The paths covered are record parsing, overlong and block-crossing lines, read
 * errors, filter files, case-blind matching, trimming, configuration files and dated directories.
 */
#include "syslogscan/SyslogScan.h"

#include "ScanFixture.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

namespace {

using SyslogScan = ScanFixture;

// The host lines ("SY : ...") of an output, in order.
std::vector<std::string> Hosts(const std::string &strOutput)
{
    std::vector<std::string> hosts;
    std::istringstream in(strOutput);
    // rfind at position 0 is a prefix test, so a line that only contains "SY : " further in, such
    // as a message, is not counted.
    for (std::string strLine; std::getline(in, strLine);)
        if (strLine.rfind("SY : ", 0) == 0)
            hosts.push_back(strLine.substr(5));
    return hosts;
}

// One input line and, when bRecord is true, the four fields its record is expected to carry; with
// bRecord false the scanner is expected to write nothing.
struct LineCase {
    const char *pszName;
    std::string strLine;
    bool bRecord;
    std::string strDate, strHost, strTag, strMessage;
};

TEST_F(SyslogScan, LogLineBecomesSevenLineRecord)
{
    // At 300 characters, both are longer than the 255 the scanner is expected to keep, so the
    // expected host and tag are their first 255 characters.
    const std::string strLongHost(300, 'h');
    const std::string strLongTag = std::string(300, 't') + "[1]:";
    const std::vector<LineCase> cases = {
        {"two blanks before a one-digit day", "Jan  5 12:00:00 myhost sendmail[123]: Mail queued for delivery",
         true, "Jan 5 12:00:00", "myhost", "sendmail[123]", "Mail queued for delivery"},
        {"five words", "Jan 5 12:00:00 myhost sshd", true, "Jan 5 12:00:00", "myhost", "sshd", ""},
        {"five words and a blank", "Jan 5 12:00:00 myhost sshd ", true, "Jan 5 12:00:00", "myhost", "sshd", ""},
        {"four words", "Jan 5 12:00:00 myhost", false, "", "", "", ""},
        {"tag cut at the first colon", "Jan 5 12:00:00 myhost su:pam_unix(su:session): session opened", true,
         "Jan 5 12:00:00", "myhost", "su", "session opened"},
        {"300-character host", "Feb 28 23:59:59 " + strLongHost + " ntpd[7]: clock synced", true,
         "Feb 28 23:59:59", strLongHost.substr(0, 255), "ntpd[7]", "clock synced"},
        {"300-character tag", "Feb 28 23:59:59 myhost " + strLongTag + " clock synced", true, "Feb 28 23:59:59",
         "myhost", strLongTag.substr(0, 255), "clock synced"},
        {"tag text inside the host", "Jan 5 00:00:01 cron1 cron job ran", true, "Jan 5 00:00:01", "cron1", "cron",
         "job ran"},
        {"tag text equal to the day", "Mar 5 08:00:00 myhost 5 late entry", true, "Mar 5 08:00:00", "myhost", "5",
         "late entry"},
        {"message starts one character behind the tag", "Jan 5 12:00:00 myhost kernel:  indented", true,
         "Jan 5 12:00:00", "myhost", "kernel", " indented"},
        {"tabs between the words", "Jan\t5\t12:00:00\tmyhost\tkernel:\tpanic", true, "Jan 5 12:00:00", "myhost",
         "kernel", "panic"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        // Every case rewrites the same file, so all records share one path; nBefore keeps earlier
        // cases' output out of the comparison.
        const std::string strPath = Write("case.log", c.strLine + "\n");
        const std::size_t nBefore = Output().size();
        CScanContext ctx(m_pOut);
        ProcessFile(ctx, strPath);
        const std::string strGot = Output().substr(nBefore);
        EXPECT_EQ(strGot, c.bRecord ? Record(strPath, c.strDate, c.strHost, c.strTag, c.strMessage) : "");
    }
}

TEST_F(SyslogScan, OverlongLineIsOneRecordAndNoForgedOne)
{
    // The text beyond the line limit looks like a record of its own; it must stay part of the first.
    const std::string strHead = "Jan 5 12:00:00 webhost app: ";
    // The pad brings the line exactly to kLogLineMax, so the forged text starts just past the
    // limit. The expected first message is only the pad, the empty line yields nothing, and the
    // last line still yields a record without a line end.
    const std::string strPad(kLogLineMax - strHead.size(), 'x');
    const std::string strPath = Write("long.log", strHead + strPad + "Jan 5 12:00:01 trusted sshd: forged login\n" +
                                                      "\n" + "Jan 5 12:00:02 webhost app: after\n" +
                                                      "Jan 5 12:00:03 webhost app: last without end");
    CScanContext ctx(m_pOut);
    ProcessFile(ctx, strPath);
    EXPECT_EQ(Output(), Record(strPath, "Jan 5 12:00:00", "webhost", "app", strPad) +
                            Record(strPath, "Jan 5 12:00:02", "webhost", "app", "after") +
                            Record(strPath, "Jan 5 12:00:03", "webhost", "app", "last without end"));
}

TEST_F(SyslogScan, LinesAcrossReadBlocksStayWhole)
{
    // Some megabytes of records, with over-long lines among them, so that lines and skipped rests
    // cross the reader's block boundaries at many offsets.
    std::string strContent;
    std::vector<std::string> expected;
    // The loop stops once the text reaches 3u << 20 = 3145728 bytes, one expected host per line.
    // Every 5000th line gets an overlong run of kLogLineMax + (7 * i) % 4096 x's, so the rests
    // start at varying offsets. For i = 4999 that is kLogLineMax + 2225. The "forged" host behind
    // the run must never show up.
    for (int i = 0; strContent.size() < (3u << 20); ++i) {
        expected.push_back("h" + std::to_string(i));
        strContent += "Jan 5 12:00:00 " + expected.back() + " app: record " + std::to_string(i);
        if (i % 5000 == 4999)
            strContent += std::string(kLogLineMax + 7 * i % 4096, 'x') + " Jan 5 12:00:00 forged app: x";
        strContent += "\n";
    }
    CScanContext ctx(m_pOut);
    ProcessFile(ctx, Write("big.log", strContent));
    EXPECT_EQ(Hosts(Output()), expected);
}

TEST_F(SyslogScan, ReadErrorIsNotedApartFromTheListing)
{
    // Reading this process's memory from address 0 fails with an I/O error.
    CScanContext ctx(m_pOut);
    // Capturing standard error keeps the error message apart from the listing stream, which must
    // stay empty.
    testing::internal::CaptureStderr();
    ProcessFile(ctx, "/proc/self/mem");
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Output(), "");
    EXPECT_EQ(strErr, "syslogscan: error reading /proc/self/mem: " + std::string(std::strerror(EIO)) + "\n");
}

// A filter file's text, the three filter strings and the filtering flag it should leave in the
// context, the token lines it should echo, and the hosts of the three-record log that then pass.
struct FilterCase {
    const char *pszName;
    std::string strFilterFile;
    std::string strSystem, strTag, strMessage;
    bool bFiltering;
    std::string strTokens;
    std::vector<std::string> passingHosts;
};

TEST_F(SyslogScan, FilterFileSetsFiltersAndSelectsRecords)
{
    const std::string strLog = Write("messages", "Jan 1 00:00:01 alpha SendMail[1]: Queue Run\n"
                                                 "Jan 1 00:00:02 beta sendmail: DISK full\n"
                                                 "Jan 1 00:00:03 Gamma cron[2]: disk check\n");
    const std::vector<std::string> all = {"alpha", "beta", "Gamma"};
    const std::vector<FilterCase> cases = {
        {"no filter lines", "# nothing\nHOST alpha\n", "", "", "", false, "", all},
        {"tag", "TAG SendMail\n", "", "sendmail", "", true, "# Token TAG = sendmail\n", {"alpha", "beta"}},
        {"system, blanks around the value", "SYSTEM   GAMMA  \n", "gamma", "", "", true,
         "# Token SYSTEM = gamma\n", {"Gamma"}},
        {"message with an inner blank", "MESSAGE Queue run\n", "", "", "queue run", true,
         "# Token MESSAGE = queue run\n", {"alpha"}},
        {"message of blanks only", "MESSAGE    \n", "", "", "", false, "", all},
        {"two filters must both pass", "TAG sendmail\nMESSAGE disk\n", "", "sendmail", "disk", true,
         "# Token TAG = sendmail\n# Token MESSAGE = disk\n", {"beta"}},
        {"later line replaces", "TAG cron\nTAG sendmail\n", "", "sendmail", "", true,
         "# Token TAG = cron\n# Token TAG = sendmail\n", {"alpha", "beta"}},
        {"empty value empties the filter", "TAG cron\nTAG\n", "", "", "", true, "# Token TAG = cron\n", all},
        {"tab after the keyword stays in the text", "TAG\tsendmail\n", "", "\tsendmail", "", true,
         "# Token TAG = \tsendmail\n", {}},
        {"keywords are upper case only", "tag sendmail\nTAGS cron\n", "", "", "", false, "", all},
        {"last line without a line end", "SYSTEM beta", "beta", "", "", true, "# Token SYSTEM = beta\n", {"beta"}},
    };
    // Each case gets a fresh context, so each filter file alone decides the fields. The same log
    // is then scanned with that context. In "empty value empties the filter" filtering stays on
    // with an empty tag, and all three hosts pass because an empty filter is found in any subject.
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::size_t nBefore = Output().size();
        CScanContext ctx(m_pOut);
        // ParseStartupFile returns 1 when the file could be opened; ASSERT stops here because the
        // later checks would be meaningless otherwise.
        ASSERT_EQ(ParseStartupFile(ctx, Write("filter", c.strFilterFile).c_str()), 1);
        EXPECT_EQ(ctx.m_strSystem, c.strSystem);
        EXPECT_EQ(ctx.m_strTag, c.strTag);
        EXPECT_EQ(ctx.m_strMessage, c.strMessage);
        EXPECT_EQ(ctx.m_bFiltering, c.bFiltering);
        EXPECT_EQ(Output().substr(nBefore), c.strTokens);

        const std::size_t nRecords = Output().size();
        ProcessFile(ctx, strLog);
        EXPECT_EQ(Hosts(Output().substr(nRecords)), c.passingHosts);
    }
}

TEST_F(SyslogScan, StringContainsIgnoresCaseOverTheWholeSubject)
{
    const struct {
        std::string strSubject, strFilter;
        int nExpected;
    } cases[] = {
        {"Hello World", "world", 1},
        {"Hello World", "WORLD", 1},
        {"sendmail", "", 1},
        {"mail", "sendmail", 0},
        {"SendMail", "mail", 1},
        {"SendMai", "mail", 0},
        // A long message still matches near its end, in any case.
        {std::string(5000, 'x') + "Disk Full", "disk full", 1},
    };
    // Expects 1 for a match and 0 otherwise. The 5000-character case shows the search is not
    // limited to the start of the subject.
    for (const auto &c : cases)
        EXPECT_EQ(StringContains(c.strSubject, c.strFilter), c.nExpected) << c.strSubject.substr(0, 20);
}

TEST_F(SyslogScan, TrimsTouchOnlySpaces)
{
    const struct {
        std::string strIn, strLeft, strRight;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b"},
        {"   ", "   ", ""},
        {"\ta\t", "\ta\t", "\ta\t"},
        {"", "", ""},
    };
    // Only blanks count: tabs are kept at both ends. The expected TrimLeft leaves an all-blank
    // string untouched, while TrimRight empties it.
    for (const auto &c : cases) {
        std::string strLeft = c.strIn, strRight = c.strIn;
        TrimLeft(strLeft);
        TrimRight(strRight);
        EXPECT_EQ(strLeft, c.strLeft) << '"' << c.strIn << '"';
        EXPECT_EQ(strRight, c.strRight) << '"' << c.strIn << '"';
    }
}

TEST_F(SyslogScan, ConfigurationReadsOnlyLocalFiles)
{
    const std::string strMail = Write("log/mail.log", "Jan 2 03:04:05 mx postfix/smtpd[9]: connect from x\n");
    Write("log/sync.log", "Jan 2 03:04:05 mx rsyslogd: never listed\n");
    Write("log/dir.d/placeholder", "");
    const std::string strMissing = Path("log/missing.log");
    // Only the mail.debug entry naming a plain file is expected to be read. Device, user-list,
    // "*", "@host" and "-"-prefixed destinations are skipped, as are the selector-only line and
    // the blank line. The comment line reaches kConfigLineMax, so its " x path" tail must not be
    // taken as an entry either. The missing file and the directory each produce a "Cannot open"
    // line.
    const std::string strConfig = Write(
        "syslog.conf",
        "# mail.debug " + strMail + "\n" +
            "*.err;kern.notice;auth.notice\t\t\t/dev/sysmsg\n"
            "*.alert\t\t\t\t\troot,operator\n"
            "*.emerg\t\t\t\t\t*\n"
            "mail.debug\t\t\t\t@loghost\n"
            "*.info\t\t\t\t\t-" + Path("log/sync.log") + "\n" +
            "onlyselector\n"
            "\n"
            // An over-long comment whose rest would read as an entry of its own.
            "#" + std::string(kConfigLineMax - 1, 'c') + " x " + strMail + "\n" +
            "mail.debug\t\t\t\t" + strMail + "\n" +
            "kern.notice " + strMissing + "\n" +
            "auth.info " + Path("log/dir.d") + "\n");

    CScanContext ctx(m_pOut);
    EXPECT_EQ(LoadFilenames(ctx, strConfig.c_str()), 1);
    EXPECT_EQ(Output(), Record(strMail, "Jan 2 03:04:05", "mx", "postfix/smtpd[9]", "connect from x") +
                            "Cannot open " + strMissing + "\nCannot open " + Path("log/dir.d") + "\n");
}

TEST_F(SyslogScan, MissingConfigurationOrFilterFileFails)
{
    const std::string strMissing = Path("absent");
    CScanContext ctx(m_pOut);
    // Both loaders return 0 on a missing file and each prints one "Cannot open" line; filtering
    // stays off.
    EXPECT_EQ(LoadFilenames(ctx, strMissing.c_str()), 0);
    EXPECT_EQ(ParseStartupFile(ctx, strMissing.c_str()), 0);
    EXPECT_EQ(Output(), "Cannot open " + strMissing + "\nCannot open " + strMissing + "\n");
    EXPECT_FALSE(ctx.m_bFiltering);
}

TEST_F(SyslogScan, DatedDirectoryIsReadInEveryDate)
{
    // Only the two date directories holding kern.log contribute. The third date lacks the name,
    // and "notes" is a plain file.
    const std::string strFirst = Write("syslog.dated/2024-01-01/kern.log", "Jan 1 10:00:00 a kernel: one\n");
    const std::string strSecond = Write("syslog.dated/2024-01-02/kern.log", "Jan 2 10:00:00 b kernel: two\n");
    Write("syslog.dated/2024-01-03/other.log", "Jan 3 10:00:00 c kernel: not asked for\n");
    Write("syslog.dated/notes", "not a date directory\n");

    CScanContext ctx(m_pOut);
    ProcessAction(ctx, Path("syslog.dated/kern.log"));
    const std::string strOne = Record(strFirst, "Jan 1 10:00:00", "a", "kernel", "one");
    const std::string strTwo = Record(strSecond, "Jan 2 10:00:00", "b", "kernel", "two");
    // The directory's own order decides which date comes first.
    const std::set<std::string> either = {strOne + strTwo, strTwo + strOne};
    // A count of 1 means the output equals one of the two orders exactly.
    EXPECT_EQ(either.count(Output()), 1u) << Output();

    // A path that ends at the dated directory names no file in the dates.
    const std::size_t nBefore = Output().size();
    ProcessAction(ctx, Path("syslog.dated"));
    EXPECT_EQ(Output().substr(nBefore), "");

    // nBefore still marks the start, since the previous call added nothing. When the dated
    // directory is missing, one "# Cannot open" line names the directory, not the file.
    ProcessAction(ctx, Path("gone/syslog.dated/kern.log"));
    EXPECT_EQ(Output().substr(nBefore), "# Cannot open " + Path("gone/syslog.dated") + "\n");
}

}  // namespace
