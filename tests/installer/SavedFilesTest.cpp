// What a failed run puts back: files byte for byte with their modes, links with their targets, and
// nothing where there was nothing.
#include "installer/SavedFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "tests/common/TempDir.h"

namespace {

std::string Names(const std::vector<SavedEntry> &entries, const std::string &strDir)
{
    std::string strNames;
    for (const SavedEntry &entry : entries)
        strNames += entry.strPath.substr(strDir.size() + 1) + " ";
    return strNames;
}

}  // namespace

TEST(SavedFiles, AGroupIsPutBackAsItWas)
{
    TempDir dir;
    const std::string strDir = dir.Path().string();
    using namespace std::string_literals;
    const std::string strKey = "\x01key\r\n\0no final line end"s;
    WriteWholeFile(dir / "Sun_security_key_0.arc", strKey);
    ASSERT_EQ(chmod((dir / "Sun_security_key_0.arc").c_str(), 0600), 0);
    WriteWholeFile(dir / "Sun_domains.arc", "kept");
    std::filesystem::create_symlink("Sun_domains.arc", dir / "Sun_link.arc");
    std::filesystem::create_directory(dir / "Sun_dir.arc");
    WriteWholeFile(dir / "other.txt", "not of the group");

    SavedGroup group;
    ASSERT_TRUE(SaveGroup(strDir, "Sun_", ".arc", group));
    EXPECT_TRUE(GroupChanges(group).empty());

    // What a run may do: rewrite a file (and its mode), point a link elsewhere, add a file and a
    // directory; other names are not the group's.
    WriteWholeFile(dir / "Sun_security_key_0.arc", "new key");
    ASSERT_EQ(chmod((dir / "Sun_security_key_0.arc").c_str(), 0644), 0);
    std::filesystem::remove(dir / "Sun_link.arc");
    std::filesystem::create_symlink("elsewhere", dir / "Sun_link.arc");
    WriteWholeFile(dir / "Sun_security_key_abcd_1.arc", "domain key");
    std::filesystem::create_directory(dir / "Sun_new.arc");
    WriteWholeFile(dir / "other.txt", "changed");

    const std::vector<SavedEntry> changes = GroupChanges(group);
    ASSERT_EQ(changes.size(), 4u) << Names(changes, strDir);
    for (const SavedEntry &entry : changes) {
        std::string strStatus;
        EXPECT_TRUE(RestoreEntry(entry, strStatus)) << entry.strPath << ": " << strStatus;
    }

    EXPECT_TRUE(GroupChanges(group).empty());
    EXPECT_EQ(ReadWholeFile(dir / "Sun_security_key_0.arc"), strKey);
    struct stat status;
    ASSERT_EQ(stat((dir / "Sun_security_key_0.arc").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(std::filesystem::read_symlink(dir / "Sun_link.arc"), "Sun_domains.arc");
    EXPECT_FALSE(std::filesystem::exists(dir / "Sun_security_key_abcd_1.arc"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Sun_new.arc"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Sun_dir.arc"));
    EXPECT_EQ(ReadWholeFile(dir / "other.txt"), "changed");
    for (const auto &entry : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find("talvik_tmp"), std::string::npos) << entry.path();
}

TEST(SavedFiles, SingleEntriesAndWhatCannotBeRemoved)
{
    TempDir dir;
    SavedEntry missing, file;
    ASSERT_TRUE(SaveEntry(dir / "S99Talvik", missing));
    EXPECT_EQ(missing.kind, SavedEntry::NOTHING);
    EXPECT_TRUE(EntryUnchanged(missing));

    // A link made where there was nothing goes again; a directory made there only while empty.
    std::filesystem::create_symlink("/etc/init.d/TalvikJOMStart", dir / "S99Talvik");
    EXPECT_FALSE(EntryUnchanged(missing));
    std::string strStatus;
    EXPECT_TRUE(RestoreEntry(missing, strStatus));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "S99Talvik"));
    std::filesystem::create_directories(dir / "S99Talvik/inside");
    EXPECT_FALSE(RestoreEntry(missing, strStatus));
    EXPECT_EQ(strStatus, "Error removing " + (dir / "S99Talvik") + " - Directory not empty");

    // A file that was there comes back where a link now stands.
    WriteWholeFile(dir / "TalvikJOMStart", "#!/bin/sh\n");
    ASSERT_TRUE(SaveEntry(dir / "TalvikJOMStart", file));
    EXPECT_EQ(file.kind, SavedEntry::FILE);
    std::filesystem::remove(dir / "TalvikJOMStart");
    std::filesystem::create_symlink("/bin/true", dir / "TalvikJOMStart");
    EXPECT_TRUE(RestoreEntry(file, strStatus)) << strStatus;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "TalvikJOMStart"));
    EXPECT_EQ(ReadWholeFile(dir / "TalvikJOMStart"), "#!/bin/sh\n");
}

// A group that cannot be read whole notes nothing: a put-back of it would rewrite the entry it could
// not read with what it got of it, and remove the entries it never listed. The group is saved in a
// process that can read one key file and not the other.
TEST(SavedFiles, AGroupThatCannotBeReadWholeHasNothingToPutBack)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    WriteWholeFile(dir / "Sun_security_key_0.arc", "readable key");
    ASSERT_EQ(chmod((dir / "Sun_security_key_0.arc").c_str(), 0644), 0);
    WriteWholeFile(dir / "Sun_security_key_1.arc", "unreadable key");
    ASSERT_EQ(chmod((dir / "Sun_security_key_1.arc").c_str(), 0), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(100);
        SavedGroup group;
        if (SaveGroup(dir.Path().string(), "Sun_", ".arc", group) || errno != EACCES)
            _exit(101);
        _exit(static_cast<int>(std::min<std::size_t>(GroupChanges(group).size(), 99)));
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(child, &nStatus, 0), child);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "changes a put-back would make (100: no other user, 101: the save did not fail)";
    EXPECT_EQ(ReadWholeFile(dir / "Sun_security_key_1.arc"), "unreadable key");
}
