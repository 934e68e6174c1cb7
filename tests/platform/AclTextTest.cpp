/*
 * Tests AclText, which writes a file's access-control list as text into a string and reports
 * whether it could. SetAcl applies a list parsed from text so a test can skip where the file
 * system keeps none. Text calls AclText with a preset string to show the result replaces it.
 */
#include "platform/AclText.h"

#include "tests/common/TempDir.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool SetAcl(const std::string &strPath, const char *szText, acl_type_t type)
{
    acl_t acl = acl_from_text(szText);
    // acl_set_file runs only when the text parsed, so either failure gives false.
    const bool bSet = acl && acl_set_file(strPath.c_str(), type, acl) == 0;
    if (acl)
        acl_free(acl);
    return bSet;
}

std::string Text(int dirFd, const std::string &strName, bool bExpected = true)
{
    // "stale" shows a failing call still empties the string.
    std::string strText = "stale";
    EXPECT_EQ(AclText(dirFd, strName.c_str(), strText), bExpected) << strName;
    return strText;
}
} // namespace

TEST(AclText, ModeBitsAloneGiveFourEntriesWithTheMaskFromTheGroup)
{
    TempDir dir;
    WriteWholeFile(dir / "plain", "x");
    ASSERT_EQ(chmod((dir / "plain").c_str(), 0754), 0);
    // Mode 0754 gives rwx, r-x, r--; with no extended list the mask repeats the group bits.
    EXPECT_EQ(Text(AT_FDCWD, dir / "plain"), "user::rwx,group::r-x,mask:r-x,other:r--");
    // Relative to an open directory, and through a link to the file it leads to.
    ASSERT_EQ(symlink("plain", (dir / "link").c_str()), 0);
    const int dirFd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(Text(dirFd, "link"), "user::rwx,group::r-x,mask:r-x,other:r--");
    close(dirFd);
}

TEST(AclText, NamedEntriesAndDefaultsOfADirectory)
{
    TempDir dir;
    const std::string strDir = dir / "d";
    ASSERT_EQ(mkdir(strDir.c_str(), 0750), 0);
    if (!SetAcl(strDir, "user::rwx,user:daemon:r-x,user:1234567:rwx,group::r-x,group:bin:r--,mask::rwx,other::---",
                ACL_TYPE_ACCESS))
        GTEST_SKIP() << "this file system keeps no access-control lists";
    ASSERT_TRUE(SetAcl(strDir, "user::rwx,group::r-x,other::---", ACL_TYPE_DEFAULT));
    // Default entries carry a bare "default" prefix, and the unset default mask copies its group's
    // r-x.
    EXPECT_EQ(Text(AT_FDCWD, strDir),
              "user::rwx,user:daemon:r-x,user:1234567:rwx,group::r-x,group:bin:r--,mask:rwx,other:---,"
              "defaultuser::rwx,defaultgroup::r-x,defaultmask:r-x,defaultother:---");
}

TEST(AclText, NoTextWhereThereIsNoListOrNoFile)
{
    EXPECT_EQ(Text(AT_FDCWD, "/proc/self/status", false), "");
    EXPECT_EQ(Text(AT_FDCWD, "/no/such/file/here", false), "");
    TempDir dir;
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    // The link is followed, so a missing target means no text.
    EXPECT_EQ(Text(AT_FDCWD, dir / "dangling", false), "");
}
