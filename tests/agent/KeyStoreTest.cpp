// The key store against its file format: record sizes, identity binding, safe replacement, the
// checksum's own table, the listing texts and the domain list.
#include "agent/KeyStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/ProgramDirectory.h"
#include "common/Config.h"
#include "crypto/Blowfish.h"
#include "tests/common/TempDir.h"

namespace fs = std::filesystem;

namespace {

class KeyStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseDirectory(m_dir);
        snprintf(m_szMACAddress, sizeof m_szMACAddress, "%s", "02:00:5e:10:20:30");
    }
    void TearDown() override { SetProgramDirectory("", ""); }

    static void UseDirectory(const TempDir &dir)
    {
        ASSERT_TRUE(SetProgramDirectory((dir / "TalvikJOMAgent").c_str(), "/"));
    }
    std::string KeyFile(int nSlot) const { return m_dir / ("Sun_security_key_" + std::to_string(nSlot) + ".arc"); }

    // Reads a slot: "" when missing, "Invalid", or the key itself.
    static std::string Read(int nSlot, unsigned bDomain = 0, uint32_t nDomain = 0)
    {
        char szKey[KEY_TEXT_SIZE];
        unsigned bValid = 2;
        if (!GetKey(bDomain, nDomain, nSlot, szKey, bValid))
            return "";
        EXPECT_TRUE(bValid ? szKey[0] != '\0' : szKey[0] == '\0');
        return bValid ? szKey : "Invalid";
    }
    static unsigned Save(int nSlot, const std::string &strKey, unsigned bDomain = 0, uint32_t nDomain = 0)
    {
        testing::internal::CaptureStdout();
        const unsigned bSaved = SaveKey(bDomain, nDomain, nSlot, strKey.c_str());
        m_strOutput = testing::internal::GetCapturedStdout();
        return bSaved;
    }
    static std::string Listing(int nShowKey)
    {
        testing::internal::CaptureStdout();
        PrintKeys(nShowKey);
        return testing::internal::GetCapturedStdout();
    }

    TempDir m_dir;
    static std::string m_strOutput;
};
std::string KeyStore::m_strOutput;

}  // namespace

TEST(KeyChecksum, OwnTableAndCheckValues)
{
    // With seed 0 one byte b gives the table entry t[b].
    const struct {
        unsigned char b;
        uint32_t t;
    } aEntries[] = {{0, 0x00000000}, {1, 0x09073096}, {2, 0x120E612C}, {128, 0xEDB88320}, {255, 0x0702EF8D}};
    for (const auto &e : aEntries)
        EXPECT_EQ(CalculateCRC32(&e.b, 1, 0), e.t) << "t[" << int(e.b) << "]";

    EXPECT_EQ(CalculateCRC32("abc", 3, 0xFFFFFFFF), 0x144FAA3Du);
    EXPECT_EQ(CalculateCRC32("abc", 4, 0xFFFFFFFF), 0x0E7C03BBu);
    EXPECT_EQ(CalculateCRC32("123456789", 9, 0xFFFFFFFF), 0x19215701u);
    EXPECT_EQ(CalculateCRC32("", 0, 0xFFFFFFFF), 0xFFFFFFFFu);
}

TEST_F(KeyStore, RecordSizeFollowsTheKeyLength)
{
    const struct {
        size_t nLength;
        bool bStored;
        uintmax_t nFileSize;
    } aCases[] = {
        {1, true, 64}, {54, true, 64}, {55, true, 72}, {238, true, 248},
        // Keys that could never read back valid are refused.
        {0, false, 0}, {239, false, 0}, {600, false, 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.nLength);
        fs::remove(KeyFile(4));
        const std::string strKey(c.nLength, '~');
        EXPECT_EQ(Save(4, strKey), c.bStored ? 1u : 0u);
        EXPECT_NE(m_strOutput.find(c.bStored ? "Status ...: OK\n" : "Status ...: Failed\n"), std::string::npos)
            << m_strOutput;
        // The key itself is never shown.
        EXPECT_NE(m_strOutput.find("Value ....: ########\n"), std::string::npos);
        if (c.nLength > 0) {
            EXPECT_EQ(m_strOutput.find(strKey), std::string::npos);
        }
        if (!c.bStored) {
            EXPECT_FALSE(fs::exists(KeyFile(4)));
            continue;
        }
        EXPECT_EQ(fs::file_size(KeyFile(4)), c.nFileSize);
        EXPECT_EQ(fs::status(KeyFile(4)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(Read(4), strKey);
    }
    EXPECT_EQ(m_strOutput, "Installing QUMA Security Key\n----------------------------\nIndex ....: 4\n"
                           "Value ....: ########\nFile .....: " + KeyFile(4) + "\nStatus ...: Failed\n\n");
    EXPECT_EQ(Save(10, "key"), 0u);
    EXPECT_EQ(Save(-1, "key"), 0u);
}

// The file format as other agents write and read it, built here from its parts rather than
// through the store: a round trip alone would not notice both sides drifting together.
TEST_F(KeyStore, FileFormatByteForByte)
{
    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    struct stat dir;
    ASSERT_EQ(stat(m_dir.Path().c_str(), &dir), 0);
    const std::string strIdentity = std::string("TK") + name.nodename + "-02:00:5e:10:20:30-" +
                                    std::to_string(static_cast<unsigned long>(dir.st_ino));
    // "%08X %s", its NUL, filler to the record size.
    const auto Record = [](const std::string &strKey, size_t nSize) {
        char szChecksum[9];
        snprintf(szChecksum, sizeof szChecksum, "%08X", CalculateCRC32(strKey.c_str(), strKey.size() + 1, 0xFFFFFFFF));
        std::string strRecord = std::string(szChecksum) + " " + strKey + std::string(1, '\0');
        strRecord.resize(nSize, '\x5a');
        return strRecord;
    };
    const struct {
        unsigned bDomain;
        uint32_t nDomain;
        const char *szFile, *szMarker;
    } aCases[] = {
        {0, 0, "Sun_security_key_6.arc", ""},
        {1, 0x0001A2B3, "Sun_security_key_1a2b3_6.arc", "D0001A2B3"},
    };
    const std::string strKey(55, 'k');
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szFile);
        const std::string strCipherKey = strIdentity + c.szMarker;
        CBlowfish2 cipher(reinterpret_cast<const unsigned char *>(strCipherKey.data()),
                          static_cast<int>(strCipherKey.size()));
        ASSERT_EQ(Save(6, strKey, c.bDomain, c.nDomain), 1u);
        std::string strFile = ReadWholeFile(m_dir / c.szFile);
        ASSERT_EQ(strFile.size(), 72u);
        cipher.Decrypt(reinterpret_cast<unsigned char *>(&strFile[0]), 72);
        EXPECT_EQ(strFile.substr(0, 65), Record(strKey, 65));

        // A record enciphered here reads back as its key.
        std::string strRecord = Record("written elsewhere", 64);
        cipher.Encrypt(reinterpret_cast<unsigned char *>(&strRecord[0]), 64);
        WriteWholeFile(m_dir / c.szFile, strRecord);
        EXPECT_EQ(Read(6, c.bDomain, c.nDomain), "written elsewhere");
    }
}

TEST_F(KeyStore, KeysAreBoundToHostAndProgramDirectory)
{
    ASSERT_EQ(Save(0, "the plain key"), 1u);
    ASSERT_EQ(Save(2, "domain key", 1, 0x0001A2B3), 1u);
    EXPECT_TRUE(fs::exists(m_dir / "Sun_security_key_1a2b3_2.arc"));
    EXPECT_EQ(Read(2, 1, 0x0001A2B3), "domain key");
    EXPECT_EQ(Read(2, 1, 0x0001A2B4), "");  // another domain's file name
    fs::copy_file(m_dir / "Sun_security_key_1a2b3_2.arc", m_dir / "Sun_security_key_1a2b4_2.arc");
    EXPECT_EQ(Read(2, 1, 0x0001A2B4), "Invalid");  // ... and another domain's cipher key

    // Another network card.
    snprintf(m_szMACAddress, sizeof m_szMACAddress, "%s", "02:00:5e:10:20:31");
    EXPECT_EQ(Read(0), "Invalid");
    snprintf(m_szMACAddress, sizeof m_szMACAddress, "%s", "02:00:5e:10:20:30");
    EXPECT_EQ(Read(0), "the plain key");

    // Another program directory holding a copy of the files.
    TempDir other;
    fs::copy_file(KeyFile(0), other / "Sun_security_key_0.arc");
    UseDirectory(other);
    EXPECT_EQ(Read(0), "Invalid");
}

TEST_F(KeyStore, DamagedFilesReadInvalid)
{
    ASSERT_EQ(Save(1, "key"), 1u);
    const std::string strGood = ReadWholeFile(KeyFile(1));
    // The plain record as a file (checksum right, never enciphered): not whole blocks, and not
    // taken as a record undeciphered.
    char szPlain[64];
    const int nPlain = snprintf(szPlain, sizeof szPlain, "%08X key", CalculateCRC32("key", 4, 0xFFFFFFFF));
    const struct {
        const char *szName;
        std::string strContents;
    } aCases[] = {
        {"empty", ""},
        {"one byte changed", std::string(strGood).replace(3, 1, 1, static_cast<char>(strGood[3] ^ 1))},
        {"cut to one block", strGood.substr(0, 8)},
        {"plain record", std::string(szPlain, nPlain + 1)},
        {"longer than 255 bytes", strGood + std::string(200, 'x')},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        WriteWholeFile(KeyFile(1), c.strContents);
        EXPECT_EQ(Read(1), "Invalid");
    }
}

TEST_F(KeyStore, FailedWriteKeepsTheOldKey)
{
    ASSERT_EQ(Save(3, "old key"), 1u);
    // A file size limit makes every write of the new record fail.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        freopen("/dev/null", "w", stdout);  // the limit applies to every file, a capture's too
        _exit(SaveKey(0, 0, 3, "new key") == 0 ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    EXPECT_EQ(Read(3), "old key");
    // No temporary file is left behind.
    size_t nFiles = 0;
    for (const auto &entry : fs::directory_iterator(m_dir.Path()))
        nFiles += entry.path() != KeyFile(3);
    EXPECT_EQ(nFiles, 0u);
}

TEST_F(KeyStore, SymbolicLinkAtTheKeyFileIsReplacedNotFollowed)
{
    fs::create_symlink(m_dir / "elsewhere", KeyFile(5));
    ASSERT_EQ(Save(5, "key"), 1u);
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(KeyFile(5))));
    EXPECT_EQ(Read(5), "key");
}

// What can stand at a file's name other than a regular file, and the reason the domain list gives.
struct NotAFile {
    const char *szName;
    void (*pfnMake)(const std::string &);
    std::string strReason;
};
static std::vector<NotAFile> NotFiles()
{
    return {
        {"FIFO", [](const std::string &strPath) { ASSERT_EQ(mkfifo(strPath.c_str(), 0600), 0); }, "Not a regular file"},
        {"directory", [](const std::string &strPath) { fs::create_directory(strPath); }, strerror(EISDIR)},
    };
}

// Runs fn in a child process and returns what it gave; a child still running after 20 s is ended,
// so that a read waiting on what stands at a file's name fails the test instead of hanging it.
static std::string InChild(const std::function<std::string()> &fn)
{
    int aPipe[2];
    if (pipe(aPipe) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(aPipe[0]);
        alarm(20);
        const std::string strResult = fn();
        _exit(write(aPipe[1], strResult.data(), strResult.size()) == static_cast<ssize_t>(strResult.size()) ? 0 : 1);
    }
    close(aPipe[1]);
    std::string strResult;
    char aBuffer[4096];
    ssize_t nRead;
    while ((nRead = read(aPipe[0], aBuffer, sizeof aBuffer)) > 0)
        strResult.append(aBuffer, static_cast<size_t>(nRead));
    close(aPipe[0]);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    return WIFSIGNALED(nStatus) ? "ended by signal " + std::to_string(WTERMSIG(nStatus)) : strResult;
}

TEST_F(KeyStore, NothingButARegularFileIsRead)
{
    const std::string strList = m_dir / "Sun_domains.arc";
    for (const NotAFile &c : NotFiles()) {
        SCOPED_TRACE(c.szName);
        fs::remove_all(KeyFile(4));
        fs::remove_all(strList);
        c.pfnMake(KeyFile(4));
        c.pfnMake(strList);
        // Whatever it is counts as a key file that does not hold a key, and as no list.
        EXPECT_EQ(InChild([] { return Listing(4) + "domains: " + std::to_string(GetDomainList().size()); }),
                  "QUMA Security Keys\n------------------\nKey 4 ...: Invalid\n\ndomains: 0");
    }
}

TEST_F(KeyStore, StaleTemporaryFilesGoWithTheNextKeyWrite)
{
    enum Kind { STORE_FILE, OTHERS_MAY_READ, LINK, DIRECTORY };
    const struct {
        const char *szName;
        Kind kind;
        bool bStale;    // written over a minute ago
        bool bRemoved;
    } aCases[] = {
        // What a key or list write that was killed before its rename leaves behind.
        {"Sun_security_key_3.arc.0123456789ab", STORE_FILE, true, true},
        {"Sun_security_key_1a2b3_9.arc.a1b2c3d4e5f6", STORE_FILE, true, true},
        {"Sun_security_key_0_0.arc.ffffffffffff", STORE_FILE, true, true},
        {"Sun_domains.arc.000000000000", STORE_FILE, true, true},
        // A write that may still be going on.
        {"Sun_security_key_4.arc.0123456789ab", STORE_FILE, false, false},
        // Names the store never writes, and what it never creates.
        {"Sun_security_key_5.arc.0123456789AB", STORE_FILE, true, false},
        {"Sun_security_key_5.arc.0123456789a", STORE_FILE, true, false},
        {"Sun_security_key_5.arc.0123456789abc", STORE_FILE, true, false},
        {"Sun_security_key_5.arc.bak", STORE_FILE, true, false},
        {"Sun_security_key_05.arc.0123456789ab", STORE_FILE, true, false},
        {"Sun_security_key_12.arc.0123456789ab", STORE_FILE, true, false},
        {"Sun_security_key_01a2b3_9.arc.0123456789ab", STORE_FILE, true, false},
        {"Sun_security_key_1A2B3_9.arc.0123456789ab", STORE_FILE, true, false},
        {"Sun_security_key_+5.arc.0123456789ab", STORE_FILE, true, false},
        {"Sun_domains.arc", STORE_FILE, true, false},
        {"Sun_security_key_6.arc", STORE_FILE, true, false},
        {"xSun_security_key_5.arc.0123456789ab", STORE_FILE, true, false},
        {"Sun_security_key_7.arc.0123456789ab", OTHERS_MAY_READ, true, false},
        {"Sun_security_key_8.arc.0123456789ab", LINK, true, false},
        {"Sun_security_key_9.arc.0123456789ab", DIRECTORY, true, false},
    };
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    fs::create_directory(m_dir / "elsewhere");
    for (const auto &c : aCases) {
        const std::string strPath = m_dir / c.szName;
        if (c.kind == LINK) {
            fs::create_symlink(m_dir / "elsewhere", strPath);
            continue;
        }
        if (c.kind == DIRECTORY)
            fs::create_directory(strPath);
        else
            WriteWholeFile(strPath, "left");
        const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
        fs::permissions(strPath, c.kind == OTHERS_MAY_READ ? ownerOnly | fs::perms::group_read : ownerOnly);
        if (c.bStale)
            fs::last_write_time(strPath, past);
    }

    ASSERT_EQ(Save(0, "key"), 1u);
    EXPECT_EQ(Read(0), "key");
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(fs::exists(fs::symlink_status(m_dir / c.szName)), !c.bRemoved);
    }
    EXPECT_TRUE(fs::is_directory(m_dir / "elsewhere"));
}

TEST_F(KeyStore, ListingAndRemoval)
{
    ASSERT_EQ(Save(0, "key zero"), 1u);
    WriteWholeFile(KeyFile(7), "garbage");
    ASSERT_EQ(Save(0, "domain key", 1, 0x102), 1u);
    std::string strAll = "QUMA Security Keys\n------------------\nKey 0 ...: Valid\n";
    for (int nSlot = 1; nSlot < 10; nSlot++)
        strAll += "Key " + std::to_string(nSlot) + " ...: " + (nSlot == 7 ? "Invalid" : "Not Set") + "\n";
    EXPECT_EQ(Listing(-1), strAll + "\n");
    EXPECT_EQ(Listing(3), "QUMA Security Keys\n------------------\nKey 3 ...: Not Set\n\n");
    EXPECT_EQ(Listing(12), "QUMA Security Keys\n------------------\n\n");

    testing::internal::CaptureStdout();
    DeleteKey(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Deleting QUMA Security Key\n----------------------------\nIndex ....: 0\n\n");
    testing::internal::CaptureStdout();
    DeleteAllKeys(0, 9);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Read(0), "");
    EXPECT_EQ(Read(7), "");
    // Domain keys are not the plain slots' business.
    EXPECT_EQ(Read(0, 1, 0x102), "domain key");
}

TEST_F(KeyStore, DomainList)
{
    const std::string strList = m_dir / "Sun_domains.arc";
    std::string strReason = "not cleared";
    EXPECT_TRUE(GetDomainList().empty());
    EXPECT_EQ(AddDomain(0x00000102, strReason), 1u);
    EXPECT_EQ(strReason, "");
    EXPECT_EQ(ReadWholeFile(strList), std::string("\x00\x00\x01\x02", 4));
    EXPECT_EQ(AddDomain(0x00000102, strReason), 1u);
    EXPECT_EQ(AddDomain(0xA1B2C3D4, strReason), 1u);
    EXPECT_EQ(ReadWholeFile(strList), std::string("\x00\x00\x01\x02\xA1\xB2\xC3\xD4", 8));
    EXPECT_EQ(GetDomainList(), (std::vector<uint32_t>{0x102, 0xA1B2C3D4}));

    // A trailing part shorter than four bytes is ignored.
    WriteWholeFile(strList, std::string("\x00\x00\x00\x01\x00\x00\x00\x02\xFF\xFF", 10));
    EXPECT_EQ(GetDomainList(), (std::vector<uint32_t>{1, 2}));

    // A list that cannot be read is never overwritten by a shorter one, and the caller is told.
    for (const NotAFile &c : NotFiles()) {
        SCOPED_TRACE(c.szName);
        fs::remove_all(strList);
        c.pfnMake(strList);
        EXPECT_EQ(AddDomain(7, strReason), 0u);
        EXPECT_EQ(strReason, c.strReason);
        EXPECT_FALSE(fs::is_regular_file(strList));
        EXPECT_TRUE(GetDomainList().empty());
    }
}

TEST(KeyRandom, ChallengeBytesAreFreshEachTime)
{
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(CreateChallenge(a, sizeof a), 1u);
    ASSERT_EQ(CreateBlowfishKey(b, sizeof b), 1u);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_NE(memcmp(a, std::string(64, '\0').data(), sizeof a), 0);
}

TEST(ProgramDirectory, AbsoluteFromTheStartUpDirectory)
{
    const struct {
        const char *szExe, *szCwd, *szDir, *szKeyFile;
    } aCases[] = {
        {"/opt/agent/TalvikJOMAgent", "/home/x", "/opt/agent", "/opt/agent/Sun_domains.arc"},
        {"./dir/TalvikJOMAgent", "/start", "/start/dir", "/start/dir/Sun_domains.arc"},
        {"dir//sub/./TalvikJOMAgent", "/start/", "/start/dir/sub", "/start/dir/sub/Sun_domains.arc"},
        {"../up/TalvikJOMAgent", "/start", "/start/../up", "/start/../up/Sun_domains.arc"},
        {"TalvikJOMAgent", "/start", "/start", "/start/Sun_domains.arc"},  // through the search path
        {"/TalvikJOMAgent", "/start", "/", "/Sun_domains.arc"},
        {"./TalvikJOMAgent", "", ".", "./Sun_domains.arc"},  // start-up directory unknown
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szExe);
        ASSERT_TRUE(SetProgramDirectory(c.szExe, c.szCwd));
        EXPECT_STREQ(ProgramDirectory(), c.szDir);
        char szFile[512];
        ASSERT_TRUE(BuildDomainsFilename(szFile));
        EXPECT_STREQ(szFile, c.szKeyFile);
    }
    EXPECT_FALSE(SetProgramDirectory(("/" + std::string(600, 'd') + "/TalvikJOMAgent").c_str(), "/"));
    EXPECT_STREQ(ProgramDirectory(), ".");
    // A directory that leaves no room for the file names.
    ASSERT_TRUE(SetProgramDirectory(("/" + std::string(505, 'd') + "/TalvikJOMAgent").c_str(), "/"));
    char szFile[512];
    EXPECT_FALSE(BuildKeyFilename(0, 0, 0, szFile));
    SetProgramDirectory("", "");
}
