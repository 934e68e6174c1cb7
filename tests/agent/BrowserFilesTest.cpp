// The browser's operations on files: text and chunk transfers, removal, creation, renaming, owner
// and mode changes, over a fixture tree.
#include "BrowserTestKit.h"

#include "agent/Browser.h"
#include "platform/AclText.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace
{
void ExpectResult(const CSvrTrans &reply, unsigned nStatus, const std::string &strError)
{
    EXPECT_EQ(reply.UIntStatus(), nStatus);
    EXPECT_EQ(std::string(reply.StringError()), strError);
}

bool Exists(const std::string &strPath)
{
    struct stat info;
    return lstat(strPath.c_str(), &info) == 0;
}

mode_t ModeOf(const std::string &strPath)
{
    struct stat info;
    return lstat(strPath.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string AclOf(const std::string &strPath)
{
    std::string strText;
    EXPECT_TRUE(AclText(AT_FDCWD, strPath.c_str(), strText)) << strPath;
    return strText;
}

// A file system of a few pages mounted for one test (in a mount namespace of its own), unmounted at
// its end.
class CSmallDisk
{
public:
    explicit CSmallDisk(const std::string &strPath) : m_strPath(strPath)
    {
        m_bMounted = mkdir(strPath.c_str(), 0755) == 0 && mount("tmpfs", strPath.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~CSmallDisk()
    {
        if (m_bMounted)
            umount2(m_strPath.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_bMounted; }
    // Takes every block left with one file.
    void Fill(const std::string &strName) const
    {
        const int fd = open((m_strPath + "/" + strName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string strBlock(4096, 'f');
        while (write(fd, strBlock.data(), strBlock.size()) > 0) {
        }
        close(fd);
    }

private:
    std::string m_strPath;
    bool m_bMounted = false;
};

// Sets the umask for one test and puts it back.
class CUmask
{
public:
    explicit CUmask(mode_t mask) : m_saved(umask(mask)) {}
    ~CUmask() { umask(m_saved); }

private:
    mode_t m_saved;
};
} // namespace

class BrowserFiles : public BrowserTest
{
protected:
    std::unique_ptr<CSvrTrans> ReadChunk(const std::string &strPath, unsigned nOffset, unsigned nLength)
    {
        return Browse(BROWSE_READ_BINARY, [&](CSvrTrans &r) {
            r.AddAddress(strPath.c_str());
            r.AddOffset(nOffset);
            r.AddLength(nLength);
        });
    }
    std::unique_ptr<CSvrTrans> WriteChunk(const std::string &strPath, unsigned nOffset, const std::string &strBytes,
                                          unsigned nLength)
    {
        return Browse(BROWSE_WRITE_BINARY, [&](CSvrTrans &r) {
            r.AddAddress(strPath.c_str());
            r.AddOffset(nOffset);
            r.AddLength(nLength);
            AddPeerSection(r, strBytes);
        });
    }
    std::unique_ptr<CSvrTrans> WriteText(const std::string &strPath, const std::vector<std::string> &lines)
    {
        return Browse(BROWSE_WRITE_TEXT, [&](CSvrTrans &r) {
            r.AddAddress(strPath.c_str());
            CTransStringArray list;
            SetTexts(list, lines);
            r.AddScriptInput(list);
        });
    }

    CFixtureTree m_tree;
};

TEST_P(BrowserFiles, TextWrittenReadsBackLineByLine)
{
    const std::vector<std::string> lines = {"first", "", "pipe | caret ^", std::string(5000, 'l'), "last"};
    ExpectResult(*WriteText(m_tree / "text", lines), 1, "Ok");
    const auto reply = BrowsePath(BROWSE_READ_TEXT, m_tree / "text");
    ExpectResult(*reply, 1, "Ok");
    EXPECT_EQ(Texts(reply->StringArrayScriptOutput()),
              (std::vector<std::string>{"first", "", "pipe | caret ^", std::string(4094, 'l'), std::string(906, 'l'),
                                        "last"}));
    // Writing follows a link and keeps the file in place.
    ExpectResult(*WriteText(m_tree / "link-file", {"through the link"}), 1, "Ok");
    EXPECT_EQ(ReadWholeFile(m_tree / "one"), "through the link\n");
    EXPECT_EQ(ModeOf(m_tree / "one"), 0644u);
}

TEST_P(BrowserFiles, TextWrittenOverAFileKeepsWhatTheFileWas)
{
    // A file with an owner of its own (when root can give one), a set-id bit and a named entry in its
    // access list, written through a link.
    const std::string strFile = m_tree / "kept";
    WriteWholeFile(strFile, "old\n");
    if (RunningAsRoot()) {
        ASSERT_EQ(lchown(strFile.c_str(), UNNAMED_ID, UNNAMED_ID), 0);
    }
    ASSERT_TRUE(SetAcl(strFile, "u::rw-,u:1234567:r--,g::r--,m::r--,o::---"));
    ASSERT_EQ(chmod(strFile.c_str(), 02640), 0);
    ASSERT_EQ(symlink("kept", (m_tree / "to-kept").c_str()), 0);
    // A file without a list of its own in a directory whose default list would give new files one.
    const std::string strDir = m_tree / "inheriting";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    WriteWholeFile(strDir + "/plain", "old\n");
    ASSERT_EQ(chmod((strDir + "/plain").c_str(), 0604), 0);
    ASSERT_TRUE(SetAcl(strDir, "u::rwx,u:1234567:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT));

    for (const std::string &strPath : {strFile, m_tree / "to-kept", strDir + "/plain"}) {
        SCOPED_TRACE(strPath);
        const std::string strTarget = strPath == m_tree / "to-kept" ? strFile : strPath;
        struct stat before, after;
        ASSERT_EQ(stat(strTarget.c_str(), &before), 0);
        const std::string strAcl = AclOf(strTarget);
        ExpectResult(*WriteText(strPath, {"new", strPath}), 1, "Ok");
        EXPECT_EQ(ReadWholeFile(strTarget), "new\n" + strPath + "\n");
        ASSERT_EQ(stat(strTarget.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(AclOf(strTarget), strAcl);
    }
    struct stat info;
    ASSERT_EQ(lstat((m_tree / "to-kept").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));  // followed, not replaced
    // A new file: 0666 less the umask; a link leading nowhere yet makes the file it names.
    {
        CUmask mask(027);
        ExpectResult(*WriteText(m_tree / "fresh", {"x"}), 1, "Ok");
        ExpectResult(*WriteText(m_tree / "dangling", {"y"}), 1, "Ok");
    }
    EXPECT_EQ(ModeOf(m_tree / "fresh"), 0640u);
    EXPECT_EQ(ReadWholeFile(m_tree / "nowhere"), "y\n");
    ASSERT_EQ(lstat((m_tree / "dangling").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    // Nothing is left beside the files.
    for (const std::string &strName : Names(m_tree.Dir()))
        EXPECT_EQ(strName.find(".talvik_tmp_"), std::string::npos) << strName;
    EXPECT_EQ(Names(strDir), std::set<std::string>{"plain"});
}

// A small file system of its own, in a mount namespace of this test that the agent inherits (the link
// is made again inside it), filled to the last block.
TEST_P(BrowserFiles, AFailedWriteOnAFullDiskLeavesTheOldContent)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    const std::string strSmall = m_tree / "small";
    const CSmallDisk disk(strSmall);
    ASSERT_TRUE(disk.Mounted());
    m_pLink = MakeLink(GetParam());
    ASSERT_NE(m_pLink, nullptr);
    const std::string strOld = "old line one\nold line two\n";
    WriteWholeFile(strSmall + "/keep", strOld);
    ASSERT_EQ(symlink("keep", (strSmall + "/link").c_str()), 0);
    disk.Fill("filler");

    // More than the old content's block: emptying the file first would have lost it.
    const std::vector<std::string> lines(3, std::string(4000, 'n'));
    for (const char *szName : {"keep", "link", "fresh"}) {
        SCOPED_TRACE(szName);
        ExpectResult(*WriteText(strSmall + "/" + szName, lines), 0, "No space left on device");
        EXPECT_TRUE(ReadWholeFile(strSmall + "/keep") == strOld) << "the old content is gone";
        EXPECT_EQ(Names(strSmall), (std::set<std::string>{"filler", "keep", "link"}));
    }
    // A chunk is written in place: one that fails never shortens the file.
    ExpectResult(*WriteChunk(strSmall + "/keep", 4, std::string(10000, 'c'), 10000), 0, "No space left on device");
    const std::string strAfter = ReadWholeFile(strSmall + "/keep");
    EXPECT_GE(strAfter.size(), strOld.size());
    EXPECT_EQ(strAfter.substr(0, 4), strOld.substr(0, 4));
    m_pLink.reset();  // the agent leaves the small disk before it goes
}

TEST_P(BrowserFiles, ReadTextRefusesAnythingButARegularFile)
{
    for (const char *szName : {"link-file", "sub", "fifo", "socket", "missing", "dangling"}) {
        SCOPED_TRACE(szName);
        const auto reply = BrowsePath(BROWSE_READ_TEXT, m_tree / szName);
        ExpectResult(*reply, 0, (m_tree / szName) + " is not a regular file");
        EXPECT_EQ(reply->StringArrayScriptOutput().GetSize(), 0);
    }
}

TEST_P(BrowserFiles, TextFailuresSayWhatHappened)
{
    // A file that cannot be created: the log says why, the reply keeps "Ok".
    ExpectResult(*WriteText(m_tree / "missing/dir/file", {"x"}), 0, "Ok");
    // Lines that did not reach the file are a failure, never a success.
    if (access("/dev/full", W_OK) == 0)
        ExpectResult(*WriteText("/dev/full", {"x"}), 0, "No space left on device");
    // A file that opens but cannot be read: the system's text, not "Ok".
    const auto unreadable = BrowsePath(BROWSE_READ_TEXT, "/proc/self/mem");
    ExpectResult(*unreadable, 0, "Input/output error");
    EXPECT_EQ(unreadable->StringArrayScriptOutput().GetSize(), 0);
    if (!RunningAsRoot()) {
        ASSERT_EQ(chmod((m_tree / "one").c_str(), 0200), 0);
        const auto reply = BrowsePath(BROWSE_READ_TEXT, m_tree / "one");
        ExpectResult(*reply, 0, "Ok");
        EXPECT_EQ(reply->StringArrayScriptOutput().GetSize(), 0);
    }
}

TEST_P(BrowserFiles, ATextFileTooLargeForOneReplyIsRefusedClearly)
{
    {
        const int fd = open((m_tree / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string strLine = std::string(4093, 't') + "\n";
        for (size_t n = 0; n <= REPLY_LIST_LIMIT; n += strLine.size())
            ASSERT_EQ(write(fd, strLine.data(), strLine.size()), ssize_t(strLine.size()));
        close(fd);
    }
    // Also 5 GiB of zero bytes, whose pieces would all be dropped: refused at the bound, not read to
    // the end while every other console waits.
    for (const char *szName : {"big", "sparse"}) {
        SCOPED_TRACE(szName);
        const auto reply = BrowsePath(BROWSE_READ_TEXT, m_tree / szName);
        ExpectResult(*reply, 0, (m_tree / szName) + " is too large to send");
        EXPECT_EQ(reply->StringArrayScriptOutput().GetSize(), 0);
    }
}

TEST_P(BrowserFiles, DeleteFileRemovesOneFileLinkOrEmptyDirectory)
{
    struct Case {
        const char *szName;
        unsigned nStatus;
        const char *szError;
        bool bThereAfter;
    } const cases[] = {
        {"one", 1, "Ok", false},
        {"dangling", 1, "Ok", false},
        {"link-rel", 1, "Ok", false},  // the link, not its directory
        {"sticky", 1, "Ok", false},
        {"sub", 0, "Directory not empty", true},
        {"missing", 0, "No such file or directory", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        ExpectResult(*BrowsePath(BROWSE_DELETE_FILE, m_tree / c.szName), c.nStatus, c.szError);
        EXPECT_EQ(Exists(m_tree / c.szName), c.bThereAfter);
    }
    EXPECT_TRUE(Exists(m_tree / "sub/inner"));
}

TEST_P(BrowserFiles, DeleteTreeRemovesExactlyThePathItIsGiven)
{
    // Names a shell or an option parser would take apart; each is removed alone.
    for (const char *szName : {"-rf", "a b", "quote'\"", "semi;colon", "star*", "$(touch pwned)"}) {
        SCOPED_TRACE(szName);
        const std::string strPath = m_tree / szName;
        ASSERT_EQ(mkdir(strPath.c_str(), 0755), 0);
        MakeFile(strPath + "/f", 1, 0644);
        const auto reply = BrowsePath(BROWSE_DELETE_TREE, strPath);
        ExpectResult(*reply, 1, "Ok");
        EXPECT_EQ(reply->StringArrayScriptOutput().GetSize(), 0);
        EXPECT_FALSE(Exists(strPath));
    }
    // A link to a directory named with trailing slashes goes alone; what it leads to keeps its contents.
    for (const char *szName : {"link-rel/", "link-abs//"}) {
        SCOPED_TRACE(szName);
        ExpectResult(*BrowsePath(BROWSE_DELETE_TREE, m_tree / szName), 1, "Ok");
        EXPECT_FALSE(Exists(m_tree / std::string(szName, strcspn(szName, "/"))));
        EXPECT_TRUE(Exists(m_tree / "sub/inner"));
    }
    ExpectResult(*BrowsePath(BROWSE_DELETE_TREE, m_tree / "sub/"), 1, "Ok");
    EXPECT_FALSE(Exists(m_tree / "sub"));
    // The link's target stays when only the link goes.
    ExpectResult(*BrowsePath(BROWSE_DELETE_TREE, m_tree / "link-file"), 1, "Ok");
    EXPECT_TRUE(Exists(m_tree / "one"));
    EXPECT_TRUE(Exists(m_tree / "notes.txt"));
    EXPECT_FALSE(Exists(m_pLink->WorkingDir() + "/pwned"));
    // Nothing is left in the working directory.
    EXPECT_FALSE(Exists(m_pLink->WorkingDir() + "/talvik_svr_browser.log"));
}

TEST_P(BrowserFiles, DeleteTreeReportsTheRemoversFailureAndMessages)
{
    // Files of the process file system cannot be removed by anyone.
    const auto reply = BrowsePath(BROWSE_DELETE_TREE, "/proc/self/status");
    ExpectResult(*reply, 0, "Error 256, text = <unknown>");
    const auto output = Texts(reply->StringArrayScriptOutput());
    ASSERT_EQ(output.size(), 1u);
    EXPECT_NE(output[0].find("/proc/self/status"), std::string::npos);
}

TEST_P(BrowserFiles, MakeDirAndCreateFileHonourTheUmask)
{
    CUmask mask(027);
    ExpectResult(*BrowsePath(BROWSE_MAKE_DIR, m_tree / "made"), 1, "Ok");
    EXPECT_EQ(ModeOf(m_tree / "made"), 0750u);
    ExpectResult(*BrowsePath(BROWSE_MAKE_DIR, m_tree / "made"), 0, "File exists");
    ExpectResult(*BrowsePath(BROWSE_CREATE_FILE, m_tree / "created"), 1, "Ok");
    EXPECT_EQ(ModeOf(m_tree / "created"), 0640u);
    EXPECT_EQ(ReadWholeFile(m_tree / "created"), "");
    ExpectResult(*BrowsePath(BROWSE_CREATE_FILE, m_tree / "missing/x"), 0, "No such file or directory");
}

TEST_P(BrowserFiles, CreateFileNeverTouchesWhatIsThere)
{
    for (const char *szName : {"notes.txt", "sub", "dangling", "link-file"}) {
        SCOPED_TRACE(szName);
        ExpectResult(*BrowsePath(BROWSE_CREATE_FILE, m_tree / szName), 0, "File already exists!");
    }
    EXPECT_EQ(ReadWholeFile(m_tree / "notes.txt"), std::string(1500, 'x'));
    EXPECT_EQ(ReadWholeFile(m_tree / "one"), "x");
    EXPECT_FALSE(Exists(m_tree / "nowhere"));  // the dangling link was not followed
}

TEST_P(BrowserFiles, RenameTakesTheOldNameFromTextAndTheNewFromAddress)
{
    const auto reply = Browse(BROWSE_RENAME, [&](CSvrTrans &r) {
        r.AddText((m_tree / "one").c_str());
        r.AddAddress((m_tree / "renamed").c_str());
    });
    ExpectResult(*reply, 1, "Ok");
    EXPECT_FALSE(Exists(m_tree / "one"));
    EXPECT_EQ(ReadWholeFile(m_tree / "renamed"), "x");
    const auto missing = Browse(BROWSE_RENAME, [&](CSvrTrans &r) {
        r.AddText((m_tree / "one").c_str());
        r.AddAddress((m_tree / "again").c_str());
    });
    ExpectResult(*missing, 0, "No such file or directory");
}

TEST_P(BrowserFiles, ChownChangesTheLinkItselfByNameAndIgnoresUnknownNames)
{
    const auto Chown = [&](const std::string &strPath, const std::vector<std::string> &names) {
        return Browse(BROWSE_CHOWN, [&](CSvrTrans &r) {
            r.AddAddress(strPath.c_str());
            CTransStringArray list;
            SetTexts(list, names);
            r.AddNames(list);
        });
    };
    const std::string strGroup = GroupName(getegid());
    // Nothing named, or only names nobody knows: nothing changes, and that is a success.
    auto reply = Chown(m_tree / "one", {});
    ExpectResult(*reply, 1, "Ok");
    EXPECT_STREQ(reply->StringCategory(), ("0|" + OwnOwner() + "|-rw-r--r--").c_str());
    reply = Chown(m_tree / "one", {"no-such-user-here", strGroup});
    ExpectResult(*reply, 1, "Ok");
    EXPECT_STREQ(reply->StringCategory(), "0");
    reply = Chown(m_tree / "missing", {"", strGroup});
    ExpectResult(*reply, 0, "No such file or directory");
    EXPECT_STREQ(reply->StringCategory(), "");

    if (!RunningAsRoot())
        GTEST_SKIP() << "changing a file's owner to another account needs root";
    reply = Chown(m_tree / "link-file", {"daemon", "bin"});
    ExpectResult(*reply, 1, "Ok");
    EXPECT_STREQ(reply->StringCategory(), "1|daemon,bin|lrwxrwxrwx");
    struct stat info;
    ASSERT_EQ(lstat((m_tree / "link-file").c_str(), &info), 0);
    EXPECT_EQ(UserName(info.st_uid), "daemon");
    ASSERT_EQ(stat((m_tree / "link-file").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());  // the target keeps its owner
}

// This kernel takes the set-id bits off a file at every owner change, even one by root that
// changes nothing; an owner change must leave the mode as it was.
TEST_P(BrowserFiles, ChownLeavesTheSetIdBitsAsTheyWere)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "only root keeps set-id bits across an owner change";
    struct Case {
        const char *szFile;
        mode_t mode;
        std::vector<std::string> names;
        const char *szGroup;  // the group afterwards, null: the test's own
        const char *szPerm;
    };
    const Case aCases[] = {
        {"suid", 04755, {}, nullptr, "-rwsr-xr-x"},
        {"sgid", 02711, {"", "no-such-group-here"}, nullptr, "-rwx--s--x"},
        {"suid", 04755, {UserName(geteuid()), "bin"}, "bin", "-rwsr-xr-x"},
        {"sgid", 02711, {"daemon", "daemon"}, "daemon", "-rwx--s--x"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(std::string(c.szFile) + " " + (c.szGroup ? c.szGroup : "unchanged"));
        ASSERT_EQ(chmod((m_tree / c.szFile).c_str(), c.mode), 0);
        const auto reply = Browse(BROWSE_CHOWN, [&](CSvrTrans &r) {
            r.AddAddress((m_tree / c.szFile).c_str());
            CTransStringArray list;
            SetTexts(list, c.names);
            r.AddNames(list);
        });
        ExpectResult(*reply, 1, "Ok");
        EXPECT_EQ(ModeOf(m_tree / c.szFile), c.mode);
        struct stat info;
        ASSERT_EQ(lstat((m_tree / c.szFile).c_str(), &info), 0);
        EXPECT_EQ(GroupName(info.st_gid), c.szGroup ? c.szGroup : GroupName(getegid()));
        const std::string strCategory = reply->StringCategory();
        EXPECT_EQ(strCategory.substr(strCategory.rfind('|') + 1), c.szPerm);
    }
}

TEST_P(BrowserFiles, ChmodChangesTheModeAndNamesItsRecord)
{
    const auto Chmod = [&](const std::string &strPath, unsigned nMode) {
        return Browse(BROWSE_CHMOD, [&](CSvrTrans &r) {
            r.AddAddress(strPath.c_str());
            r.AddCount1(nMode);
        });
    };
    auto reply = Chmod(m_tree / "one", 04750);
    ExpectResult(*reply, 1, "Ok");
    EXPECT_EQ(ModeOf(m_tree / "one"), 04750u);
    EXPECT_STREQ(reply->StringCategory(), ("0|" + OwnOwner() + "|-rwsr-x---").c_str());
    reply = Chmod(m_tree / "kb", 0600);
    EXPECT_STREQ(reply->StringCategory(), ("1|" + OwnOwner() + "|-rw-------").c_str());
    // Back to a combination seen before: its number alone.
    reply = Chmod(m_tree / "one", 0600);
    EXPECT_STREQ(reply->StringCategory(), "1");
    reply = Chmod(m_tree / "missing", 0600);
    ExpectResult(*reply, 0, "No such file or directory");
    EXPECT_STREQ(reply->StringCategory(), "");
}

TEST_P(BrowserFiles, ChunksAreReadToTheEndOfTheFileAtMost)
{
    std::string strContent;
    for (int i = 0; i < 4500; ++i)
        strContent += char('a' + i % 26);
    WriteWholeFile(m_tree / "chunked", strContent);
    struct Case {
        unsigned nOffset;
        unsigned nLength;
        std::string strBytes;
    } const cases[] = {
        {0, 10, strContent.substr(0, 10)},
        {4096, 1000, strContent.substr(4096)},  // 404 bytes
        {4500, 100, ""},                        // at the end: done, nothing read
        {9000, 100, ""},
        {0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nOffset) + "+" + std::to_string(c.nLength));
        const auto reply = ReadChunk(m_tree / "chunked", c.nOffset, c.nLength);
        ExpectResult(*reply, 1, "Ok");
        std::string strBytes;
        EXPECT_TRUE(AgentSection(*reply, strBytes));
        EXPECT_EQ(strBytes, c.strBytes);
        EXPECT_EQ(reply->UIntLength(), unsigned(c.strBytes.size()));
    }
    // Offsets past 2 GiB are served (the sparse file reads as zero bytes there).
    const auto far = ReadChunk(m_tree / "sparse", 0xFFFFFF00u, 16);
    ExpectResult(*far, 1, "Ok");
    std::string strBytes;
    EXPECT_TRUE(AgentSection(*far, strBytes));
    EXPECT_EQ(strBytes, std::string(16, '\0'));
}

TEST_P(BrowserFiles, ChunkReadsRefuseWhatIsNotARegularFileOrTooLong)
{
    for (const char *szName : {"link-file", "sub", "fifo", "missing"}) {
        SCOPED_TRACE(szName);
        const auto reply = ReadChunk(m_tree / szName, 0, 10);
        ExpectResult(*reply, 0, (m_tree / szName) + " is not a regular file");
        std::string strBytes;
        EXPECT_FALSE(AgentSection(*reply, strBytes));
        EXPECT_EQ(reply->UIntLength(), 0u);
    }
    const auto reply = ReadChunk(m_tree / "sparse", 0, unsigned(READ_CHUNK_MAX) + 1);
    EXPECT_EQ(reply->UIntStatus(), 0u);
    EXPECT_NE(std::string(reply->StringError()).find("more than one reply can carry"), std::string::npos);
    std::string strBytes;
    EXPECT_FALSE(AgentSection(*reply, strBytes));
}

TEST_P(BrowserFiles, ChunksWrittenBuildAFileInPlace)
{
    const std::string strA(4096, 'A'), strB(4096, 'B'), strC(100, 'C');
    const std::string strPath = m_tree / "upload";
    ExpectResult(*WriteChunk(strPath, 0, strA, 4096), 1, "Ok");
    ExpectResult(*WriteChunk(strPath, 4096, strB, 4096), 1, "Ok");
    ExpectResult(*WriteChunk(strPath, 8192, strC, 100), 1, "Ok");
    EXPECT_EQ(ReadWholeFile(strPath), strA + strB + strC);
    // Again at 0: the start is overwritten and the rest stays.
    ExpectResult(*WriteChunk(strPath, 0, "xyz", 3), 1, "Ok");
    EXPECT_EQ(ReadWholeFile(strPath), "xyz" + strA.substr(3) + strB + strC);
    // Past the end: a gap of zero bytes.
    ExpectResult(*WriteChunk(strPath, 8400, "end", 3), 1, "Ok");
    EXPECT_EQ(ReadWholeFile(strPath), "xyz" + strA.substr(3) + strB + strC + std::string(8400 - 8292, '\0') + "end");
    // Fewer bytes than sent: only Length of them.
    ExpectResult(*WriteChunk(m_tree / "short", 0, "abcdef", 2), 1, "Ok");
    EXPECT_EQ(ReadWholeFile(m_tree / "short"), "ab");
    // A chunk of a few MiB, every byte in its place, the last of them short of a whole group of 4.
    std::string strLarge(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < strLarge.size(); ++i)
        strLarge[i] = char(i * 7 % 251);
    ExpectResult(*WriteChunk(m_tree / "large", 5, strLarge, unsigned(strLarge.size() - 2)), 1, "Ok");
    EXPECT_TRUE(ReadWholeFile(m_tree / "large") == std::string(5, '\0') + strLarge.substr(0, strLarge.size() - 2));
    // Past 2 GiB.
    ExpectResult(*WriteChunk(m_tree / "sparse", 0xFFFFFFF0u, "far", 3), 1, "Ok");
    struct stat info;
    ASSERT_EQ(stat((m_tree / "sparse").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, off_t(5) << 30);
}

TEST_P(BrowserFiles, ChunkWritesTakeTheBytesTheSectionCarries)
{
    WriteWholeFile(m_tree / "kept", "unchanged");
    struct Case {
        const char *szWhat;
        const char *szName;
        bool bSection;
        std::string strBytes;
        unsigned nCount;  // the count word sent
        unsigned nLength;
        unsigned nStatus;
        std::string strError;
        const char *szAfter;  // the file's content afterwards; null: there is none
    };
    const Case cases[] = {
        {"an empty upload", "empty", false, "", 0, 0, 1, "Ok", ""},
        {"bytes announced, none sent", "never", false, "", 0, 4, 0, "No Section data to write into " + (m_tree / "never"),
         nullptr},
        {"Length past the bytes sent", "kept", true, "abcd", 4, 9, 0, "Length 9 is more than the 4 bytes sent",
         "unchanged"},
        {"Length past the bytes sent, new file", "never", true, "abcd", 4, 5, 0,
         "Length 5 is more than the 4 bytes sent", nullptr},
        {"count word past the bytes carried", "counted", true, "abcd", 100, 4, 1, "Ok", "abcd"},
        {"count word past, nothing carried", "counted-empty", true, "", 7, 0, 1, "Ok", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        const auto reply = Browse(BROWSE_WRITE_BINARY, [&](CSvrTrans &r) {
            r.AddAddress((m_tree / c.szName).c_str());
            r.AddOffset(0);
            r.AddLength(c.nLength);
            if (c.bSection)
                AddPeerSection(r, c.strBytes, c.nCount);
        });
        ExpectResult(*reply, c.nStatus, c.strError);
        EXPECT_EQ(Exists(m_tree / c.szName), c.szAfter != nullptr);
        if (c.szAfter) {
            EXPECT_EQ(ReadWholeFile(m_tree / c.szName), c.szAfter);
        }
    }
    // A full disk fails the chunk.
    if (access("/dev/full", W_OK) == 0)
        ExpectResult(*WriteChunk("/dev/full", 0, "abcd", 4), 0, "No space left on device");
    ExpectResult(*WriteChunk(m_tree / "missing/f", 0, "abcd", 4), 0, "No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Links, BrowserFiles, testing::Values(LINK_SESSION, LINK_AGENT), LinkName);
