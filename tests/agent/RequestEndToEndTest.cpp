// Scripts, the file search, machine data and the session list on the real agent program, spoken to
// by test consoles: scripts stored and run, the signature policy over TLS, a search resumed across
// replies (also round a directory loop of a bind mount), op 11 and op 28 (on an agent that may not set
// the clock), the session lines of op 29 and the drops of op 34.
#include "ScriptSigner.h"
#include "TestAgent.h"
#include "TLSConsoleTest.h"
#include "TestConsole.h"

#include "agent/FindFileDefs.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr const char *kKey = "request families key";

std::vector<std::string> Lines(const CTransStringArray &list)
{
    std::vector<std::string> lines;
    for (int i = 0; i < list.GetSize(); ++i)
        lines.emplace_back(list.GetAt(i).Data() ? list.GetAt(i).Data() : "");
    return lines;
}

// The agent's script directory below its TMP_DIR.
std::string ScriptDirectory(const std::string &strTmp)
{
    utsname name{};
    uname(&name);
    std::string strDir = strTmp + "/TalVik_Script_";
    for (const char *p = name.nodename; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p)))
            strDir += *p;
    return strDir;
}

// One request and its reply; op 0 when none came.
std::unique_ptr<CSvrTrans> Call(CTestConsole &console, CSvrTrans &request)
{
    auto reply = std::make_unique<CSvrTrans>();
    if (!console.Call(request, *reply))
        reply->Initialise(0);
    return reply;
}

// Op 16; the status, or -1 when no reply came.
int StoreScript(CTestConsole &console, unsigned nLevel, const std::string &strName,
                const std::vector<std::string> &lines, const char *szSignature = nullptr, unsigned nTime = 0,
                std::string *pError = nullptr)
{
    CSvrTrans request;
    NewRequest(request, MSG_SEND_SCRIPT, nLevel);
    request.AddScriptFileInput(strName.c_str());
    CTransStringArray script;
    for (size_t i = 0; i < lines.size(); ++i)
        script.SetAt(int(i), lines[i].c_str());
    request.AddScriptInput(script);
    if (szSignature)
        request.AddSignature(szSignature);
    request.AddTime(nTime);
    request.AddAction("Run");
    request.AddSource("cleanup.sh");
    request.AddReplySender(1);
    const auto reply = Call(console, request);
    if (reply->OpCode() != MSG_SEND_SCRIPT)
        return -1;
    if (pError)
        *pError = reply->StringError();
    return int(reply->UIntStatus());
}

std::vector<std::string> RunScript(CTestConsole &console, unsigned nLevel, const std::string &strName,
                                   const std::string &strOutput = "out.txt")
{
    CSvrTrans request;
    NewRequest(request, MSG_RUN_SCRIPT, nLevel);
    request.AddScriptFileInput(strName.c_str());
    request.AddScriptFileOutput(strOutput.c_str());
    const auto reply = Call(console, request);
    EXPECT_EQ(reply->OpCode(), unsigned(MSG_RUN_SCRIPT));
    return Lines(reply->StringArrayScriptOutput());
}

// The console's identity texts (op 31) and the title of the request.
void Identify(CTestConsole &console, const char *szComputer, const char *szUser)
{
    CSvrTrans request;
    NewRequest(request, MSG_HOST_INFO, 0);
    request.AddComputer(szComputer);
    request.AddUsername(szUser);
    request.AddAddress("127.0.2.10");
    ASSERT_TRUE(console.Send(request));
    EXPECT_TRUE(console.Silent(100));
}

// One batch of a search: the matches as "directory|name|flags", MoreData and the resume directory.
struct Batch {
    std::vector<std::string> found;
    unsigned nMoreData = 0;
    std::string strResume;
};

Batch FindBatch(CTestConsole &console, const std::string &strStart, const std::vector<std::string> &info,
                unsigned nFiles, unsigned nMs)
{
    CSvrTrans request;
    NewRequest(request, MSG_SVR_FIND_FILE, 3);
    CTransStringArray astrInfo;
    for (size_t i = 0; i < info.size(); ++i)
        astrInfo.SetAt(int(i), info[i].c_str());
    request.AddSearchInfo(astrInfo);
    request.AddAddress(strStart.c_str());
    request.AddCount1(nMs);
    request.AddCount3(nFiles);
    const auto reply = Call(console, request);
    Batch batch;
    EXPECT_EQ(reply->OpCode(), unsigned(MSG_SVR_FIND_FILE));
    EXPECT_STREQ(reply->StringError(), "Ok");
    const std::vector<std::string> names = Lines(reply->StringArrayNames());
    for (size_t i = 0; i + 9 < names.size(); i += 10)
        batch.found.push_back(names[i + 1] + "|" + names[i] + "|" + names[i + 9]);
    batch.nMoreData = reply->UIntMoreData();
    batch.strResume = reply->StringAddress();
    return batch;
}

// Every batch of a search until MoreData 1.
std::vector<std::string> FindAll(CTestConsole &console, const std::string &strStart, std::vector<std::string> info,
                                 unsigned nFiles = 100000, unsigned nMs = 60000, int *pBatches = nullptr)
{
    info.resize(SEA_INFO_MAX);
    const unsigned nFlags = unsigned(atoi(info[SEA_INFO_NAME_FLAGS].c_str()));
    std::vector<std::string> found;
    int nBatches = 0;
    for (bool bFirst = true; nBatches < 1000; bFirst = false) {
        info[SEA_INFO_NAME_FLAGS] = std::to_string(bFirst ? nFlags | SEA_NAME_START : nFlags);
        const Batch batch = FindBatch(console, strStart, info, nFiles, nMs);
        ++nBatches;
        found.insert(found.end(), batch.found.begin(), batch.found.end());
        if (batch.nMoreData != 2)
            break;
        EXPECT_FALSE(batch.strResume.empty());
    }
    if (pBatches)
        *pBatches = nBatches;
    return found;
}

void MakeFile(const std::string &strPath, size_t nBytes, mode_t mode = 0644)
{
    std::ofstream(strPath) << std::string(nBytes, 'x');
    chmod(strPath.c_str(), mode);
}

// An agent with a key in slot 0, its scripts below its own directory, traces at level 2.
class RequestsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_agent.Configure({"DEBUG 2", "TMP_DIR " + m_agent.Dir()});
        ASSERT_TRUE(m_agent.InstallKey(0, kKey));
        ASSERT_TRUE(m_agent.Start());
    }

    std::unique_ptr<CTestConsole> LoggedIn()
    {
        auto console = std::make_unique<CTestConsole>();
        EXPECT_TRUE(console->Connect(m_agent.Port()));
        EXPECT_TRUE(console->LogIn(kKey).bLoggedIn);
        return console;
    }

    CTestAgent m_agent;
};

TEST_F(RequestsTest, AScriptIsStoredRunWithBothStreamsAndNamesThatLeaveItsDirectoryAreRefused)
{
    auto console = LoggedIn();
    EXPECT_EQ(StoreScript(*console, 3, "job.sh", {"#!/bin/sh", "echo out", "echo err >&2"}), 1);
    EXPECT_TRUE(m_agent.WaitForOutput("Unsigned Script Accepted"));
    EXPECT_EQ(RunScript(*console, 3, "job.sh"), (std::vector<std::string>{"out", "err"}));
    const std::string strDir = ScriptDirectory(m_agent.Dir());
    EXPECT_EQ(access((strDir + "/job.sh").c_str(), X_OK), 0);
    EXPECT_NE(access((strDir + "/out.txt").c_str(), F_OK), 0);
    // A script that cannot start says why in its output.
    EXPECT_EQ(StoreScript(*console, 3, "nointerp.sh", {"#!/nonexistent/interpreter"}), 1);
    EXPECT_EQ(RunScript(*console, 3, "nointerp.sh"),
              std::vector<std::string>{strDir + "/nointerp.sh: cannot run: No such file or directory"});

    const std::string strOutside = m_agent.Path("outside.sh");
    MakeFile(strOutside, 0, 0700);
    for (const std::string &strName :
         {std::string(), std::string("."), std::string(".."), std::string("../outside.sh"), std::string("a/b")}) {
        SCOPED_TRACE("name \"" + strName + "\"");
        EXPECT_EQ(StoreScript(*console, 3, strName, {"echo no"}), 0);
        EXPECT_TRUE(RunScript(*console, 3, strName).empty());
    }
    EXPECT_TRUE(RunScript(*console, 3, "job.sh", "job.sh").empty());
    EXPECT_EQ(std::filesystem::file_size(strOutside), 0u);

    // The session's scripts go with it.
    console->Close();
    for (int i = 0; i < 50 && access((strDir + "/job.sh").c_str(), F_OK) == 0; ++i)
        usleep(20000);
    EXPECT_NE(access((strDir + "/job.sh").c_str(), F_OK), 0);
}

// start/  a/ (a1, a2, b/ (b1, b2)), c1, link-a -> a, big (2000 bytes, 0600), old (from 2001)
TEST_F(RequestsTest, ASearchResumesAcrossRepliesByFileAndByTimeBudget)
{
    const std::string strStart = m_agent.Path("tree");
    for (const char *szDir : {"tree", "tree/a", "tree/a/b"})
        mkdir(m_agent.Path(szDir).c_str(), 0755);
    for (const char *szFile : {"tree/a/a1", "tree/a/a2", "tree/a/b/b1", "tree/a/b/b2", "tree/c1"})
        MakeFile(m_agent.Path(szFile), 10);
    MakeFile(m_agent.Path("tree/big"), 2000, 0600);
    MakeFile(m_agent.Path("tree/old"), 1);
    const timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    utimensat(AT_FDCWD, m_agent.Path("tree/old").c_str(), times, 0);
    symlink("a", m_agent.Path("tree/link-a").c_str());
    auto console = LoggedIn();

    std::vector<std::string> whole = FindAll(*console, strStart, {});
    ASSERT_EQ(whole.size(), 10u);
    EXPECT_NE(std::find(whole.begin(), whole.end(), strStart + "|link-a|link "), whole.end());
    EXPECT_EQ(std::count_if(whole.begin(), whole.end(), [](const std::string &s) { return s.find("|b1|") != s.npos; }),
              1);  // the link is not entered
    EXPECT_NE(std::find(whole.begin(), whole.end(), strStart + "/a/b/|b2|"), whole.end());

    int nBatches = 0;
    EXPECT_EQ(FindAll(*console, strStart, {}, 3, 60000, &nBatches), whole);
    EXPECT_GE(nBatches, 3);
    EXPECT_EQ(FindAll(*console, strStart, {}, 100000, 0, &nBatches), whole);
    EXPECT_GT(nBatches, 1);

    struct Case {
        const char *szWhat;
        std::vector<std::string> info;
        std::vector<std::string> names;
    } const cases[] = {
        {"name", {"B"}, {"b", "b1", "b2", "big"}},
        {"size", {"", "0", std::to_string(SEA_OPT_SIZE | SEA_OPT_ATTRIBUTES), "1", std::to_string(SEA_MATCH_GT), "regular"},
         {"big"}},
        {"date", {"", "0", std::to_string(SEA_OPT_DATE), "", "", "", "", "",
                  std::to_string(SEA_OPT_DATE_NOT_MODIFIED | SEA_OPT_DATE_DAYS), "1000000000"},
         {"old"}},
        {"owner", {"1", "0", std::to_string(SEA_OPT_OWNER), "", "", "", "root,"}, {"a1", "b1", "c1"}},
        {"protection", {"", "0", std::to_string(SEA_OPT_PROTECTION), "", "", "", "", "-rw-------"}, {"big"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        if (std::string(c.szWhat) == "owner" && geteuid() != 0)
            continue;  // the files are root's only when the test runs as root
        std::vector<std::string> names;
        for (const std::string &strFound : FindAll(*console, strStart, c.info))
            names.push_back(strFound.substr(strFound.find('|') + 1, strFound.rfind('|') - strFound.find('|') - 1));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
}

// Only the agent's own clock reading shows here: the setter is the real one, so the agent runs
// without the right to set the clock.
TEST(RequestsClock, MachineDataAndASettingTheAgentMayNotMake)
{
    // The agent inherits a bounding set without the clock capability, whatever user runs the test.
    prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    if (prctl(PR_CAPBSET_READ, CAP_SYS_TIME, 0, 0, 0) != 0)
        GTEST_SKIP() << "cannot start an agent without the right to set the clock";

    CTestAgent agent;
    agent.Configure({"DEBUG 2"});
    ASSERT_TRUE(agent.InstallKey(0, kKey));
    ASSERT_TRUE(agent.Start());
    CTestConsole console;
    ASSERT_TRUE(console.Connect(agent.Port()));
    ASSERT_TRUE(console.LogIn(kKey).bLoggedIn);

    for (unsigned nOp : {unsigned(MSG_MACHINE_DATA), unsigned(MSG_MACHINE_DATA_SET_TIME)}) {
        SCOPED_TRACE("op " + std::to_string(nOp));
        CSvrTrans request;
        NewRequest(request, nOp, 3);
        request.AddTime(4242);
        request.AddMillitm(7);
        request.AddWindow(5);
        request.AddCount1(86400);  // op 28: back to 1970, were it allowed
        const time_t before = time(nullptr);
        const auto reply = Call(console, request);
        ASSERT_EQ(reply->OpCode(), nOp);
        EXPECT_EQ(reply->UIntWindow(), 5u);
        EXPECT_EQ(reply->UIntTime(), 4242u);
        EXPECT_EQ(reply->UIntMillitm(), 7u);
        EXPECT_EQ(reply->UIntCount1(), 2u);  // the trace level
        EXPECT_EQ(reply->UIntCount2(), 1u);  // this console
        EXPECT_EQ(reply->UIntCount3(), 64u);
        EXPECT_EQ(reply->StringArraySystemInfo().GetSize(), 3);
        const CTransUINTArray &anTime = reply->UIntArrayTypes();
        ASSERT_EQ(anTime.GetSize(), int(TRANS_DATE_MAX));
        struct tm local {};
        localtime_r(&before, &local);
        EXPECT_EQ(anTime.GetAt(TRANS_DATE_YEAR), unsigned(local.tm_year + 1900));
    }
    EXPECT_TRUE(agent.WaitForOutput("  Status...: 4294967295"));
    EXPECT_TRUE(agent.WaitForOutput("  Error....: Operation not permitted"));
    EXPECT_GT(time(nullptr), 1000000000);
}

TEST_F(RequestsTest, TheSessionListHasALineForEveryConsole)
{
    auto first = LoggedIn();
    auto second = LoggedIn();
    Identify(*second, "DESK2 (127.0.2.20)", "second^user");

    CSvrTrans request;
    NewRequest(request, MSG_CONNEX_DATA, 3);
    request.AddTitle("Sessions^window");
    request.AddTime(99);
    const auto reply = Call(*first, request);
    ASSERT_EQ(reply->OpCode(), unsigned(MSG_CONNEX_DATA));
    EXPECT_EQ(reply->UIntTime(), 99u);
    const std::vector<std::string> lines = Lines(reply->StringArrayComments());
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &strLine : lines) {
        SCOPED_TRACE(strLine);
        EXPECT_EQ(std::count(strLine.begin(), strLine.end(), '^'), 7);
    }
    // Channels in order: the first console asked, with the window title of this request.
    EXPECT_EQ(lines[0].substr(lines[0].rfind('^') + 1), "Sessions window");
    EXPECT_EQ(lines[1].substr(0, lines[1].find('^', lines[1].find('^') + 1)), "127.0.2.10^DESK2 (127.0.2.20)");
    EXPECT_NE(lines[1].find("^second user^"), std::string::npos);
}

TEST_F(RequestsTest, DroppingIdleSessionsByTheHour)
{
    auto first = LoggedIn();
    auto second = LoggedIn();

    // A limit of 0xFFFFFFFF hours is no limit: nobody is that old (no 32-bit wrap to a few seconds).
    CSvrTrans request;
    NewRequest(request, MSG_DROP_CONNEX, 3);
    request.AddTime(0xFFFFFFFFu);
    ASSERT_TRUE(first->Send(request));
    EXPECT_TRUE(first->Silent(200));
    NewRequest(request, MSG_CONNEX_DATA, 3);
    EXPECT_EQ(Lines(Call(*second, request)->StringArrayComments()).size(), 2u);

    // 0 hours drops every session, the requester's own included, without a reply.
    NewRequest(request, MSG_DROP_CONNEX, 3);
    request.AddTime(0);
    ASSERT_TRUE(first->Send(request));
    EXPECT_TRUE(first->ClosedByAgent());
    EXPECT_TRUE(second->ClosedByAgent());

    // The agent goes on serving.
    auto third = LoggedIn();
    NewRequest(request, MSG_CONNEX_DATA, 3);
    EXPECT_EQ(Lines(Call(*third, request)->StringArrayComments()).size(), 1u);
}

// A directory bound onto its own subdirectory, in a mount namespace of this test that the agent
// inherits: the search lists the loop once and does not go round it.
TEST(RequestsLoop, ASearchRoundABindMountLoopEnds)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    CTestAgent agent;
    const std::string strTop = agent.Path("top");
    mkdir(strTop.c_str(), 0755);
    mkdir((strTop + "/inner").c_str(), 0755);
    mkdir((strTop + "/inner/loop").c_str(), 0755);
    MakeFile(strTop + "/file", 1);
    ASSERT_EQ(mount(strTop.c_str(), (strTop + "/inner/loop").c_str(), nullptr, MS_BIND, nullptr), 0);
    agent.Configure();
    ASSERT_TRUE(agent.InstallKey(0, kKey));
    ASSERT_TRUE(agent.Start());
    CTestConsole console;
    ASSERT_TRUE(console.Connect(agent.Port()));
    ASSERT_TRUE(console.LogIn(kKey).bLoggedIn);

    std::vector<std::string> found = FindAll(console, strTop + "/", {}, 2);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{strTop + "/inner/|loop|dir ", strTop + "/|file|", strTop + "/|inner|dir "}));
    agent.Stop();
    umount2((strTop + "/inner/loop").c_str(), MNT_DETACH);
}

// An agent with TLS and the test CA's first Authorization Server as the one it trusts; this test
// process is the console, with a whitelisted client certificate.
class ScriptSignatureTest : public CTLSConsoleTest
{
protected:

    // bTrust false: the configured Authorization Server certificate file is missing, so TLS runs
    // and no server is trusted.
    void StartAgent(bool bTrust)
    {
        m_agent.Configure({"SSL 1", "SSL_CERT " + s_ca->agent.cert, "SSL_KEY " + s_ca->agent.key,
                           "SSL_CA " + s_ca->caCert, "TMP_DIR " + m_agent.Dir(),
                           "AUTH_CERT " + (bTrust ? s_ca->authServer.cert : m_agent.Path("missing.crt"))});
        ASSERT_TRUE(m_agent.InstallKey(0, kKey));
        ASSERT_TRUE(m_agent.Start());
        ASSERT_TRUE(m_console.Connect(m_agent.Port()));
        unsigned nStatus = 0;
        std::string error;
        ASSERT_TRUE(m_console.StartTLS(nStatus, error)) << error;
        ASSERT_EQ(nStatus, 1u);
        Identify(m_console, "CONSOLE1 (127.0.2.1)", "operator");
    }

    // A header as the agent rebuilds it on this connection, signed now (plus nSkew seconds).
    static ScriptHeader Header(long nSkew = 0)
    {
        ScriptHeader header;
        header.strServer = "agent1";
        header.nTime = unsigned(time(nullptr) + nSkew);
        return header;
    }

    CTestAgent m_agent;
    CTestConsole m_console;
};

TEST_F(ScriptSignatureTest, OverTLSOnlyAScriptSignedByATrustedServerInTimeIsStored)
{
    StartAgent(true);
    const std::vector<std::string> script = {"#!/bin/sh", "echo signed"};
    const ScriptHeader now = Header();
    EXPECT_EQ(StoreScript(m_console, 2, "ok.sh", script, SignScript(s_ca->authServer.key, now, script).c_str(),
                          now.nTime),
              1);
    EXPECT_EQ(RunScript(m_console, 2, "ok.sh"), std::vector<std::string>{"signed"});
    EXPECT_TRUE(m_agent.WaitForOutput("Signed Script Accepted"));

    const ScriptHeader late = Header(-700);
    struct Case {
        const char *szWhat;
        const char *szSignature;  // null: none sent
        unsigned nTime;
        const char *szLogged;
    };
    const std::string strLate = SignScript(s_ca->authServer.key, late, script);
    const std::string strUntrusted = SignScript(s_ca->authServer2.key, now, script);
    const Case cases[] = {
        {"unsigned", nullptr, now.nTime, "Signature Verification Failed: No signature sent."},
        {"empty signature", "", now.nTime, "Signature Verification Failed: No signature sent."},
        {"outside the window", strLate.c_str(), late.nTime, "Signature Verification Failed: Time too different."},
        {"signed by a server not trusted", strUntrusted.c_str(), now.nTime, "Signature Verification Failed: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        std::string strError;
        EXPECT_EQ(StoreScript(m_console, 2, "bad.sh", script, c.szSignature, c.nTime, &strError), 0);
        EXPECT_EQ(strError, "Signature verification failed.");
        EXPECT_TRUE(m_agent.WaitForOutput(c.szLogged));
    }
    EXPECT_NE(access((ScriptDirectory(m_agent.Dir()) + "/bad.sh").c_str(), F_OK), 0);
}

TEST_F(ScriptSignatureTest, OverTLSWithoutTrustedServersNothingIsStored)
{
    StartAgent(false);
    const std::vector<std::string> script = {"echo x"};
    const ScriptHeader now = Header();
    std::string strError;
    EXPECT_EQ(StoreScript(m_console, 2, "a.sh", script, SignScript(s_ca->authServer.key, now, script).c_str(),
                          now.nTime, &strError),
              0);
    EXPECT_EQ(strError, "Signature verification failed.");
    EXPECT_TRUE(m_agent.WaitForOutput(
        "Signature Verification Failed: No trusted Authorization Server certificates configured."));
}
} // namespace
