// What a console sees of one file: sizes, permission strings, type names, owner names and dates.
#include "agent/FileFacts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

// SizeKB rounds up, so 1025 bytes gives 2. The value 4096 GiB minus 1024 bytes divides to exactly
// 2^32−1, the largest size that fits; 2^50 bytes must clamp to that value too, not wrap.
TEST(BrowserFacts, SizesRoundUpToWholeKBAndClampAt32Bits)
{
    const struct {
        off_t nBytes;
        unsigned nKB;
    } cases[] = {
        {0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {1500, 2}, {off_t(4096) * 1024 * 1024 * 1024 - 1024, UINT_MAX},
        {off_t(1) << 50, UINT_MAX},  // past 4 TiB: clamped, never wrapped to a small size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.nBytes));
        EXPECT_EQ(SizeKB(c.nBytes), c.nKB);
    }
}

// A lowercase s marks a set-id bit with execute also set, and an uppercase S one without it. The
// sticky bit of 01777 is not shown, and a FIFO or socket gets '-' as its type letter.
TEST(BrowserFacts, PermissionStringsShowSetIdBitsButNotTheStickyBit)
{
    const struct {
        mode_t mode;
        const char *szPerm;
    } cases[] = {
        {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02711, "-rwx--s--x"},
        {S_IFREG | 02601, "-rw---S--x"}, {S_IFDIR | 01777, "drwxrwxrwx"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFIFO | 0600, "-rw-------"},  {S_IFSOCK | 0, "----------"},   {S_IFREG | 06000, "---S--S---"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szPerm);
        char szPerm[PERMISSION_SIZE];
        PermissionString(c.mode, szPerm);
        EXPECT_STREQ(szPerm, c.szPerm);
    }
}

TEST(BrowserFacts, TypeNamesOfTheListingRows)
{
    const struct {
        mode_t mode;
        const char *szName;
    } cases[] = {
        {S_IFDIR, "dir"},  {S_IFCHR, "char special"}, {S_IFBLK, "block special"}, {S_IFLNK, "link"},
        {S_IFREG, "regular"}, {S_IFIFO, "pipe or FIFO"}, {S_IFSOCK, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        // The 0644 permission bits must not change the type name; a socket has no name in this
        // table and gives "".
        EXPECT_STREQ(TypeName(c.mode | 0644, g_aListingTypes), c.szName);
    }
}

TEST(BrowserFacts, OwnerNamesFallBackToSignedNumbers)
{
    COwnerNames names;
    EXPECT_EQ(names.User(0), "root");
    EXPECT_EQ(names.Group(0), "root");
    // Ids no account database names (nobody hands these out).
    EXPECT_EQ(names.User(1234567), "1234567");
    // gid -2 is shown signed, as "-2", not as its unsigned value.
    EXPECT_EQ(names.Group(static_cast<gid_t>(-2)), "-2");
    // A miss for another id does not disturb the name already known for uid 0.
    EXPECT_EQ(names.User(0), "root");
}

TEST(BrowserFacts, DatesInLocalTimeWithEnglishMonths)
{
    const char *szSavedTz = getenv("TZ");
    const std::string strSaved = szSavedTz ? szSavedTz : "";
    // UTC is fixed so the expected texts do not depend on the machine's zone; the caller's TZ is
    // restored afterwards.
    setenv("TZ", "UTC0", 1);
    tzset();
    CFileDate date;
    EXPECT_STREQ(date.Text(1078668309), "07-Mar-2004 14:05:09");
    // Asking for the same time twice gives the same text.
    EXPECT_STREQ(date.Text(1078668309), "07-Mar-2004 14:05:09");
    EXPECT_STREQ(date.Text(0), "01-Jan-1970 00:00:00");
    EXPECT_STREQ(date.Text(1703980799), "30-Dec-2023 23:59:59");
    if (szSavedTz)
        setenv("TZ", strSaved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
