/*
 * Tests the listing of the account database and the per-account check of read, write and execute
 * rights on a path. ListAccounts must give the accounts in the order getpwent walks them.
 * CheckAccountAccess is checked as root, where each account is asked under its own user id and
 * primary group only, and without root, where only the caller's own account is taken. Afterwards
 * the process must have its own ids and supplementary groups back.
 */
#include "platform/AccountAccess.h"

#include "tests/common/TempDir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Ids no account database here names.
constexpr uid_t STRANGER = 54321;
constexpr gid_t STRANGERS = 54321;
constexpr gid_t FILE_GROUP = 54322;

// Asks getgroups for the count first, then fills the vector and trims it to what the second call
// returned.
std::vector<gid_t> OwnGroups()
{
    std::vector<gid_t> groups(size_t(getgroups(0, nullptr)));
    groups.resize(size_t(getgroups(int(groups.size()), groups.data())));
    return groups;
}

// Spells the rights in RWX order, so read and write alone give "RW"; "" means taken with no
// rights, unlike "not taken".
std::string Rights(const AccountAccess &access)
{
    if (!access.bTaken)
        return "not taken";
    return std::string(access.bRead ? "R" : "") + (access.bWrite ? "W" : "") + (access.bExecute ? "X" : "");
}
} // namespace

TEST(AccountAccess, ListsTheAccountDatabaseInItsOrder)
{
    std::vector<std::string> names;
    // Walks the database directly, so the expected order comes from getpwent itself.
    setpwent();
    while (const passwd *p = getpwent())
        names.emplace_back(p->pw_name);
    endpwent();
    std::vector<std::string> listed;
    for (const Account &account : ListAccounts())
        listed.push_back(account.strName);
    EXPECT_EQ(listed, names);
}

TEST(AccountAccess, EachAccountIsAskedWithItsOwnIdsAndGroupsOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "taking on other accounts' ids needs root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string strFile = dir / "file";
    WriteWholeFile(strFile, "x");
    // Readable and writable by its group, which only the second stranger has as its own.
    ASSERT_EQ(chown(strFile.c_str(), 0, FILE_GROUP), 0);
    ASSERT_EQ(chmod(strFile.c_str(), 0670), 0);
    const std::vector<gid_t> groups = OwnGroups();

    const std::vector<Account> accounts = {
        {"root", "", 0, 0},
        {"stranger", "", STRANGER, STRANGERS},   // none of the agent's groups may count for it
        {"member", "", STRANGER, FILE_GROUP},    // its primary group
        {"invalid", "", uid_t(-1), STRANGERS},   // -1 would mean "keep the previous id"
    };
    std::vector<AccountAccess> results;
    int nErrno = 0;
    ASSERT_TRUE(CheckAccountAccess(strFile.c_str(), accounts, results, nErrno));
    ASSERT_EQ(results.size(), accounts.size());
    EXPECT_EQ(Rights(results[0]), "RWX");  // root may execute what anyone may
    EXPECT_EQ(Rights(results[1]), "");
    EXPECT_EQ(Rights(results[2]), "RWX");
    EXPECT_EQ(Rights(results[3]), "not taken");
    // Zero results show the stranger's empty rights came with its ids actually taken.
    EXPECT_EQ(results[1].nUidResult, 0);
    EXPECT_EQ(results[1].nGidResult, 0);

    // The ids taken for each account must not outlast the check.
    EXPECT_EQ(getuid(), 0u);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getgid(), 0u);
    EXPECT_EQ(OwnGroups(), groups);
}

TEST(AccountAccess, WithoutTheRightOnlyTheCallersOwnAccountIsTaken)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "run without root to see accounts refused";
    const passwd *pOwn = getpwuid(getuid());
    ASSERT_NE(pOwn, nullptr);
    const std::vector<Account> accounts = {{pOwn->pw_name, "", pOwn->pw_uid, pOwn->pw_gid}, {"root", "", 0, 0}};
    std::vector<AccountAccess> results;
    int nErrno = 0;
    // Any account may look at "/"; only which accounts are taken matters here.
    ASSERT_TRUE(CheckAccountAccess("/", accounts, results, nErrno));
    EXPECT_TRUE(results[0].bTaken);
    EXPECT_FALSE(results[1].bTaken);
}

TEST(AccountAccess, AMissingPathGivesNoAccessAndNoAccountsNoResults)
{
    std::vector<AccountAccess> results;
    int nErrno = 0;
    EXPECT_TRUE(CheckAccountAccess("/no/such/path", {{"root", "", 0, 0}}, results, nErrno));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].bRead || results[0].bWrite || results[0].bExecute);
    // The same vector is reused, so an empty list must clear the earlier entry.
    EXPECT_TRUE(CheckAccountAccess("/", {}, results, nErrno));
    EXPECT_TRUE(results.empty());
}
