// File installation: the token replacement of text files, final modes, and targets that are only
// ever replaced whole.
#include "installer/FileCopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/common/TempDir.h"

namespace {

// Uses lstat, so a symlink reports its own mode rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits. The result of lstat is
// not checked: if it fails, the zeroed struct yields mode 0.
mode_t ModeOf(const std::string &strPath)
{
    struct stat status = {};
    lstat(strPath.c_str(), &status);
    return status.st_mode & 07777;
}

}  // namespace

// Each case writes the source and copies it with every "<root-dir>" token replaced. It then
// compares the whole target text. In the block-boundary case, 4090 '#' bytes put the 10-byte token
// at offsets 4090 to 4099, across offset 4096. The long-line case puts 18002 bytes on one line
// with no final newline.
TEST(FileCopy, RootDirTokenReplacement)
{
    TempDir dir;
    const std::string strSource = dir / "TalvikJOMStart";
    const std::string strTarget = dir / "installed";
    const struct {
        const char *szName;
        std::string strText;
        std::string strReplacement;
        std::string strExpected;
    } aCases[] = {
        {"twice in a line", "a <root-dir> b <root-dir>\nnone\n", "/opt/x", "a /opt/x b /opt/x\nnone\n"},
        {"replacement holding the token", "<root-dir>/bin\n", "/opt/<root-dir>", "/opt/<root-dir>/bin\n"},
        {"no line end at the end", "cd <root-dir>", "/opt/x", "cd /opt/x"},
        {"token at a read block boundary", std::string(4090, '#') + "<root-dir>\n", "/o",
         std::string(4090, '#') + "/o\n"},
        {"long line", std::string(9000, 'a') + "<root-dir>" + std::string(9000, 'b'), "/o",
         std::string(9000, 'a') + "/o" + std::string(9000, 'b')},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        WriteWholeFile(strSource, c.strText);
        // Starting from a non-empty value lets the check below prove that a successful copy clears
        // the status instead of leaving it untouched.
        std::string strStatus = "stale";
        // The same target path is reused by every case, so each copy also replaces the previous
        // case's output.
        ASSERT_TRUE(CopyAsciiFile(strSource, strTarget, 0744, "<root-dir>", c.strReplacement, strStatus)) << strStatus;
        EXPECT_EQ(strStatus, "");
        EXPECT_EQ(ReadWholeFile(strTarget), c.strExpected);
    }
}

TEST(FileCopy, BinaryCopyModesAndReplacedTargets)
{
    TempDir dir;
    std::string strData;
    // The 20000 bytes cycle through the values 0 to 250, NUL and non-ASCII bytes included. An
    // exact comparison therefore catches text-mode handling or truncation at a zero byte.
    for (int i = 0; i < 20000; i++)
        strData += static_cast<char>(i % 251);
    WriteWholeFile(dir / "agent", strData);

    // Whatever the umask, the final mode is the one asked for.
    const mode_t oldMask = umask(077);
    std::string strStatus;
    ASSERT_TRUE(CopyBinaryFile(dir / "agent", dir / "TalvikJOMAgent", 0744, strStatus)) << strStatus;
    ASSERT_TRUE(CopyBinaryFile(dir / "agent", dir / "jom-agent.key", 0600, strStatus)) << strStatus;
    ASSERT_TRUE(CopyBinaryFile(dir / "agent", dir / "jom-ca.crt", 0644, strStatus)) << strStatus;
    umask(oldMask);
    EXPECT_EQ(ReadWholeFile(dir / "TalvikJOMAgent"), strData);
    EXPECT_EQ(ModeOf(dir / "TalvikJOMAgent"), 0744u);
    EXPECT_EQ(ModeOf(dir / "jom-agent.key"), 0600u);
    EXPECT_EQ(ModeOf(dir / "jom-ca.crt"), 0644u);

    // A link at the target is replaced, not followed; the file it named stays as it was.
    WriteWholeFile(dir / "elsewhere", "untouched");
    // Makes "linked" point at "elsewhere", so following the link would overwrite "elsewhere".
    std::filesystem::create_symlink(dir / "elsewhere", dir / "linked");
    ASSERT_TRUE(CopyBinaryFile(dir / "agent", dir / "linked", 0644, strStatus)) << strStatus;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "linked"));
    EXPECT_EQ(ReadWholeFile(dir / "elsewhere"), "untouched");

    // A program that runs from the old file keeps its file: the new one is a new inode.
    struct stat before, after;
    // Records the inode of the file installed above so it can be compared after the same target is
    // copied again.
    ASSERT_EQ(stat((dir / "TalvikJOMAgent").c_str(), &before), 0);
    ASSERT_TRUE(CopyBinaryFile(dir / "agent", dir / "TalvikJOMAgent", 0744, strStatus)) << strStatus;
    ASSERT_EQ(stat((dir / "TalvikJOMAgent").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
}

// Each failure returns false and sets the status to "Error <action> <path> - <system error text>".
// The named path is the user's source or target, never an intermediate file.
TEST(FileCopy, FailuresNameTheFileAndLeaveNothingBehind)
{
    TempDir dir;
    WriteWholeFile(dir / "source", "data");
    WriteWholeFile(dir / "target", "old");
    std::string strStatus;

    EXPECT_FALSE(CopyBinaryFile(dir / "missing", dir / "target", 0644, strStatus));
    EXPECT_EQ(strStatus, "Error opening " + (dir / "missing") + " - No such file or directory");

    // The directory "nodir" does not exist, so the create fails with ENOENT even though the source
    // is fine.
    EXPECT_FALSE(CopyBinaryFile(dir / "source", dir / "nodir/target", 0644, strStatus));
    EXPECT_EQ(strStatus, "Error creating " + (dir / "nodir/target") + " - No such file or directory");

    // The source cannot be read (a directory): reported, and the old target stays.
    std::filesystem::create_directory(dir / "adir");
    // Opening a directory read-only succeeds on Linux; the read then fails with EISDIR. That is
    // why this reports "Error reading" rather than "Error opening".
    EXPECT_FALSE(CopyAsciiFile(dir / "adir", dir / "target", 0644, "<root-dir>", "/x", strStatus));
    EXPECT_EQ(strStatus, "Error reading " + (dir / "adir") + " - Is a directory");
    EXPECT_EQ(ReadWholeFile(dir / "target"), "old");

    // The target is a directory: the rename fails and the temporary file goes.
    EXPECT_FALSE(CopyBinaryFile(dir / "source", dir / "adir", 0644, strStatus));
    EXPECT_EQ(strStatus, "Error creating " + (dir / "adir") + " - Is a directory");

    // Only source, target and adir were created, since "missing" never was. Any leftover
    // intermediate file would raise the count above 3.
    std::size_t nEntries = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir.Path()))
        nEntries++;
    EXPECT_EQ(nEntries, 3u) << "source, target and adir only";
}

TEST(FileCopy, UncommittedReplacementRemovesItsFile)
{
    TempDir dir;
    WriteWholeFile(dir / "target", "old");
    {
        // The file is opened and written but goes out of scope without being committed. The check
        // below shows the target kept "old" and no other entry remains.
        CReplacementFile file(dir / "target");
        ASSERT_TRUE(file.Open());
        ASSERT_TRUE(file.Write("half"));
    }
    EXPECT_EQ(ReadWholeFile(dir / "target"), "old");
    std::size_t nEntries = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir.Path()))
        nEntries++;
    EXPECT_EQ(nEntries, 1u);
}
