// Scripts (ops 16 and 15) on a session without TLS: storing and running, the names and the script
// directory that are refused, links never followed, output too large for a reply, and the signature
// policy with the Authorization Server keys of the test CA.
#include "ScriptSigner.h"
#include "SessionHarness.h"

#include "TestCA.h"
#include "agent/AgentClock.h"
#include "common/Config.h"
#include "crypto/Signature.h"
#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The fixed time the agent's clock reads through FakeClock; the signature cases sign headers at
// this time or at offsets from it, so it stays unchanged while a test runs.
time_t g_tNow = 1500000000;
// Installed as g_pfnAgentClock in SetUp, so the agent checks each signed time against g_tNow and
// not against the wall clock.
time_t FakeClock()
{
    return g_tNow;
}

// Copies a string array into a vector so that EXPECT_EQ can compare and print whole outputs; an
// entry whose Data() is null becomes an empty string instead of building a std::string from a null
// pointer.
std::vector<std::string> Lines(const CTransStringArray &list)
{
    std::vector<std::string> lines;
    for (int i = 0; i < list.GetSize(); ++i)
        lines.emplace_back(list.GetAt(i).Data() ? list.GetAt(i).Data() : "");
    return lines;
}

// Writes each line at its own index, in order, so line i of the request is lines[i].
void SetLines(CTransStringArray &list, const std::vector<std::string> &lines)
{
    for (size_t i = 0; i < lines.size(); ++i)
        list.SetAt(int(i), lines[i].c_str());
}

class ScriptsTest : public testing::Test
{
protected:
    // One test CA is made for the whole suite and shared by every test; Sign and TrustAuthServer
    // both read it through s_pCA.
    static void SetUpTestSuite() { s_pCA = CTestCA::Create(); }
    static void TearDownTestSuite() { s_pCA.reset(); }

    // The order matters: the old script directory setting is saved before m_szDir is overwritten,
    // and the clock is swapped before LogIn so that the session only ever sees the fake time.
    void SetUp() override
    {
        // Kept so that TearDown can put the script directory setting back for the tests that
        // follow.
        snprintf(m_szSavedDir, sizeof m_szSavedDir, "%s", m_szDir);
        // The directory must be 0700: AnUnsafeScriptDirectoryIsNotUsed shows that a mode of 0770
        // makes the agent refuse it.
        chmod(m_dir.Path().c_str(), 0700);
        snprintf(m_szDir, sizeof m_szDir, "%s", m_dir.Path().c_str());
        m_pfnSavedClock = g_pfnAgentClock;
        g_pfnAgentClock = FakeClock;
        m_h.LogIn();
    }
    // The steps of SetUp are undone in reverse order.
    void TearDown() override
    {
        // Empties the trusted signing certificates that TrustAuthServer may have installed, so the
        // next test starts with no trusted keys.
        SigningCertificateList({}, 0);
        g_pfnAgentClock = m_pfnSavedClock;
        snprintf(m_szDir, sizeof m_szDir, "%s", m_szSavedDir);
    }

    // The console's identity texts (op 31), which the signed header names.
    void Identify(const char *szComputer, const char *szUser)
    {
        // Sent at level 0, and no reply is expected; the computer and user texts are what the
        // signed header must name.
        CSvrTrans request;
        NewRequest(request, MSG_HOST_INFO, 0);
        request.AddComputer(szComputer);
        request.AddUsername(szUser);
        EXPECT_TRUE(m_h.Exchange(request).empty());
    }

    // Op 16; the reply's status, or -1 when no reply came.
    int Store(const char *szName, const std::vector<std::string> &lines, unsigned nReplySender = 1,
              const std::string &strSignature = "", unsigned nTime = 0, std::string *pError = nullptr)
    {
        // The fields other than the name, lines, signature, time and reply sender are fixed, so
        // each case differs only in what it passes.
        CSvrTrans request;
        NewRequest(request, MSG_SEND_SCRIPT);
        request.AddScriptFileInput(szName);
        request.AddScriptFileOutput("out.txt");
        CTransStringArray script;
        SetLines(script, lines);
        request.AddScriptInput(script);
        // An empty strSignature leaves the field out, which is how the cases send an unsigned
        // script.
        if (!strSignature.empty())
            request.AddSignature(strSignature.c_str());
        // The time is always sent, 0 by default; the signature cases pass the same time that they
        // signed.
        request.AddTime(nTime);
        request.AddAction("Run");
        request.AddSource("cleanup.sh");
        request.AddWindow(7);
        // With nReplySender 0 the REPLY_SENDER field is left out entirely, and
        // SignaturePolicyWithoutTLS shows that no reply comes then.
        if (nReplySender)
            request.AddReplySender(nReplySender);
        const Replies replies = m_h.Exchange(request);
        if (replies.empty())
            return -1;
        EXPECT_EQ(replies.size(), 1u);
        const CSvrTrans &reply = *replies[0];
        EXPECT_EQ(reply.OpCode(), unsigned(MSG_SEND_SCRIPT));
        EXPECT_EQ(reply.UIntWindow(), 0u);  // op 16 echoes nothing
        if (pError)
            *pError = reply.StringError();
        return int(reply.UIntStatus());
    }

    // Op 15; the reply.
    std::unique_ptr<CSvrTrans> Run(const char *szScript, const char *szOutput = "out.txt")
    {
        // Window 7 and message 8 are sent so that the checks below can see them echoed in the
        // reply.
        CSvrTrans request;
        NewRequest(request, MSG_RUN_SCRIPT);
        request.AddScriptFileInput(szScript);
        request.AddScriptFileOutput(szOutput);
        request.AddWindow(7);
        request.AddMessage(8);
        Replies replies = m_h.Exchange(request);
        EXPECT_EQ(replies.size(), 1u);
        // A reply count other than one yields an empty transaction, so the callers' checks fail on
        // its content instead of touching a reply that is not there.
        if (replies.size() != 1)
            return std::make_unique<CSvrTrans>();
        EXPECT_EQ(replies[0]->OpCode(), unsigned(MSG_RUN_SCRIPT));
        EXPECT_EQ(replies[0]->UIntWindow(), 7u);
        EXPECT_EQ(replies[0]->UIntMessage(), 8u);
        // These tests never expect script errors; a failure to run shows up in the output lines or
        // in StringError.
        EXPECT_EQ(replies[0]->StringArrayScriptErrors().GetSize(), 0);
        return std::move(replies[0]);
    }

    // The signature the test CA's first (or second) Authorization Server key gives.
    static std::string Sign(const ScriptHeader &h, const std::vector<std::string> &lines, bool bSecondKey = false)
    {
        // Only authServer's certificate is ever trusted (see TrustAuthServer), so a signature made
        // with authServer2's key is one the agent must refuse.
        return SignScript((bSecondKey ? s_pCA->authServer2 : s_pCA->authServer).key, h, lines);
    }

    // Trusts exactly one certificate, the first Authorization Server's; a failed load triggers
    // ASSERT_EQ, which returns only from this helper, and then no list is installed.
    static void TrustAuthServer()
    {
        std::vector<CSignatureCertificate> trusted(1);
        CTransString strError;
        ASSERT_EQ(trusted[0].LoadCertificate(s_pCA->authServer.cert.c_str(), strError), 1u);
        SigningCertificateList(std::move(trusted), 1);
    }

    // Looks the name up inside the script directory with access(F_OK) only; the file's mode and
    // contents are not checked.
    bool Exists(const char *szName) const { return access((m_dir / szName).c_str(), F_OK) == 0; }

    static std::unique_ptr<CTestCA> s_pCA;
    TempDir m_dir;
    // Same size as m_szDir, so the snprintf copies between them cannot be cut short.
    char m_szSavedDir[SETTING_TEXT_SIZE] = {};
    time_t (*m_pfnSavedClock)() = nullptr;
    CSessionHarness m_h;
};

// The definition of the suite-wide CA pointer, which SetUpTestSuite fills and TearDownTestSuite
// clears.
std::unique_ptr<CTestCA> ScriptsTest::s_pCA;

TEST_F(ScriptsTest, AStoredScriptRunsWithBothOutputStreamsAndIsRemovedAtReset)
{
    // Status 1 means the script was stored; the refused cases in the other tests get 0.
    EXPECT_EQ(Store("job.sh", {"#!/bin/sh", "echo out", "echo err >&2", "exit 3"}), 1);
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "job.sh").c_str(), &st), 0);
    // A stored script is given mode 0700, whatever the process umask would give.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto reply = Run("job.sh");
    // Lines written to standard error come back in the same output as standard output, here in the
    // order the script wrote them.
    EXPECT_EQ(Lines(reply->StringArrayScriptOutput()), (std::vector<std::string>{"out", "err"}));
    // The script exits with 3, yet the reply's status is 0 and its error text is empty.
    EXPECT_EQ(reply->UIntStatus(), 0u);
    EXPECT_STREQ(reply->StringError(), "");
    // The output file named in the request is not left behind in the script directory after the
    // run.
    EXPECT_FALSE(Exists("out.txt"));
    // The script stays to be run again; a name stored twice is recorded once.
    EXPECT_EQ(Lines(Run("job.sh")->StringArrayScriptOutput()).size(), 2u);
    EXPECT_EQ(Store("job.sh", {"echo again"}), 1);
    // Storing the same name again overwrites the file without adding a second entry to the
    // session's record.
    EXPECT_EQ(CSessionTestPeer::ScriptFiles(m_h.Session()), 1);
    // Without "#!" the script is what /bin/sh runs; the mode of an emptied file is set again.
    chmod((m_dir / "job.sh").c_str(), 0644);
    EXPECT_EQ(Store("job.sh", {"echo again"}), 1);
    ASSERT_EQ(stat((m_dir / "job.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Lines(Run("job.sh")->StringArrayScriptOutput()), std::vector<std::string>{"again"});

    // Reset deletes the scripts the session recorded.
    m_h.Session().Reset();
    EXPECT_FALSE(Exists("job.sh"));
}

TEST_F(ScriptsTest, AScriptThatCannotStartSaysWhyInItsOutput)
{
    EXPECT_EQ(Store("noexec.sh", {"#!/bin/sh", "echo no"}), 1);
    // Removing the execute bits makes starting the script fail with "Permission denied".
    chmod((m_dir / "noexec.sh").c_str(), 0600);
    // A "#!" line naming an interpreter that does not exist fails with the same text as a script
    // that was never stored.
    EXPECT_EQ(Store("nointerp.sh", {"#!/nonexistent/interpreter", "echo no"}), 1);
    struct Case {
        const char *szWhat;
        const char *szName;
        const char *szWhy;
    } const cases[] = {
        {"interpreter missing", "nointerp.sh", "No such file or directory"},
        {"not executable", "noexec.sh", "Permission denied"},
        {"never stored", "missing.sh", "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        const auto reply = Run(c.szName);
        // The output is then a single line: the script's full path, ": cannot run: " and the
        // system's error text.
        EXPECT_EQ(Lines(reply->StringArrayScriptOutput()),
                  std::vector<std::string>{(m_dir / c.szName) + ": cannot run: " + c.szWhy});
        EXPECT_FALSE(Exists("out.txt"));
    }
}

TEST_F(ScriptsTest, ScriptsOfAnotherFileAreNeverOpenedRunOrRemoved)
{
    // A directory outside the script directory, holding the files that must never be run or
    // changed.
    TempDir outside;
    const std::string strMarker = outside / "ran";
    const std::string strVictim = outside / "victim";
    {
        std::ofstream(strVictim) << "keep\n";
        // The marker file is made only if evil.sh runs, so its absence below proves that it never
        // ran.
        std::ofstream(outside / "evil.sh") << "#!/bin/sh\ntouch " << strMarker << "\n";
        chmod((outside / "evil.sh").c_str(), 0700);
    }
    // Names evil.sh relative to the script directory; it reaches that file when both temporary
    // directories share a parent.
    const std::string strClimb = "../" + outside.Path().filename().string() + "/evil.sh";
    struct Case {
        const char *szWhat;
        std::string strName;
    } const refused[] = {
        {"empty", ""}, {"dot", "."}, {"dot dot", ".."}, {"a slash", "a/b"}, {"climbing out", strClimb},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.szWhat);
        // Each of these names is refused with status 0 and is not recorded.
        EXPECT_EQ(Store(c.strName.c_str(), {"echo no"}), 0);
        // Running a refused name produces no output at all, not even a "cannot run" line.
        EXPECT_TRUE(Lines(Run(c.strName.c_str())->StringArrayScriptOutput()).empty());
    }
    EXPECT_EQ(Store("ok.sh", {"#!/bin/sh", "echo ok"}), 1);
    // An output name that climbs out of the directory is refused, so nothing runs.
    EXPECT_TRUE(Lines(Run("ok.sh", "../victim")->StringArrayScriptOutput()).empty());
    // The output may not be the script itself.
    EXPECT_TRUE(Lines(Run("ok.sh", "ok.sh")->StringArrayScriptOutput()).empty());
    // Storing only names the output for the trace: a script may have its output's name. Running it
    // into itself is what is refused.
    EXPECT_EQ(Store("out.txt", {"#!/bin/sh", "echo stored"}), 1);
    EXPECT_TRUE(Lines(Run("out.txt", "out.txt")->StringArrayScriptOutput()).empty());
    EXPECT_EQ(Lines(Run("out.txt", "other.txt")->StringArrayScriptOutput()), std::vector<std::string>{"stored"});
    // The marker is missing, so evil.sh never ran by any of the names above.
    EXPECT_EQ(access(strMarker.c_str(), F_OK), -1);
    EXPECT_EQ(ReadWholeFile(strVictim), "keep\n");
    // The refused attempts left the stored file alone; each stored line ends with a newline.
    EXPECT_EQ(ReadWholeFile(m_dir / "ok.sh"), "#!/bin/sh\necho ok\n");

    // Links in the script directory are not followed: not for the script, not for the output.
    symlink(strVictim.c_str(), (m_dir / "link.sh").c_str());
    // Storing through a link is refused with 0 and does not write through it to the victim.
    EXPECT_EQ(Store("link.sh", {"echo overwritten"}), 0);
    symlink(strVictim.c_str(), (m_dir / "link.txt").c_str());
    // With a link as the output name the script still runs and returns "ok", and the victim is
    // left as it was.
    EXPECT_EQ(Lines(Run("ok.sh", "link.txt")->StringArrayScriptOutput()), std::vector<std::string>{"ok"});
    EXPECT_EQ(ReadWholeFile(strVictim), "keep\n");
    // Only ok.sh and out.txt are recorded; the refused names and the link were never added.
    EXPECT_EQ(CSessionTestPeer::ScriptFiles(m_h.Session()), 2);
}

TEST_F(ScriptsTest, AnUnsafeScriptDirectoryIsNotUsed)
{
    EXPECT_EQ(Store("ok.sh", {"#!/bin/sh", "echo ok"}), 1);
    // Giving the group access makes the directory unusable: nothing new is stored, and even the
    // script stored before no longer runs.
    chmod(m_dir.Path().c_str(), 0770);
    EXPECT_EQ(Store("new.sh", {"echo no"}), 0);
    EXPECT_TRUE(Lines(Run("ok.sh")->StringArrayScriptOutput()).empty());
    EXPECT_FALSE(Exists("new.sh"));

    // A link in the directory's place.
    chmod(m_dir.Path().c_str(), 0700);
    TempDir other;
    const std::string strLink = other / "scripts";
    // The setting now names a link to the real directory; the agent refuses it although the target
    // itself is fine.
    symlink(m_dir.Path().c_str(), strLink.c_str());
    snprintf(m_szDir, sizeof m_szDir, "%s", strLink.c_str());
    EXPECT_EQ(Store("new.sh", {"echo no"}), 0);
    EXPECT_FALSE(Exists("new.sh"));

    // Changing the directory's owner needs root, so the last part is skipped for other users.
    if (geteuid() != 0)
        GTEST_SKIP() << "a directory of another user needs root to make";
    snprintf(m_szDir, sizeof m_szDir, "%s", m_dir.Path().c_str());
    // The directory's mode is back to 0700, but its owner is now another user, which alone makes
    // the agent refuse it.
    ASSERT_EQ(chown(m_dir.Path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(Store("new.sh", {"echo no"}), 0);
    EXPECT_FALSE(Exists("new.sh"));
    // Hands the directory back to root, the user this part runs as, so that TempDir can still
    // remove it.
    chown(m_dir.Path().c_str(), 0, 0);
}

TEST_F(ScriptsTest, OutputTooLargeForAReplyIsAnsweredWithStatusZero)
{
    // The script writes 105000000 bytes of 'x' with no newline, more than a reply can carry.
    EXPECT_EQ(Store("big.sh", {"#!/bin/sh", "head -c 105000000 /dev/zero | tr '\\0' x"}), 1);
    const auto reply = Run("big.sh");
    EXPECT_TRUE(Lines(reply->StringArrayScriptOutput()).empty());
    EXPECT_EQ(reply->UIntStatus(), 0u);
    // The output is dropped, the status is 0, and the error text names the script.
    EXPECT_STREQ(reply->StringError(), "Output of big.sh is too large to send.");
    EXPECT_FALSE(Exists("out.txt"));
    // The session goes on serving.
    EXPECT_EQ(Store("small.sh", {"#!/bin/sh", "echo fine"}), 1);
    EXPECT_EQ(Lines(Run("small.sh")->StringArrayScriptOutput()), std::vector<std::string>{"fine"});
}

TEST_F(ScriptsTest, SignaturePolicyWithoutTLS)
{
    ASSERT_NE(s_pCA, nullptr);
    Identify("CONSOLE1 (127.0.1.1)", "operator");
    const std::vector<std::string> script = {"#!/bin/sh", "echo signed"};
    ScriptHeader s;
    // The header is signed at exactly the agent's time, so its offset is 0.
    s.nTime = unsigned(g_tNow);
    const std::string strGood = Sign(s, script);

    // No trusted keys: an unsigned script, and a signed one, are stored (each with its log block);
    // the time window holds on every connection.
    EXPECT_EQ(Store("a.sh", script), 1);
    EXPECT_EQ(Store("a.sh", script, 1, strGood, s.nTime), 1);
    std::string strError;
    // A time 601 seconds off is refused even while no key is trusted, and the error text is that
    // of a failed verification.
    EXPECT_EQ(Store("a.sh", script, 1, strGood, s.nTime - 601, &strError), 0);
    EXPECT_EQ(strError, "Signature verification failed.");

    // From here a signed script must verify against authServer's certificate, while an unsigned
    // one is still stored.
    TrustAuthServer();
    struct Case {
        const char *szWhat;
        std::string strSignature;
        long long nTimeOffset;
        int nStatus;
    } const cases[] = {
        {"signed by the trusted key", strGood, 0, 1},
        {"unsigned", "", 0, 1},
        {"signed by another key", Sign(s, script, true), 0, 0},
        {"signed for other lines", Sign(s, {"#!/bin/sh", "rm -rf /"}), 0, 0},
        {"upper-case signature", [&] {
             std::string str = strGood;
             for (char &c : str)
                 c = char(toupper(static_cast<unsigned char>(c)));
             return str;
         }(), 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Every case uses the signed time itself, so only the signature decides the status.
        EXPECT_EQ(Store("a.sh", script, 1, c.strSignature, unsigned(s.nTime + c.nTimeOffset)), c.nStatus);
    }

    // The window: 600 seconds either way passes, 601 does not. The header's date is the console's.
    for (const auto &[nOffset, nStatus] : {std::pair{600, 1}, {-600, 1}, {601, 0}, {-601, 0}}) {
        SCOPED_TRACE("clock offset " + std::to_string(nOffset));
        ScriptHeader at = s;
        // The header's time and the sent time move together; for example, offset 601 gives
        // 1500000000 - 601 = 1499999399, which lies outside the window, so the store is refused.
        at.nTime = unsigned(g_tNow - nOffset);
        EXPECT_EQ(Store("a.sh", script, 1, Sign(at, script), at.nTime), nStatus);
    }

    // With REPLY_SENDER 0 nothing answers, stored or refused.
    EXPECT_EQ(Store("b.sh", script, 0, strGood, s.nTime), -1);
    EXPECT_EQ(Store("c.sh", script, 0, Sign(s, script, true), s.nTime), -1);
    EXPECT_TRUE(Exists("b.sh"));
    EXPECT_FALSE(Exists("c.sh"));
}

TEST_F(ScriptsTest, TheSignedHeaderNamesTheConsoleAndUserAsTheySentThem)
{
    ASSERT_NE(s_pCA, nullptr);
    TrustAuthServer();
    const std::vector<std::string> script = {"echo x"};
    // The texts are cut to 511 characters before the console name is taken from the computer text.
    const std::string strLongComputer = std::string(509, 'c') + "^\x02 (127.0.0.9)";
    // 512 characters; cut to 511 they are 510 'u' and one '^'.
    const std::string strLongUser = std::string(510, 'u') + "^^";
    // The console name ends one character before the first '(' when the '(' comes later in the
    // text: "HOST1 (...)" gives "HOST1", "HOST1(x)" gives "HOST", "H(x)" gives "", and a text
    // beginning with '(' is kept whole.
    struct Case {
        const char *szWhat;
        std::string strComputer, strUser;      // as the console sends them (op 31)
        std::string strConsole, strSignedUser;  // what the Authorization Server signed
        int nStatus;
    } const cases[] = {
        {"name and part in parentheses", "HOST1 (127.0.0.9)", "admin", "HOST1", "admin", 1},
        {"begins with '('", "(127.0.0.9)", "admin", "(127.0.0.9)", "admin", 1},
        {"no '('", "HOST1", "admin", "HOST1", "admin", 1},
        {"'(' after the first character", "H(x)", "admin", "", "admin", 1},
        {"'(' without a blank", "HOST1(x)", "admin", "HOST", "admin", 1},
        {"'^' and control characters as sent", "HO^ST\x01 (127.0.0.9)", "ad^min\x7f", "HO^ST\x01", "ad^min\x7f", 1},
        {"signed over the blanked texts", "HO^ST\x01 (127.0.0.9)", "ad^min\x7f", "HO ST ", "ad min ", 0},
        {"cut to 511 characters", strLongComputer, strLongUser, strLongComputer.substr(0, 511),
         strLongUser.substr(0, 511), 1},
    };
    // The blanked-texts case is refused because the agent checks the header against the texts as
    // they were sent, not against their cleaned copies.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        Identify(c.strComputer.c_str(), c.strUser.c_str());
        ScriptHeader s;
        s.strUser = c.strSignedUser;
        s.strConsole = c.strConsole;
        s.nTime = unsigned(g_tNow);
        EXPECT_EQ(Store("a.sh", script, 1, Sign(s, script), s.nTime), c.nStatus);
    }
    // What the log and the session list show stays cleaned.
    EXPECT_STREQ(m_h.Session().Computer(), strLongComputer.substr(0, 509).append("  ").c_str());
    // The kept '^' became one blank after the 510 'u'.
    EXPECT_STREQ(m_h.Session().Username(), std::string(510, 'u').append(" ").c_str());
}
} // namespace
