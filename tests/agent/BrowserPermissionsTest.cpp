// Permission records (numbered owner, mode and access-list combinations per connection) and the
// access of every account.
#include "BrowserTestKit.h"

#include "agent/Browser.h"
#include "platform/AccountAccess.h"

namespace
{
// The entries of a FILES_ACL reply by name: type name, flags, reference, directory number.
std::map<std::string, std::vector<std::string>> AclEntries(const CSvrTrans &reply)
{
    // Each entry takes five strings in a row: name, type name, flags, reference and directory
    // number. The key joins the name and the directory number with "@", so the same name in two
    // directories stays apart. The value keeps the last four, so [0] is the type, [1] the flags,
    // [2] the reference and [3] the directory number. The loop skips an incomplete last group.
    const std::vector<std::string> texts = Texts(reply.StringArrayDriveNames());
    EXPECT_EQ(texts.size() % 5, 0u);
    std::map<std::string, std::vector<std::string>> entries;
    for (size_t i = 0; i + 5 <= texts.size(); i += 5)
        entries[texts[i] + "@" + texts[i + 4]] = {texts[i + 1], texts[i + 2], texts[i + 3], texts[i + 4]};
    return entries;
}

std::vector<gid_t> OwnGroups()
{
    // The first call, with a count of zero, only returns how many groups there are. The second
    // call fills the vector, and the resize keeps just the number it reports.
    std::vector<gid_t> groups(size_t(getgroups(0, nullptr)));
    groups.resize(size_t(getgroups(int(groups.size()), groups.data())));
    return groups;
}
} // namespace

class BrowserPermissions : public BrowserTest
{
protected:
    // The directories go in as the request's names and nStart as its type. A nonzero nStart starts
    // afresh: the record numbers begin at 0 again, and each record is written out in full the
    // first time it is used.
    std::unique_ptr<CSvrTrans> FilesAcl(const std::vector<std::string> &dirs, unsigned nStart)
    {
        return Browse(BROWSE_FILES_ACL, [&](CSvrTrans &r) {
            CTransStringArray list;
            SetTexts(list, dirs);
            r.AddNames(list);
            r.AddType(nStart);
        });
    }

    // A new fixture tree in a temporary directory for each test.
    CFixtureTree m_tree;
};

TEST_P(BrowserPermissions, TenAlikeFilesShareOneRecord)
{
    const std::string strDir = m_tree / "ten";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    for (int i = 0; i < 10; ++i)
        MakeFile(strDir + "/f" + std::to_string(i), 10, 0644);
    // A full record is its number, the owner, the mode text and then the access list. A file
    // without a list of its own still shows the three base entries and a mask.
    const std::string strRecord = "0|" + OwnOwner() + "|-rw-r--r--|user::rw-|group::r--|mask:r--|other:r--";

    // The order 1, 0, 1 checks three cases. A fresh start defines record 0. A continuing call,
    // with record 0 already known, sends only "0" for every file. A second fresh start defines
    // record 0 again.
    for (unsigned nStart : {1u, 0u, 1u}) {
        SCOPED_TRACE(nStart);
        const auto reply = FilesAcl({strDir}, nStart);
        EXPECT_EQ(reply->UIntStatus(), 1u);
        const std::vector<std::string> texts = Texts(reply->StringArrayDriveNames());
        // Ten files of five fields each make 50 strings.
        ASSERT_EQ(texts.size(), 50u);
        for (size_t i = 0; i < 10; ++i) {
            // Only the first entry of a fresh start defines the record.
            EXPECT_EQ(texts[5 * i + 3], i == 0 && nStart ? strRecord : "0");
            EXPECT_EQ(texts[5 * i + 1], "");
            EXPECT_EQ(texts[5 * i + 2], "");
            EXPECT_EQ(texts[5 * i + 4], "0");
        }
    }
}

TEST_P(BrowserPermissions, EntriesCarryTypeFlagsAndTheirDirectorysNumber)
{
    // The tree gets directory number 0, "missing" gets 1 and "sub" gets 2. The status is still 1
    // although one directory cannot be opened.
    const auto reply = FilesAcl({m_tree.Dir(), m_tree / "missing", m_tree / "sub"}, 1);
    EXPECT_EQ(reply->UIntStatus(), 1u);
    const auto entries = AclEntries(*reply);
    struct Case {
        const char *szKey;
        const char *szType;
        const char *szFlags;
    } const cases[] = {
        {"link-rel@0", "link", "link dir ignore "}, {"link-abs@0", "link", "link dir ignore "},
        {"chain@0", "link", "link dir ignore "},  // followed to the end here
        {"dangling@0", "link", "link ignore "},     {"link-file@0", "link", "link ignore "},
        {"sub@0", "", "dir "},                      {"notes.txt@0", "", ""},
        {"fifo@0", "pipe or FIFO", ""},             {"socket@0", "", ""},
        {"inner@2", "", ""},  // the directory that could not be opened used up number 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szKey);
        // This assert comes first so that at() below never throws on a missing key.
        ASSERT_EQ(entries.count(c.szKey), 1u);
        EXPECT_EQ(entries.at(c.szKey)[0], c.szType);
        EXPECT_EQ(entries.at(c.szKey)[1], c.szFlags);
    }
}

TEST_P(BrowserPermissions, RecordsCarryTheWholeAccessList)
{
    const std::string strFile = m_tree / "shared";
    MakeFile(strFile, 1, 0640);
    if (!SetAcl(strFile, "user::rw-,user:daemon:r--,user:1234567:rw-,group::r--,group:bin:rw-,mask::rw-,other::---"))
        GTEST_SKIP() << "this file system keeps no access-control lists";
    const std::string strDir = m_tree / "inherit";
    ASSERT_EQ(mkdir(strDir.c_str(), 0750), 0);
    ASSERT_TRUE(SetAcl(strDir, "user::rwx,user:daemon:r-x,group::r-x,mask::r-x,other::---", ACL_TYPE_DEFAULT));

    // The reference is field [2] of the entry for "shared" in directory 0.
    const auto entries = AclEntries(*FilesAcl({m_tree.Dir()}, 1));
    const std::string strOwner = OwnOwner();
    const std::string &strShared = entries.at("shared@0")[2];
    // The text is cut at the first '|' because the record number depends on the order in which
    // entries are met.
    EXPECT_EQ(strShared.substr(strShared.find('|')),
              "|" + strOwner + "|-rw-rw----|user::rw-|user:daemon:r--|user:1234567:rw-|group::r--|group:bin:rw-|" +
                  "mask:rw-|other:---");
    const std::string &strInherit = entries.at("inherit@0")[2];
    // The directory's default list follows its access list, each entry written with "default" in
    // front.
    EXPECT_EQ(strInherit.substr(strInherit.find('|')),
              "|" + strOwner + "|drwxr-x---|user::rwx|group::r-x|mask:r-x|other:---|defaultuser::rwx|" +
                  "defaultuser:daemon:r-x|defaultgroup::r-x|defaultmask:r-x|defaultother:---");
}

TEST_P(BrowserPermissions, FilesWithoutAnAccessListGetAnEmptyOne)
{
    // The process file system keeps no lists.
    const auto entries = AclEntries(*FilesAcl({"/proc/sys/kernel/random"}, 1));
    // The keys are built as name@directory-number, so this is "boot_id" in directory 0.
    ASSERT_EQ(entries.count("boot_id@0"), 1u);
    const std::string &strReference = entries.at("boot_id@0")[2];
    // The owner is root,root and the mode text is followed by an empty list after the final '|'.
    EXPECT_EQ(strReference.substr(strReference.find('|')), "|root,root|-r--r--r--|");
}

TEST_P(BrowserPermissions, ListingAndChangesShareTheNumbersButNotTheRecords)
{
    const std::string strDir = m_tree / "two";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    MakeFile(strDir + "/a", 1, 0644);
    FilesAcl({strDir}, 1);  // record 0, with its access list
    // Sends the path as the address and the mode as the first count. The reply's category holds
    // the same kind of reference the listing uses.
    const auto Chmod = [&](unsigned nMode) {
        return Browse(BROWSE_CHMOD, [&](CSvrTrans &r) {
            r.AddAddress((strDir + "/a").c_str());
            r.AddCount1(nMode);
        });
    };
    // The same owner and mode make a record of their own, numbered after the listing's.
    EXPECT_STREQ(Chmod(0644)->StringCategory(), ("1|" + OwnOwner() + "|-rw-r--r--").c_str());
    EXPECT_STREQ(Chmod(0600)->StringCategory(), ("2|" + OwnOwner() + "|-rw-------").c_str());
    // A record defined earlier comes back as its number alone.
    EXPECT_STREQ(Chmod(0644)->StringCategory(), "1");
    // A fresh start numbers from 0 again.
    FilesAcl({strDir}, 1);
    // Record 0 belongs to the fresh listing again, so the next record defined is numbered 1 once
    // more.
    EXPECT_STREQ(Chmod(0600)->StringCategory(), ("1|" + OwnOwner() + "|-rw-------").c_str());
}

TEST_P(BrowserPermissions, UserAccessAsksEveryAccountWithoutChangingTheAgent)
{
    // These ids are saved to show that asking about other accounts leaves this process's own ids
    // and groups as they were. This matters for the session link, which runs in this process.
    const uid_t nUid = getuid(), nEuid = geteuid();
    const gid_t nGid = getgid(), nEgid = getegid();
    const std::vector<gid_t> groups = OwnGroups();

    ASSERT_EQ(chmod(m_tree.Dir().c_str(), 0755), 0);  // every account may reach the file
    const std::string strFile = m_tree / "guarded";
    MakeFile(strFile, 1, 0644);
    if (RunningAsRoot()) {
        ASSERT_EQ(chown(strFile.c_str(), 1, 1), 0);  // daemon's
    }
    const auto reply = BrowsePath(BROWSE_USER_ACCESS, strFile);
    EXPECT_EQ(reply->UIntStatus(), 1u);
    EXPECT_STREQ(reply->StringError(), "Ok");
    const std::vector<std::string> lines = Texts(reply->StringArrayNames());

    EXPECT_EQ(getuid(), nUid);
    EXPECT_EQ(geteuid(), nEuid);
    EXPECT_EQ(getgid(), nGid);
    EXPECT_EQ(getegid(), nEgid);
    EXPECT_EQ(OwnGroups(), groups);

    const passwd *pOwn = getpwuid(nUid);
    ASSERT_NE(pOwn, nullptr);
    // Each line is the account name, its comment and the access letters, separated by '|'.
    const std::string strOwnLine = std::string(pOwn->pw_name) + "|" + pOwn->pw_gecos + "|RW";
    EXPECT_NE(std::find(lines.begin(), lines.end(), strOwnLine), lines.end());
    if (!RunningAsRoot()) {
        EXPECT_EQ(lines.size(), 1u);  // nobody else's ids can be taken on without root
        return;
    }
    std::vector<std::string> expected;
    for (const Account &account : ListAccounts()) {
        // daemon owns the file; everybody else reads it; only root and the owner write.
        const bool bWrite = account.nUid == 0 || account.nUid == 1;
        // The expected lines follow the order of ListAccounts, and the reply must match that order
        // exactly.
        expected.push_back(account.strName + "|" + account.strComment + "|R" + (bWrite ? "W" : ""));
    }
    EXPECT_EQ(lines, expected);
}

// Every test of the suite runs once through the in-process session and once through the agent.
INSTANTIATE_TEST_SUITE_P(Links, BrowserPermissions, testing::Values(LINK_SESSION, LINK_AGENT), LinkName);

TEST(BrowserPermissionRecords, ResetEmptiesThem)
{
    CSessionLink link;
    CSession &session = link.Harness().Session();
    // A text seen for the first time gets the next number and is returned in full. A text seen
    // before is returned as its number alone.
    EXPECT_EQ(CBrowser::Reference(session, "a,b|-rw-r--r--"), "0|a,b|-rw-r--r--");
    EXPECT_EQ(CBrowser::Reference(session, "a,b|-rw-r--r--|user::rw-"), "1|a,b|-rw-r--r--|user::rw-");
    EXPECT_EQ(CBrowser::Reference(session, "a,b|-rw-r--r--"), "0");
    // The next console on the channel starts without records.
    session.Reset();
    EXPECT_EQ(CBrowser::Reference(session, "a,b|-rw-r--r--|user::rw-"), "0|a,b|-rw-r--r--|user::rw-");
}
