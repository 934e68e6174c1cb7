// Text files as lists of lines: the piece rules of the reader, the bound on what it keeps, and the
// session's members that the browser and the scripts share.
#include "agent/Session.h"
#include "agent/TextLines.h"
#include "platform/Descriptor.h"
#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
std::vector<std::string> Elements(const CTransStringArray &lines)
{
    std::vector<std::string> result;
    for (int i = 0; i < lines.GetSize(); ++i)
        result.emplace_back(lines.GetAt(i).Data() ? lines.GetAt(i).Data() : "");
    return result;
}

void SetLines(CTransStringArray &lines, const std::vector<std::string> &texts)
{
    lines.SetSize(0);
    for (size_t i = 0; i < texts.size(); ++i)
        lines.SetAt(int(i), texts[i].c_str());
}

std::vector<std::string> ReadFd(const std::string &strPath, size_t nMax, bool &bTooLarge, bool &bOk)
{
    CDescriptor fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    CTransStringArray lines;
    lines.SetAt(0, "left over from before");
    bOk = ReadTextLines(fd.Get(), lines, nMax, bTooLarge);
    return Elements(lines);
}
} // namespace

TEST(BrowserText, ReaderSplitsPiecesAsLinesOfAtMost4094Characters)
{
    using Lines = std::vector<std::string>;
    const std::string strLong(5000, 'a');
    const std::string strExact(4094, 'b');
    const struct {
        const char *szName;
        std::string strContent;
        Lines expected;
    } cases[] = {
        {"empty file", "", {}},
        {"last line without a line feed", "one\ntwo", {"one", "two"}},
        {"empty lines stay", "\n\nx\n", {"", "", "x"}},
        {"carriage return stays", "dos\r\n", {"dos\r"}},
        {"long line in two", strLong + "\n", {std::string(4094, 'a'), std::string(906, 'a')}},
        {"exactly a piece, then its line feed alone", strExact + "\nz", {strExact, "", "z"}},
        {"zero byte cuts the element", std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
        {"piece starting with a zero byte is dropped", std::string("\0xx\nyy\n", 7), {"yy"}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        WriteWholeFile(dir / "t", c.strContent);
        bool bTooLarge = true, bOk = false;
        EXPECT_EQ(ReadFd(dir / "t", REPLY_LIST_LIMIT, bTooLarge, bOk), c.expected);
        EXPECT_TRUE(bOk);
        EXPECT_FALSE(bTooLarge);
    }
}

TEST(BrowserText, ReaderStopsAtItsBound)
{
    TempDir dir;
    WriteWholeFile(dir / "t", "abc\n\nxyz\n");  // 4 + 2 + 4 bytes in a reply's list
    bool bTooLarge = false, bOk = false;
    EXPECT_EQ(ReadFd(dir / "t", 10, bTooLarge, bOk).size(), 3u);
    EXPECT_TRUE(bOk);
    EXPECT_TRUE(ReadFd(dir / "t", 9, bTooLarge, bOk).empty());
    EXPECT_FALSE(bOk);
    EXPECT_TRUE(bTooLarge);
    // Pieces that begin with a zero byte are dropped, but they are read all the same: a file of them
    // (a sparse file) is refused at the bound, not read to its end for a few lines.
    WriteWholeFile(dir / "t", std::string(100, '\0') + "end\n");
    EXPECT_TRUE(ReadFd(dir / "t", 10, bTooLarge, bOk).empty());
    EXPECT_FALSE(bOk);
    EXPECT_TRUE(bTooLarge);
}

TEST(BrowserText, WrittenLinesReadBackTheSame)
{
    TempDir dir;
    CSession session;
    CTransStringArray lines, back;
    const std::vector<std::string> texts = {"first", "", "with | and ^", std::string(70000, 'q'), "last"};
    SetLines(lines, texts);
    ASSERT_EQ(session.CreateASCIIFile((dir / "w").c_str(), lines), 1u);
    EXPECT_EQ(ReadWholeFile(dir / "w"), "first\n\nwith | and ^\n" + std::string(70000, 'q') + "\nlast\n");
    SetLines(lines, {});
    ASSERT_EQ(session.CreateASCIIFile((dir / "empty").c_str(), lines), 1u);
    EXPECT_EQ(ReadWholeFile(dir / "empty"), "");

    SetLines(lines, {"a", "b"});
    ASSERT_EQ(session.CreateASCIIFile((dir / "w").c_str(), lines), 1u);
    ASSERT_EQ(session.ReadASCIIFile((dir / "w").c_str(), back), 1u);
    EXPECT_EQ(Elements(back), (std::vector<std::string>{"a", "b"}));
}

TEST(BrowserText, WritingStaysInPlaceAndHonoursTheUmask)
{
    TempDir dir;
    CSession session;
    CTransStringArray lines;
    SetLines(lines, {"new"});
    WriteWholeFile(dir / "target", "old old old\n");
    ASSERT_EQ(chmod((dir / "target").c_str(), 0604), 0);
    ASSERT_EQ(link((dir / "target").c_str(), (dir / "second-name").c_str()), 0);
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);

    ASSERT_EQ(session.CreateASCIIFile((dir / "link").c_str(), lines), 1u);
    struct stat info;
    ASSERT_EQ(lstat((dir / "link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));  // followed, not replaced
    ASSERT_EQ(stat((dir / "target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    EXPECT_EQ(info.st_nlink, 2u);
    EXPECT_EQ(ReadWholeFile(dir / "second-name"), "new\n");

    const mode_t saved = umask(027);
    EXPECT_EQ(session.CreateASCIIFile((dir / "fresh").c_str(), lines), 1u);
    umask(saved);
    ASSERT_EQ(stat((dir / "fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A file the agent may write but cannot replace is written in place, as the agent did before it
// replaced files: in a directory it may not write into, and with an owner it may not give. One it may
// not write is not replaced behind its back either. The agent is an account without root's rights
// here: a child process of this test.
TEST(BrowserText, AFileThatCannotBeReplacedIsWrittenInPlace)
{
    constexpr uid_t NOBODY = 65534;
    const bool bRoot = geteuid() == 0;
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    struct Case {
        const char *szWhat;
        const char *szDir;
        mode_t dirMode;
        mode_t fileMode;
        bool bChildOwns;  // else root owns the file, an owner the child may not give
        bool bWritten;
    } const cases[] = {
        {"a directory it may not write into", "locked", 0555, 0666, true, true},
        {"an owner it may not give", "open", 0777, 0666, false, true},
        {"a file it may not write", "own", 0777, 0444, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        if (!c.bChildOwns && !bRoot)
            continue;
        const std::string strDir = dir / c.szDir, strFile = strDir + "/f";
        ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
        WriteWholeFile(strFile, "old\n");
        if (bRoot && c.bChildOwns) {
            ASSERT_EQ(chown(strFile.c_str(), NOBODY, NOBODY), 0);
        }
        ASSERT_EQ(chmod(strFile.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(strDir.c_str(), c.dirMode), 0);
        struct stat before, after;
        ASSERT_EQ(stat(strFile.c_str(), &before), 0);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (bRoot && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
                _exit(2);
            CSession session;
            CTransStringArray lines;
            SetLines(lines, {"new"});
            _exit(session.CreateASCIIFile(strFile.c_str(), lines) == 1 ? 0 : 1);
        }
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(nStatus)) << nStatus;
        EXPECT_EQ(WEXITSTATUS(nStatus), c.bWritten ? 0 : 1);
        EXPECT_EQ(ReadWholeFile(strFile), c.bWritten ? "new\n" : "old\n");
        ASSERT_EQ(stat(strFile.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        chmod(strDir.c_str(), 0755);
    }
}

TEST(BrowserText, FailuresAreReportedNotHidden)
{
    TempDir dir;
    CSession session;
    CTransStringArray lines;
    SetLines(lines, {"x"});
    std::string strError;
    // A full device takes the open but not the bytes.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(session.CreateASCIIFile("/dev/full", lines, 0, 0666, &strError), 0u);
        EXPECT_EQ(strError, "No space left on device");
    }
    EXPECT_EQ(session.CreateASCIIFile((dir / "missing/dir/f").c_str(), lines, 0, 0666, &strError), 0u);
    EXPECT_EQ(strError, "No such file or directory");
    // The scripts' form refuses a link in the file's place.
    ASSERT_EQ(symlink("elsewhere", (dir / "link").c_str()), 0);
    EXPECT_EQ(session.CreateASCIIFile((dir / "link").c_str(), lines, O_NOFOLLOW, 0700, &strError), 0u);
    EXPECT_EQ(access((dir / "elsewhere").c_str(), F_OK), -1);

    // A FIFO is no text file: refused at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    CTransStringArray back;
    back.SetAt(0, "stale");
    EXPECT_EQ(session.ReadASCIIFile((dir / "fifo").c_str(), back), 0u);
    EXPECT_EQ(back.GetSize(), 0);
    EXPECT_EQ(session.ReadASCIIFile((dir / "nothing").c_str(), back), 0u);
    EXPECT_EQ(session.ReadASCIIFile(dir.Path().c_str(), back), 0u);
}
