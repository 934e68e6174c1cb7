// The built TalvikJOMAgent fetching a domain key with -I from the fake Authorization Server: what
// it prints, its exit status, and what it leaves in its program directory.
#include "agent/HostInfo.h"
#include "agent/KeyStore.h"
#include "agent/ProgramDirectory.h"
#include "common/Config.h"
#include "platform/ChildProcess.h"
#include "tests/common/TempDir.h"
#include "FakeAuthServer.h"
#include "Loopback.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kBlockHeading[] = "Using QUMA Installation Key\n---------------------------\n\n";

class InstallKeyProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A hard link is tried first, and the program is copied when the link fails (for example
        // across file systems). Either way the program's own directory is the temporary directory.
        if (link(JOM_AGENT_PROGRAM, m_strProgram.c_str()) != 0)
            fs::copy_file(JOM_AGENT_PROGRAM, m_strProgram);
    }
    // StoredKey points the program directory at the temporary copy. It is reset here so that no
    // later test reads from a directory that has been removed.
    void TearDown() override { SetProgramDirectory("", ""); }

    // Runs the program in its directory with -I and the argument; output of both streams.
    ChildResult Run(const std::vector<std::string> &args) const
    {
        // argv[0] is the full path of the program in the temporary directory, the run starts in
        // that directory, and both output streams are captured together.
        ChildProgram program;
        program.argv = {m_strProgram};
        program.argv.insert(program.argv.end(), args.begin(), args.end());
        program.strDir = m_dir.Path().string();
        program.bCaptureOutput = true;
        ChildResult result;
        RunChild(program, result);
        EXPECT_TRUE(result.bStarted);
        return result;
    }
    static std::string Argument(const CFakeAuthServer &server, const std::string &strKey = "")
    {
        return "127.0.0.1:" + server.PortText() + ":" + (strKey.empty() ? server.InstallationKey() : strKey);
    }
    // The files the run left beside the program, other than the program itself.
    std::vector<std::string> FilesLeft() const
    {
        // The directory_iterator order is unspecified, so callers either sort the names or compare
        // them with an empty list.
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(m_dir.Path()))
            if (entry.path().filename() != "TalvikJOMAgent")
                names.push_back(entry.path().filename().string());
        return names;
    }
    // A domain key as the program's key store reads it back: "" when missing, "Invalid", or the key.
    std::string StoredKey(uint32_t nDomainID, int nSlot) const
    {
        // Points the key store at the copied program so that GetKey reads the files the run left
        // beside it. A MAC address text, or "<unknown>" when none is found, is filled in before
        // the read.
        if (!SetProgramDirectory(m_strProgram.c_str(), "/"))
            return "no program directory";
        if (!MACAddress(m_szMACAddress))
            snprintf(m_szMACAddress, sizeof m_szMACAddress, "%s", "<unknown>");
        char szKey[KEY_TEXT_SIZE];
        unsigned bValid = 0;
        if (!GetKey(1, nDomainID, nSlot, szKey, bValid))
            return "";
        return bValid ? szKey : "Invalid";
    }

    TempDir m_dir;
    const std::string m_strProgram = m_dir / "TalvikJOMAgent";
};

}  // namespace

TEST_F(InstallKeyProgram, InstallsTheDomainKeyAndShowsNoSecret)
{
    FakeAuthScript script;
    script.offer.nKeyNum = 4;
    script.offer.nDomainID = 0x0001A2B3;
    // The escape byte in the domain name comes out as a space in the printed line below ("Sales
    // [31m").
    script.offer.strDomain = "Sales\x1b[31m";
    script.offer.strKey = "the domain's own key";
    CFakeAuthServer server(script);

    // Even the most detailed trace shows neither the installation key nor the key received.
    const ChildResult result = Run({"-D", "9", "-I", Argument(server)});
    EXPECT_EQ(result.nExitStatus, 0) << result.strOutput;
    // The file name is built from the domain ID in lower-case hex without leading zeros
    // (0x0001A2B3 gives "1a2b3") and then the slot, 4.
    const std::string strFile = m_dir / "Sun_security_key_1a2b3_4.arc";
    EXPECT_NE(result.strOutput.find(kBlockHeading), std::string::npos) << result.strOutput;
    // The key value is shown only as "########".
    EXPECT_NE(result.strOutput.find("Installing QUMA Security Key\n----------------------------\nIndex ....: 4\n"
                                    "Value ....: ########\nFile .....: " + strFile + "\nStatus ...: OK\n\n"),
              std::string::npos)
        << result.strOutput;
    EXPECT_NE(result.strOutput.find("\nKey 4 installed for domain Sales [31m (ID 0001a2b3).\n"), std::string::npos)
        << result.strOutput;
    EXPECT_EQ(result.strOutput.find("the domain's own key"), std::string::npos);
    EXPECT_EQ(result.strOutput.find(server.InstallationKey()), std::string::npos);

    EXPECT_EQ(StoredKey(0x0001A2B3, 4), "the domain's own key");
    // The domain list holds the domain ID as four bytes, high byte first.
    EXPECT_EQ(ReadWholeFile(m_dir / "Sun_domains.arc"), std::string("\x00\x01\xA2\xB3", 4));
    // A successful install makes exactly these three requests, in this order.
    EXPECT_EQ(server.OpCodes(), (std::vector<unsigned>{AUTH_GET_COMPRESS, AUTH_GET_DOMAIN_INFO, AUTH_USE_INSTALLKEY}));
}

TEST_F(InstallKeyProgram, EveryFailureEndsWithItsTextAndStatus1)
{
    const std::string strConnect = "Cannot connect to Authorization Server: ";
    const std::string strUse = "Could not use Installation Key: ";
    const std::string strExchange = "Authorization Server exchange failed: ";
    const struct {
        const char *szName;
        std::function<void(FakeAuthScript &)> setUp;
        std::string strInstallKey;  // empty: the server's own
        std::string strLine;
        // nRequests is how many requests the fake server received before the run gave up.
        size_t nRequests;
    } aCases[] = {
        {"nonce echo differs",
         [](FakeAuthScript &s) {
             // The echoed nonce is off by one bit. The block is still sealed correctly, so only
             // the nonce check can reject it.
             s.offer.block = [](uint32_t nNonce, const KeyHalf &key) {
                 return SealKeyBlock(PlainKeyBlock(nNonce ^ 1, "planted"), key);
             };
         },
         "", strUse + "Security error - please ensure the Authorization Server is the latest version.", 3},
        {"key block planted in clear",
         [](FakeAuthScript &s) {
             s.offer.block = [](uint32_t nNonce, const KeyHalf &) {
                 ByteString block = PlainKeyBlock(nNonce, "planted");
                 // The block is left unsealed and cut to twelve bytes, so the plain text reaches
                 // the agent as it is.
                 block.resize(5 + 7);
                 return block;
             };
         },
         "", strUse + "Security error - please ensure the Authorization Server is the latest version.", 3},
        {"refused with a reason",
         [](FakeAuthScript &s) {
             s.offer.nStatus = 0;
             // The trailing "\r" appears as a space in the expected message.
             s.offer.strStatus = "Installation key revoked\r";
         },
         "", strUse + "Installation key revoked ", 3},
        {"slot 10", [](FakeAuthScript &s) { s.offer.nKeyNum = 10; }, "",
         strUse + "The Authorization Server named key slot 10; slots are 0 to 9.", 3},
        {"empty key", [](FakeAuthScript &s) { s.offer.strKey = ""; }, "",
         strUse + "The Authorization Server sent a key that cannot be stored (it must have 1 to 238 characters and "
                  "no zero byte).",
         3},
        {"invalid installation key", [](FakeAuthScript &) {}, "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345",
         strUse + "The given installation key is not in a valid format.", 2},
        {"server closes after the first exchange",
         [](FakeAuthScript &s) { s.answers = {FakeAnswer::REPLY, FakeAnswer::CLOSE}; }, "",
         strConnect + strExchange + "the server closed the connection", 2},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        FakeAuthScript script;
        c.setUp(script);
        CFakeAuthServer server(script);
        const ChildResult result = Run({"-I", Argument(server, c.strInstallKey)});
        // Every failure exits with status 1, ends with its own message, prints no install block
        // and leaves no file beside the program.
        EXPECT_EQ(result.nExitStatus, 1);
        const std::string strLast = c.strLine + "\n";
        ASSERT_GE(result.strOutput.size(), strLast.size()) << result.strOutput;
        EXPECT_EQ(result.strOutput.substr(result.strOutput.size() - strLast.size()), strLast) << result.strOutput;
        EXPECT_EQ(result.strOutput.find("Installing QUMA Security Key"), std::string::npos);
        EXPECT_EQ(FilesLeft(), std::vector<std::string>{});
        EXPECT_EQ(server.Requests().size(), c.nRequests);
    }

    // A port that nothing listens on reports the system's ECONNREFUSED text after the connect
    // prefix.
    const ChildResult result = Run({"-I", "127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + ":KEY"});
    EXPECT_EQ(result.nExitStatus, 1);
    EXPECT_NE(result.strOutput.find(strConnect + strerror(ECONNREFUSED) + "\n"), std::string::npos)
        << result.strOutput;
}

// Fills the file system holding strDir until one block (bInodes: one inode) is left: room for the
// key file and nothing after it. False when it could not be done.
static bool FillUpToOne(const std::string &strDir, bool bInodes)
{
    // Blocks are filled with 4096-byte writes while more than one block is free. Inodes are used
    // up by creating empty files while more than one inode is free. Success requires exactly one
    // block or one inode left at the end.
    struct statvfs fsInfo;
    const std::string strFiller = strDir + "/filler";
    if (!bInodes) {
        // If the filler cannot be opened, nothing is written and the final check alone decides the
        // result.
        const int fd = open(strFiller.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string strBlock(4096, 'f');
        while (fd >= 0 && statvfs(strDir.c_str(), &fsInfo) == 0 && fsInfo.f_bavail > 1 &&
               write(fd, strBlock.data(), strBlock.size()) == static_cast<ssize_t>(strBlock.size())) {
        }
        if (fd >= 0)
            close(fd);
        return statvfs(strDir.c_str(), &fsInfo) == 0 && fsInfo.f_bavail == 1;
    }
    mkdir(strFiller.c_str(), 0700);
    for (int i = 0; statvfs(strDir.c_str(), &fsInfo) == 0 && fsInfo.f_ffree > 1; i++) {
        const int fd = open((strFiller + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        close(fd);
    }
    return statvfs(strDir.c_str(), &fsInfo) == 0 && fsInfo.f_ffree == 1;
}

// The key is stored, but the domain list cannot take the membership: the run says so and fails, and
// the next run, once the cause is gone, completes it.
TEST_F(InstallKeyProgram, AMembershipThatCannotBeNotedEndsWithStatus1)
{
    const std::string strDir = m_dir.Path().string();
    const std::string strList = m_dir / "Sun_domains.arc";
    // The file-system rows run over a small tmpfs on the program directory, in a private mount
    // namespace of this test process (the program is then reached through a link on it).
    const bool bNamespace = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // Taken away again however the test ends, so that the directory can be removed.
    struct Unmount {
        const std::string &strDir;
        bool bMounted = false;
        // The destructor detaches the tmpfs even when an ASSERT leaves the test early.
        ~Unmount()
        {
            if (bMounted)
                umount2(strDir.c_str(), MNT_DETACH);
        }
    } mounted{strDir};
    // The tmpfs hides the linked program, so a symlink to the built program is placed on it. A
    // failed ASSERT here returns only from the lambda, which is why HasFatalFailure is checked
    // after each stop().
    const auto OwnFileSystem = [&](const char *szOptions, bool bInodes) {
        ASSERT_EQ(mount("tmpfs", strDir.c_str(), "tmpfs", 0, szOptions), 0) << strerror(errno);
        mounted.bMounted = true;
        ASSERT_EQ(symlink(JOM_AGENT_PROGRAM, m_strProgram.c_str()), 0);
        ASSERT_TRUE(FillUpToOne(strDir, bInodes));
    };
    const struct {
        const char *szName;
        bool bMount;
        std::function<void()> stop, undo;
        std::string strReason;
    } aCases[] = {
        {"directory at its name", false, [&] { fs::create_directory(strList); }, [&] { fs::remove(strList); },
         strerror(EISDIR)},
        {"full file system", true, [&] { OwnFileSystem("size=1m", false); },
         [&] { fs::remove(m_dir / "filler"); }, strerror(ENOSPC)},
        {"no inode left", true, [&] { OwnFileSystem("size=1m,nr_inodes=16", true); },
         [&] { fs::remove_all(m_dir / "filler"); }, strerror(ENOSPC)},
        {"FIFO at its name", false, [&] { ASSERT_EQ(mkfifo(strList.c_str(), 0600), 0); },
         [&] { fs::remove(strList); }, "Not a regular file"},
    };
    FakeAuthScript script;
    CFakeAuthServer server(script);
    const std::string strKeyFile = "Sun_security_key_a1b2c3_3.arc";
    bool bSkipped = false;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // The rows that need a mount are skipped without root or a namespace. The other rows still
        // run, and the test is marked skipped at the end.
        if (c.bMount && !bNamespace) {
            bSkipped = true;
            continue;
        }
        c.stop();
        if (HasFatalFailure())
            return;
        ChildResult result = Run({"-I", Argument(server)});
        EXPECT_EQ(result.nExitStatus, 1);
        const std::string strLast =
            "Could not note membership of domain Test Domain (ID 00a1b2c3) in " + strList + ": " + c.strReason + "\n";
        ASSERT_GE(result.strOutput.size(), strLast.size()) << result.strOutput;
        EXPECT_EQ(result.strOutput.substr(result.strOutput.size() - strLast.size()), strLast) << result.strOutput;
        EXPECT_EQ(result.strOutput.find("installed for domain"), std::string::npos);
        // The key stays stored.
        EXPECT_NE(result.strOutput.find("\nStatus ...: OK\n"), std::string::npos);
        // The key file is written before the membership, so the key stays stored even though the
        // run failed.
        EXPECT_EQ(StoredKey(0x00A1B2C3, 3), "domain security key");

        // Once the cause is removed, a second run with the same server completes the membership
        // and exits with status 0.
        c.undo();
        result = Run({"-I", Argument(server)});
        EXPECT_EQ(result.nExitStatus, 0) << result.strOutput;
        EXPECT_NE(result.strOutput.find("Key 3 installed for domain Test Domain (ID 00a1b2c3).\n"), std::string::npos);
        EXPECT_EQ(ReadWholeFile(strList), std::string("\x00\xA1\xB2\xC3", 4));
        std::vector<std::string> files = FilesLeft();
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"Sun_domains.arc", strKeyFile}));

        // Unmounting drops the tmpfs together with its files. Otherwise the key file is removed by
        // hand. The list is removed in both cases so that each row starts clean.
        if (c.bMount) {
            ASSERT_EQ(umount2(strDir.c_str(), MNT_DETACH), 0);
            mounted.bMounted = false;
        } else {
            fs::remove(m_dir / strKeyFile);
        }
        fs::remove(strList);
    }
    if (bSkipped)
        GTEST_SKIP() << "the file-system rows need root and a private mount namespace";
}

TEST_F(InstallKeyProgram, SilentServerEndsWithinTheTimeLimit)
{
    FakeAuthScript script;
    // The server accepts the connection but never answers, so only the agent's time limit can end
    // the run.
    script.answers = {FakeAnswer::SILENT};
    CFakeAuthServer server(script);
    const auto start = std::chrono::steady_clock::now();
    const ChildResult result = Run({"-I", Argument(server)});
    EXPECT_EQ(result.nExitStatus, 1);
    EXPECT_NE(result.strOutput.find("Cannot connect to Authorization Server: Authorization Server exchange failed: "
                                    "no reply within the time limit\n"),
              std::string::npos)
        << result.strOutput;
    // The limit is 30 seconds; the run must not wait for the server much beyond it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(FilesLeft(), std::vector<std::string>{});
}
