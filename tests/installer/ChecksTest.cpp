// Values from options and answers: ports, directories and keys.
#include "installer/Checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/TempDir.h"

// PortNumber returns 0 for any rejected text, and it accepts only 1 to 65535. Overflowing digits,
// "0" and "-7300" all give 0. A leading zero is read as decimal, so "07300" gives 7300 in both
// modes.
TEST(Checks, PortNumbers)
{
    const struct {
        const char *szText;
        unsigned nStrict;   // options: decimal digits only
        unsigned nLenient;  // answers: leading blanks skipped, stops at the first non-digit
    } aCases[] = {
        {"7251", 7251, 7251},
        {"1", 1, 1},
        {"65535", 65535, 65535},
        {"65536", 0, 0},
        {"99999999999999999999", 0, 0},
        {"0", 0, 0},
        {"", 0, 0},
        {"abc", 0, 0},
        {"  7300", 0, 7300},
        {"7300abc", 0, 7300},
        {"7300\nSSL 0", 0, 7300},
        {"-7300", 0, 0},
        {"07300", 7300, 7300},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szText);
        // "7300\nSSL 0" shows why options are strict: the lenient reading stops at the newline and
        // gives 7300, while the strict one rejects the whole text.
        EXPECT_EQ(PortNumber(c.szText, true), c.nStrict);
        EXPECT_EQ(PortNumber(c.szText, false), c.nLenient);
    }
}

// An empty problem text means accepted. Relative paths, control characters (newline, carriage
// return, escape) and a single quote are refused, while a blank inside the path is allowed.
TEST(Checks, DirectoryTexts)
{
    const struct {
        const char *szDir;
        bool bAccepted;
    } aCases[] = {
        {"/opt/Talvik/JOM", true},
        {"/", true},
        {"/opt/with blank", true},
        {"opt/x", false},
        {"", false},
        {"/opt/x\nSSL 0", false},
        {"/opt/x\r", false},
        {"/opt/\x1b[1m", false},
        {"/opt/it's", false},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szDir);
        EXPECT_EQ(DirectoryTextProblem(c.szDir).empty(), c.bAccepted) << DirectoryTextProblem(c.szDir);
    }
}

TEST(Checks, ExistingDirectories)
{
    TempDir dir;
    const std::string strOwn = dir / "own";
    const std::string strShared = dir / "shared";
    const std::string strFile = dir / "file";
    mkdir(strOwn.c_str(), 0755);
    mkdir(strShared.c_str(), 0755);
    // chmod after mkdir, because the umask may strip group write from the mode passed to mkdir.
    chmod(strShared.c_str(), 0775);
    WriteWholeFile(strFile, "x");

    EXPECT_EQ(DirectoryStateProblem(strOwn), "");
    // A directory that does not exist yet is no problem, since the installer can create it.
    EXPECT_EQ(DirectoryStateProblem(dir / "missing"), "");
    EXPECT_EQ(DirectoryStateProblem(strShared), strShared + " is writable by group or others");
    EXPECT_EQ(DirectoryStateProblem(strFile), strFile + " is not a directory");

    // The kit directory is the current directory; installing into it would delete the kit.
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof szCwd), nullptr);
    // The directory is restored before the result is checked, so a failed expectation does not
    // leave later tests in the wrong working directory.
    ASSERT_EQ(chdir(strOwn.c_str()), 0);
    const std::string strKitProblem = DirectoryStateProblem(strOwn);
    ASSERT_EQ(chdir(szCwd), 0);
    EXPECT_NE(strKitProblem.find("is the kit directory"), std::string::npos) << strKitProblem;

    // The skip comes after every check that needs no root, so those still run as a normal user.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    ASSERT_EQ(chown(strOwn.c_str(), 65534, 65534), 0);
    EXPECT_EQ(DirectoryStateProblem(strOwn), strOwn + " is owned by another user");
}

TEST(Checks, KeyLength)
{
    // 238 characters is the last length accepted; one more gives the message.
    EXPECT_EQ(KeyProblem(std::string(238, 'k')), "");
    EXPECT_EQ(KeyProblem(std::string(239, 'k')), "a key may hold at most 238 characters");
}
