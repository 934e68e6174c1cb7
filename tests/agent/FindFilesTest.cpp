// The file search (op 27) over fixture trees: what an entry reports, the order of the walk, batches
// by file and time budget that add up to the whole walk, the criteria, links, the depth and path
// limits, and a directory loop through a bind mount.
#include "SessionHarness.h"

#include "agent/FindFileDefs.h"
#include "common/Config.h"
#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// The ten strings of one match.
struct Found {
    std::string strName, strDir, strSize, strOwner, strAccess, strChange, strModify, strAttributes, strProtection,
        strFlags;
};

struct FindReply {
    std::vector<Found> files;
    unsigned nMoreData = 0;
    std::string strResume;
};

// What a console puts into SEARCH_INFO: only the criteria a test names differ from "everything".
struct Criteria {
    std::string strName;
    unsigned nFlags = 0;
    unsigned nOptions = 0;
    unsigned nSize = 0;
    unsigned nSizeCondition = 0;
    std::string strAttributes, strOwner, strProtection;
    unsigned nDateCondition = 0;
    long long nSince = 0, nFrom = 0, nTo = 0;

    Criteria &Name(const std::string &str) { return strName = str, *this; }
    Criteria &Flags(unsigned n) { return nFlags = n, *this; }
    Criteria &Size(unsigned nKB, unsigned nCondition)
    {
        nOptions |= SEA_OPT_SIZE;
        nSize = nKB, nSizeCondition = nCondition;
        return *this;
    }
    Criteria &Attributes(const std::string &str) { return nOptions |= SEA_OPT_ATTRIBUTES, strAttributes = str, *this; }
    Criteria &Owner(const std::string &str) { return nOptions |= SEA_OPT_OWNER, strOwner = str, *this; }
    Criteria &Protection(const std::string &str) { return nOptions |= SEA_OPT_PROTECTION, strProtection = str, *this; }
    Criteria &Date(unsigned nCondition, long long nAfter, long long nStart = 0, long long nEnd = 0)
    {
        nOptions |= SEA_OPT_DATE;
        nDateCondition = nCondition, nSince = nAfter, nFrom = nStart, nTo = nEnd;
        return *this;
    }
};

class FindFilesTest : public testing::Test
{
protected:
    void SetUp() override { m_h.LogIn(); }

    // One request; nFiles and nMs are the file and time budgets.
    FindReply Find(const std::string &strStart, const Criteria &c, unsigned nFiles = 1000000, unsigned nMs = 60000)
    {
        CSvrTrans request;
        NewRequest(request, MSG_SVR_FIND_FILE);
        request.AddWindow(21);
        request.AddInstance(24);
        CTransStringArray info;
        const std::string astrInfo[SEA_INFO_MAX] = {
            c.strName,           std::to_string(c.nFlags),        std::to_string(c.nOptions),
            std::to_string(c.nSize), std::to_string(c.nSizeCondition), c.strAttributes,
            c.strOwner,          c.strProtection,                 std::to_string(c.nDateCondition),
            std::to_string(c.nSince), std::to_string(c.nFrom),    std::to_string(c.nTo)};
        for (int i = 0; i < SEA_INFO_MAX; ++i)
            info.SetAt(i, astrInfo[i].c_str());
        request.AddSearchInfo(info);
        request.AddAddress(strStart.c_str());
        request.AddCount1(nMs);
        request.AddCount3(nFiles);
        const Replies replies = m_h.Exchange(request);
        FindReply result;
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1)
            return result;
        const CSvrTrans &reply = *replies[0];
        EXPECT_EQ(reply.OpCode(), unsigned(MSG_SVR_FIND_FILE));
        EXPECT_EQ(reply.UIntWindow(), 21u);
        EXPECT_EQ(reply.UIntInstance(), 24u);
        EXPECT_EQ(reply.UIntStatus(), 0u);
        EXPECT_STREQ(reply.StringError(), "Ok");
        const CTransStringArray &names = reply.StringArrayNames();
        EXPECT_EQ(names.GetSize() % 10, 0);
        for (int i = 0; i + 9 < names.GetSize(); i += 10) {
            const auto At = [&](int n) { return std::string(names.GetAt(i + n).Data() ? names.GetAt(i + n).Data() : ""); };
            result.files.push_back({At(0), At(1), At(2), At(3), At(4), At(5), At(6), At(7), At(8), At(9)});
        }
        result.nMoreData = reply.UIntMoreData();
        result.strResume = reply.StringAddress();
        return result;
    }

    // Every batch of a search until MoreData 1; the criteria carry SEA_NAME_START on the first only.
    std::vector<FindReply> Batches(const std::string &strStart, Criteria c, unsigned nFiles, unsigned nMs = 60000)
    {
        std::vector<FindReply> batches;
        c.nFlags |= SEA_NAME_START;
        for (int i = 0; i < 10000; ++i) {
            batches.push_back(Find(strStart, c, nFiles, nMs));
            c.nFlags &= ~unsigned(SEA_NAME_START);
            if (batches.back().nMoreData != 2)
                break;
        }
        return batches;
    }

    static std::vector<std::string> Paths(const std::vector<FindReply> &batches)
    {
        std::vector<std::string> paths;
        for (const FindReply &batch : batches)
            for (const Found &f : batch.files)
                paths.push_back(f.strDir + "|" + f.strName);
        return paths;
    }

    CSessionHarness m_h;
    TempDir m_dir;
};

void MakeFile(const std::string &strPath, size_t nBytes, mode_t mode = 0644)
{
    std::ofstream(strPath) << std::string(nBytes, 'x');
    chmod(strPath.c_str(), mode);
}

void SetTimes(const std::string &strPath, time_t tAccess, time_t tModify)
{
    const timespec times[2] = {{tAccess, 0}, {tModify, 0}};
    utimensat(AT_FDCWD, strPath.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string OwnerText()
{
    const passwd *pUser = getpwuid(geteuid());
    const group *pGroup = getgrgid(getegid());
    return std::string(pUser ? pUser->pw_name : std::to_string(geteuid())) + "," +
           (pGroup ? pGroup->gr_name : std::to_string(getegid()));
}

// start/
//   notes.txt      1500 bytes, 0644, dates 07-Mar-2004 14:05:09
//   sub/           0755
//     inner.dat    0 bytes, setuid 0755
//   to-sub -> sub
TEST_F(FindFilesTest, EachMatchReportsTenPiecesBeforeTheWalkEntersIt)
{
    const std::string strStart = m_dir.Path().string();
    MakeFile(m_dir / "notes.txt", 1500);
    mkdir((m_dir / "sub").c_str(), 0755);
    MakeFile(m_dir / "sub/inner.dat", 0, 04755);
    symlink("sub", (m_dir / "to-sub").c_str());
    struct tm when = {};
    when.tm_year = 104, when.tm_mon = 2, when.tm_mday = 7, when.tm_hour = 14, when.tm_min = 5, when.tm_sec = 9;
    when.tm_isdst = -1;
    SetTimes(m_dir / "notes.txt", mktime(&when), mktime(&when));

    // The start text without a trailing '/' is reported as given; the walk still enters "sub".
    const FindReply reply = Find(strStart, Criteria{});
    EXPECT_EQ(reply.nMoreData, 1u);
    EXPECT_EQ(reply.strResume, "");
    ASSERT_EQ(reply.files.size(), 4u);

    std::vector<std::string> order;
    for (const Found &f : reply.files)
        order.push_back(f.strName);
    const auto Index = [&](const char *szName) { return std::find(order.begin(), order.end(), szName) - order.begin(); };
    EXPECT_LT(Index("sub"), Index("inner.dat"));
    // Inside "sub" once: the link is reported, never entered.
    EXPECT_EQ(std::count(order.begin(), order.end(), "inner.dat"), 1);

    for (const Found &f : reply.files) {
        SCOPED_TRACE(f.strName);
        EXPECT_EQ(f.strOwner, OwnerText());
        if (f.strName == "notes.txt") {
            EXPECT_EQ(f.strDir, strStart);
            EXPECT_EQ(f.strSize, "2");
            EXPECT_EQ(f.strAccess, "07-Mar-2004 14:05:09");
            EXPECT_EQ(f.strModify, "07-Mar-2004 14:05:09");
            EXPECT_EQ(f.strChange.size(), 20u);
            EXPECT_EQ(f.strAttributes, "regular");
            EXPECT_EQ(f.strProtection, "-rw-r--r--");
            EXPECT_EQ(f.strFlags, "");
        } else if (f.strName == "sub") {
            EXPECT_EQ(f.strAttributes, "dir");
            EXPECT_EQ(f.strProtection, "drwxr-xr-x");
            EXPECT_EQ(f.strFlags, "dir ");
        } else if (f.strName == "to-sub") {
            EXPECT_EQ(f.strAttributes, "link");
            EXPECT_EQ(f.strProtection.substr(0, 1), "l");
            EXPECT_EQ(f.strFlags, "link ");
        } else {
            EXPECT_EQ(f.strName, "inner.dat");
            EXPECT_EQ(f.strDir, strStart + "/sub/");
            EXPECT_EQ(f.strSize, "0");
            EXPECT_EQ(f.strProtection, "-rwsr-xr-x");
        }
    }

    // With the '/' the start text is reported with it; the entries are the same.
    const FindReply slash = Find(strStart + "/", Criteria{});
    ASSERT_EQ(slash.files.size(), 4u);
    for (const Found &f : slash.files)
        EXPECT_TRUE(f.strDir == strStart + "/" || f.strDir == strStart + "/sub/") << f.strDir;
}

TEST_F(FindFilesTest, FileBudgetSplitsOneDirectoryIntoBatches)
{
    for (const auto &[nFiles, expected] :
         {std::pair{7, std::vector<unsigned>{3, 3, 1}}, std::pair{6, std::vector<unsigned>{3, 3, 0}}}) {
        SCOPED_TRACE(std::to_string(nFiles) + " files");
        TempDir dir;
        for (int i = 0; i < nFiles; ++i)
            MakeFile(dir / ("f" + std::to_string(i)), 10);
        const std::vector<FindReply> batches = Batches(dir.Path().string(), Criteria{}, 3);
        ASSERT_EQ(batches.size(), 3u);
        for (size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(batches[i].files.size(), expected[i]);
            EXPECT_EQ(batches[i].nMoreData, i + 1 < batches.size() ? 2u : 1u);
            EXPECT_EQ(batches[i].strResume, i + 1 < batches.size() ? dir.Path().string() : "");
        }
    }
}

// A tree three levels deep with files at every level: the batches of a search by any file budget, or
// by a time budget that runs out at every entry, add up to the one-request walk, in its order.
TEST_F(FindFilesTest, BatchesResumeAcrossLevelsAndAddUpToTheWholeWalk)
{
    for (const char *szDir : {"a", "a/b", "a/b/c", "d", "d/e"})
        mkdir((m_dir / szDir).c_str(), 0755);
    for (const char *szFile : {"1", "a/2", "a/3", "a/b/4", "a/b/c/5", "a/b/c/6", "d/7", "d/e/8", "9"})
        MakeFile(m_dir / szFile, 1);
    const std::string strStart = m_dir.Path().string() + "/";
    const std::vector<std::string> whole = Paths({Find(strStart, Criteria{})});
    ASSERT_EQ(whole.size(), 14u);

    for (unsigned nFiles : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE("budget " + std::to_string(nFiles));
        EXPECT_EQ(Paths(Batches(strStart, Criteria{}, nFiles)), whole);
    }
    SCOPED_TRACE("time budget 0 ms");
    const std::vector<FindReply> timed = Batches(strStart, Criteria{}, 1000000, 0);
    EXPECT_GT(timed.size(), 1u);
    EXPECT_EQ(Paths(timed), whole);

    // A finished search starts again from the start directory.
    EXPECT_EQ(Paths({Find(strStart, Criteria{})}), whole);

    // A budget of 0 stops at its first test, after one entry, every time.
    const FindReply first = Find(strStart, Criteria().Flags(SEA_NAME_START), 0);
    EXPECT_EQ(first.nMoreData, 2u);
    EXPECT_EQ(first.files.size(), 1u);
}

TEST_F(FindFilesTest, CriteriaKeepWhatTheConsoleAskedFor)
{
    const time_t tSince = 1100000000;
    MakeFile(m_dir / "Report-ABC.txt", 0);
    MakeFile(m_dir / "abc", 1);
    MakeFile(m_dir / "k1024", 1024);
    MakeFile(m_dir / "k1025", 1025, 0750);
    mkdir((m_dir / "dirabc").c_str(), 0700);
    SetTimes(m_dir / "Report-ABC.txt", tSince - 10, tSince);
    SetTimes(m_dir / "abc", tSince + 10, tSince + 1);
    SetTimes(m_dir / "k1024", tSince, tSince - 1);
    SetTimes(m_dir / "k1025", tSince, tSince + 100);
    SetTimes(m_dir / "dirabc", tSince, tSince + 100);
    const std::string strGroup = OwnerText().substr(OwnerText().find(',') + 1);

    struct Case {
        const char *szWhat;
        Criteria c;
        std::vector<std::string> names;
    } const cases[] = {
        {"name in any case, reported as it is", Criteria().Name("ABC"), {"Report-ABC.txt", "abc", "dirabc"}},
        {"name with its case", Criteria().Name("ABC").Flags(SEA_NAME_CASE), {"Report-ABC.txt"}},
        {"whole name", Criteria().Name("abc").Flags(SEA_NAME_EXACT), {"abc"}},
        // (A directory's size depends on the file system: these look at regular files.)
        {"size 1 KB", Criteria().Size(1, SEA_MATCH_EQ).Attributes("regular"), {"abc", "k1024"}},
        {"size under 1 KB", Criteria().Size(1, SEA_MATCH_LT).Attributes("regular"), {"Report-ABC.txt"}},
        {"size over 1 KB", Criteria().Size(1, SEA_MATCH_GT).Attributes("regular"), {"k1025"}},
        {"a size condition of 0 tests nothing", Criteria().Name("k").Size(1, 0), {"k1024", "k1025"}},
        {"modified after", Criteria().Date(SEA_OPT_DATE_MODIFIED | SEA_OPT_DATE_DAYS, tSince),
         {"abc", "k1025", "dirabc"}},
        {"not modified after", Criteria().Date(SEA_OPT_DATE_NOT_MODIFIED | SEA_OPT_DATE_MONTHS, tSince),
         {"Report-ABC.txt", "k1024"}},
        // (The walk itself reads the directory, which may renew its access time.)
        {"accessed after",
         Criteria().Date(SEA_OPT_DATE_LAST_ACCESSED | SEA_OPT_DATE_DAYS, tSince).Attributes("regular"), {"abc"}},
        {"modified inside a range, ends out",
         Criteria().Date(SEA_OPT_DATE_MODIFIED | SEA_OPT_DATE_RANGE, 0, tSince - 1, tSince + 100),
         {"Report-ABC.txt", "abc"}},
        {"modified outside a range, ends out",
         Criteria().Date(SEA_OPT_DATE_NOT_MODIFIED | SEA_OPT_DATE_RANGE, 0, tSince, tSince + 99),
         {"k1024", "k1025", "dirabc"}},
        {"dates past 2038", Criteria().Date(SEA_OPT_DATE_MODIFIED | SEA_OPT_DATE_DAYS, 1LL << 33), {}},
        {"attributes", Criteria().Attributes("dir"), {"dirabc"}},
        {"owner by group name", Criteria().Name("k").Owner("," + strGroup), {"k1024", "k1025"}},
        {"protection", Criteria().Protection("r-x---"), {"k1025"}},
        {"a pattern longer than any text", Criteria().Owner(std::string(600, 'x')), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        Criteria criteria = c.c;
        criteria.nFlags |= SEA_NAME_START;
        std::vector<std::string> names;
        for (const Found &f : Find(m_dir.Path().string(), criteria).files)
            names.push_back(f.strName);
        std::vector<std::string> expected = c.names;
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

TEST_F(FindFilesTest, DepthAndPathLimitsStopTheWalkWithoutCuttingAPath)
{
    // 52 nested directories: those of levels 0 to 49 are listed, the one 50 levels below not entered.
    std::string strPath = m_dir.Path().string();
    for (int i = 0; i < 52; ++i) {
        strPath += "/d";
        mkdir(strPath.c_str(), 0755);
    }
    EXPECT_EQ(Find(m_dir.Path().string(), Criteria().Name("d").Flags(SEA_NAME_EXACT)).files.size(), 50u);

    // An entry whose path would pass 512 characters is skipped, and so is everything below it.
    TempDir deep;
    const std::string strA = deep / std::string(250, 'a');
    const std::string strB = strA + "/" + std::string(250, 'b');
    ASSERT_EQ(mkdir(strA.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(strB.c_str(), 0755), 0);
    MakeFile(strB + "/x", 1);
    const FindReply reply = Find(deep.Path().string(), Criteria{});
    ASSERT_EQ(reply.files.size(), 1u);
    EXPECT_EQ(reply.files[0].strName, std::string(250, 'a'));

    // A start directory that cannot be opened looks like an empty result.
    const FindReply none = Find(m_dir / "missing", Criteria().Flags(SEA_NAME_START));
    EXPECT_TRUE(none.files.empty());
    EXPECT_EQ(none.nMoreData, 1u);
    EXPECT_EQ(none.strResume, "");
}

// A directory bound onto its own subdirectory: the walk meets the same identity again and goes no
// deeper. Needs a private mount namespace (root).
TEST_F(FindFilesTest, ADirectoryLoopThroughABindMountEnds)
{
    mkdir((m_dir / "top").c_str(), 0755);
    mkdir((m_dir / "top/loop").c_str(), 0755);
    MakeFile(m_dir / "top/file", 1);
    const std::string strResult = m_dir / "result";

    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((m_dir / "top").c_str(), (m_dir / "top/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(2);
        std::ofstream out(strResult);
        for (const Found &f : Find(m_dir / "top", Criteria{}).files)
            out << f.strDir << f.strName << "\n";
        out.close();
        _exit(0);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    if (WEXITSTATUS(nStatus) == 2)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    const std::string strTop = m_dir / "top";
    std::vector<std::string> lines;
    std::ifstream in(strResult);
    for (std::string strLine; std::getline(in, strLine);)
        lines.push_back(strLine);
    std::sort(lines.begin(), lines.end());
    // "loop" is listed; entering it meets the start directory again, so its contents are skipped.
    EXPECT_EQ(lines, (std::vector<std::string>{strTop + "file", strTop + "loop"}));
}
} // namespace
