// A session without the loop: the security gate, the bookkeeping of every request, the small requests
// and the way a session ends.
#include "Loopback.h"
#include "SessionHarness.h"
#include "TestConsole.h"

#include "agent/AgentClock.h"
#include "agent/SecurityLog.h"
#include "common/Config.h"
#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace
{
// The three refusal texts of the security gate, which ExpectRefusal compares against the reply's
// error and system information.
constexpr const char *kNotLoggedIn = "Security error - please upgrade client.";
constexpr const char *kNotEncrypted =
    "Security error - please upgrade client and ensure encryption is set to 'Most secure'.";
constexpr const char *kSSLRequired = "This agent requires the use of SSL.";

// The time the session's clock reads while a CFakeClock lives; tests advance or set it back to
// place requests in time.
time_t g_tNow = 1000000;
// Handed to g_pfnAgentClock by CFakeClock.
time_t FakeClock()
{
    return g_tNow;
}

// The session's clock reads g_tNow while the object lives.
class CFakeClock
{
public:
    CFakeClock() { g_pfnAgentClock = FakeClock; }
    ~CFakeClock() { g_pfnAgentClock = m_pfnSaved; }

private:
    // A default member initializer runs before the constructor body, so the clock in place is
    // saved before the constructor replaces it.
    time_t (*m_pfnSaved)() = g_pfnAgentClock;
};

class SessionTest : public testing::Test
{
protected:
    // The trace level and the SSL mode are process-wide settings that the cases change, so they
    // are saved here and restored in TearDown.
    void SetUp() override
    {
        m_nSavedTrace = m_nTraceLevel;
        m_nSavedMode = m_nSSLMode;
    }
    void TearDown() override
    {
        m_nTraceLevel = m_nSavedTrace;
        m_nSSLMode = m_nSavedMode;
    }

    // One request with an optional REPLY_SENDER and title; the replies.
    Replies Send(unsigned nOpCode, unsigned nLevel = 2, unsigned nReplySender = 0, const char *szTitle = nullptr,
                 unsigned *pClose = nullptr)
    {
        // Window 11, message 12, connection 13 and instance 14 are always sent, so that ExpectEcho
        // can check that a reply returns them.
        CSvrTrans request;
        NewRequest(request, nOpCode, nLevel);
        request.AddWindow(11);
        request.AddMessage(12);
        request.AddConnection(13);
        request.AddInstance(14);
        if (nReplySender)
            request.AddReplySender(nReplySender);
        if (szTitle)
            request.AddTitle(szTitle);
        // pClose, when given, receives the channel that the session asked the loop to close.
        return m_h.Exchange(request, pClose);
    }

    CFakeClock m_clock;  // before the session, which notes its connect time
    CSessionHarness m_h;

private:
    int m_nSavedTrace = 0;
    SSL_SETTING m_nSavedMode = SSL_ON;
};

// Checks the four values that Send always puts in a request.
void ExpectEcho(const CSvrTrans &reply)
{
    EXPECT_EQ(reply.UIntWindow(), 11u);
    EXPECT_EQ(reply.UIntMessage(), 12u);
    EXPECT_EQ(reply.UIntConnection(), 13u);
    EXPECT_EQ(reply.UIntInstance(), 14u);
}

// The refusal reply: op 17 with the server title and the text as system information, or, when the
// console asked for the reply on its own connection, the request's op without them.
void ExpectRefusal(const Replies &replies, unsigned nOpCode, unsigned nReplySender, const char *szText)
{
    ASSERT_EQ(replies.size(), 1u);
    const CSvrTrans &reply = *replies[0];
    EXPECT_EQ(reply.UIntStatus(), 0u);
    EXPECT_STREQ(reply.StringError(), szText);
    ExpectEcho(reply);
    // Without REPLY_SENDER the refusal is op 17 carrying the text twice; with it, the request's
    // own op carries the text once.
    if (nReplySender == 0) {
        EXPECT_EQ(reply.OpCode(), unsigned(MSG_SVR_ERROR));
        ASSERT_EQ(reply.StringArraySystemInfo().GetSize(), 1);
        EXPECT_STREQ(reply.StringArraySystemInfo().GetAt(0).Data(), szText);
    } else {
        EXPECT_EQ(reply.OpCode(), nOpCode);
        EXPECT_EQ(reply.StringArraySystemInfo().GetSize(), 0);
    }
}

TEST_F(SessionTest, ProtectedOpsAreRefusedBeforeLoginWithTheGateTexts)
{
    // Every op that is neither open nor part of the login, named or not, served or not.
    for (unsigned nOp : {0u, 1u, 2u, 10u, 11u, 15u, 16u, 17u, 19u, 23u, 26u, 27u, 28u, 29u, 32u, 33u, 34u, 37u, 39u,
                         200u, 0xFFFFFFFFu}) {
        for (unsigned nReplySender : {0u, 1u}) {
            SCOPED_TRACE("op " + std::to_string(nOp) + ", reply sender " + std::to_string(nReplySender));
            // Each request is sent at level 2, so these refusals come from the missing login
            // alone.
            ExpectRefusal(Send(nOp, 2, nReplySender), nOp, nReplySender, kNotLoggedIn);
        }
    }
    // The channel stays open after a refusal.
    EXPECT_TRUE(m_h.Session().Connection().Connected());
}

TEST_F(SessionTest, GateChecksLoginThenLevelThenMode)
{
    struct Case {
        unsigned nOp;
        unsigned nAuthenticated;
        unsigned nLevel;
        SSL_SETTING eMode;
        const char *szRefusal;  // null: passes
    } const cases[] = {
        {MSG_SVR_CHALLENGE, 0, 1, SSL_ON, kNotEncrypted},
        {MSG_SVR_CHALLENGE, 0, 0, SSL_ON, kNotEncrypted},
        {MSG_SVR_RESPONSE, 0, 1, SSL_REQUIRED, kNotEncrypted},
        {MSG_CHECK_DOMAIN_MEMBER, 0, 1, SSL_ON, kNotEncrypted},
        {MSG_CHECK_DOMAIN_MEMBER, 0, 2, SSL_REQUIRED, nullptr},
        {MSG_PING, 1, 1, SSL_REQUIRED, kNotLoggedIn},  // half a login is no login
        {MSG_PING, 3, 1, SSL_REQUIRED, kNotEncrypted},
        {MSG_PING, 3, 3, SSL_REQUIRED, kSSLRequired},
        {MSG_RUN_SCRIPT, 3, 2, SSL_REQUIRED, kSSLRequired},
        {MSG_PING, 3, 2, SSL_ON, nullptr},
        {MSG_PING, 3, 2, SSL_OFF, nullptr},
    };
    // The cases trace the order of checks: authentication 1 at level 1 is refused as not logged
    // in, not as unencrypted, so the login is checked before the level, and the level before the
    // mode.
    for (const Case &c : cases) {
        SCOPED_TRACE("op " + std::to_string(c.nOp) + ", login " + std::to_string(c.nAuthenticated) + ", level " +
                     std::to_string(c.nLevel) + ", mode " + std::to_string(c.eMode));
        // The session's login state is set directly, so each case starts from the state that it
        // names.
        CSessionTestPeer::SetAuthenticated(m_h.Session(), c.nAuthenticated);
        m_nSSLMode = c.eMode;
        const Replies replies = Send(c.nOp, c.nLevel);
        if (c.szRefusal) {
            ExpectRefusal(replies, c.nOp, 0, c.szRefusal);
        } else {
            // A request that passes gets exactly one reply, with an empty error text.
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_STREQ(replies[0]->StringError(), "");
        }
    }
}

TEST_F(SessionTest, OpenOpsPassBeforeLoginAtAnyLevel)
{
    // Even with SSL required, these three ops pass at levels 0, 1 and 2 without any login.
    m_nSSLMode = SSL_REQUIRED;
    for (unsigned nLevel : {0u, 1u, 2u}) {
        SCOPED_TRACE("level " + std::to_string(nLevel));
        // Keep-alive and host info give no reply; only the server type answers.
        EXPECT_TRUE(Send(MSG_KEEP_ALIVE, nLevel).empty());
        EXPECT_TRUE(Send(MSG_HOST_INFO, nLevel).empty());
        const Replies type = Send(MSG_GET_SVR_TYPE, nLevel);
        ASSERT_EQ(type.size(), 1u);
        EXPECT_EQ(type[0]->OpCode(), unsigned(MSG_GET_SVR_TYPE));
    }
}

TEST_F(SessionTest, EveryRequestRenewsTheMessageTimeAndWindowEvenWhenRefused)
{
    EXPECT_EQ(m_h.Session().DateTimeConnect(), g_tNow);
    // Before any request the message time is 0, while the connect time is the clock's time.
    EXPECT_EQ(m_h.Session().DateTimeMessage(), 0);
    g_tNow += 50;
    // The request is refused, since there is no login, yet its time and title are still recorded.
    Send(MSG_SVR_BROWSER, 2, 0, "Browser window");
    EXPECT_EQ(m_h.Session().DateTimeMessage(), g_tNow);
    EXPECT_STREQ(m_h.Session().Window(), "Browser window");
    // A request without a title clears it.
    g_tNow += 50;
    Send(MSG_KEEP_ALIVE);
    EXPECT_EQ(m_h.Session().DateTimeMessage(), g_tNow);
    EXPECT_STREQ(m_h.Session().Window(), "");
}

TEST_F(SessionTest, ServerTypeEchoesTheRequestAndNamesTheHost)
{
    const Replies replies = Send(MSG_GET_SVR_TYPE, 2);
    ASSERT_EQ(replies.size(), 1u);
    ExpectEcho(*replies[0]);
    // The server type value is compared as it is.
    EXPECT_EQ(replies[0]->UIntType(), 0x60001004u);
    char szNode[256] = {};
    // One byte is held back from gethostname, so the zeroed buffer always stays terminated.
    gethostname(szNode, sizeof szNode - 1);
    EXPECT_STREQ(replies[0]->StringComputer(), szNode);
    // No use count is reported in this reply.
    EXPECT_EQ(replies[0]->CmpUse(), 0u);
}

TEST_F(SessionTest, UnsupportedOpAfterLoginGetsTheServerError)
{
    m_h.LogIn();
    const Replies replies = Send(MSG_PING, 2);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->OpCode(), unsigned(MSG_SVR_ERROR));
    EXPECT_EQ(replies[0]->UIntStatus(), 0u);  // absent
}

TEST_F(SessionTest, HostInfoStoresCleanedAndBoundedTexts)
{
    CSvrTrans request;
    NewRequest(request, MSG_HOST_INFO, 0);
    // The '^' and the newline each become a blank.
    request.AddAddress("127.0.0.9^evil\nline");
    // 600 characters are cut to 511.
    request.AddComputer(std::string(600, 'c').c_str());
    // The escape byte becomes a blank; the printable "[31m" after it is kept.
    request.AddUsername("op\x1b[31m");
    // The tab becomes a blank.
    request.AddTitle("Console\t1");
    EXPECT_TRUE(m_h.Exchange(request).empty());
    EXPECT_STREQ(m_h.Session().Address(), "127.0.0.9 evil line");
    EXPECT_EQ(std::string(m_h.Session().Computer()), std::string(511, 'c'));
    EXPECT_STREQ(m_h.Session().Username(), "op [31m");
    EXPECT_STREQ(m_h.Session().Window(), "Console 1");
}

TEST_F(SessionTest, SetTraceSwitchesBetweenNineAndOff)
{
    m_h.LogIn();
    // Any nonzero count sets level 9 and zero turns tracing off: 5 gives 9, 0 gives 0, 1 gives 9.
    for (const auto &[nValue, nLevel] : {std::pair{5u, 9}, {0u, 0}, {1u, 9}}) {
        CSvrTrans request;
        NewRequest(request, MSG_SET_TRACE);
        request.AddCount1(nValue);
        EXPECT_TRUE(m_h.Exchange(request).empty());
        EXPECT_EQ(m_nTraceLevel, nLevel);
    }
}

TEST_F(SessionTest, CloseResetsTheSessionAndAsksTheLoopToCloseTheChannel)
{
    m_h.LogIn();
    unsigned closeChannel = 0;
    // No reply comes; the session asks for channel 1 to be closed and resets itself, clearing its
    // use flag, login, connection and connect time.
    EXPECT_TRUE(Send(MSG_CLOSE_CONNECTION, 2, 0, nullptr, &closeChannel).empty());
    EXPECT_EQ(closeChannel, 1u);
    EXPECT_EQ(m_h.Session().InUse(), 0u);
    EXPECT_EQ(m_h.Session().Authenticated(), 0u);
    EXPECT_FALSE(m_h.Session().Connection().Connected());
    EXPECT_EQ(m_h.Session().DateTimeConnect(), 0);
}

TEST_F(SessionTest, ANewConsoleOnTheChannelStartsLoggedOut)
{
    m_h.LogIn();
    CSession &session = m_h.Session();
    // Initialising the channel for a new console clears the login of the previous one.
    session.Initialise("127.0.0.2", 1, 1, CUniConn());
    EXPECT_EQ(session.Authenticated(), 0u);
    EXPECT_STREQ(session.Host(), "127.0.0.2");
    // After Reset the channel is free and its host text is empty.
    session.Reset();
    EXPECT_EQ(session.InUse(), 0u);
    EXPECT_STREQ(session.Host(), "");
}

TEST_F(SessionTest, StartTLSWithoutAContextIsRefused)
{
    // The harness session has no TLS context, so even at level 0 the request is answered with
    // status 0 and no start of TLS is recorded.
    const Replies replies = Send(MSG_START_TLS, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->OpCode(), unsigned(MSG_START_TLS));
    EXPECT_EQ(replies[0]->UIntStatus(), 0u);
    EXPECT_STREQ(replies[0]->StringError(), "Cannot start SSL: not available at agent.");
    EXPECT_EQ(CSessionTestPeer::StartTLSRequested(m_h.Session()), 0u);
}

// Op 9 at level 0, naming a console whose feedback port is nPort; port 0 asks for no feedback
// connection.
Replies HostInit(CSessionHarness &h, unsigned nPort, unsigned *pClose = nullptr)
{
    CSvrTrans request;
    NewRequest(request, MSG_HOST_INIT, 0);
    request.AddPort(nPort);
    request.AddAddress("127.0.0.2");
    request.AddComputer("CONSOLE1");
    request.AddUsername("operator");
    request.AddSvrTitle("Production web");
    return h.Exchange(request, pClose);
}

TEST_F(SessionTest, HostInitWithoutPortRepliesOnTheAcceptedConnection)
{
    // With port 0 the server information comes back on the accepted connection, with all three
    // counts 0, and the session keeps the computer and user texts.
    const Replies replies = HostInit(m_h, 0);
    ASSERT_EQ(replies.size(), 1u);
    const CSvrTrans &reply = *replies[0];
    EXPECT_EQ(reply.OpCode(), unsigned(MSG_SVR_INFO));
    EXPECT_STREQ(reply.StringSvrTitle(), "Production web");
    EXPECT_EQ(reply.UIntCount1() + reply.UIntCount2() + reply.UIntCount3(), 0u);
    EXPECT_STREQ(m_h.Session().Computer(), "CONSOLE1");
    EXPECT_STREQ(m_h.Session().Username(), "operator");
}

TEST_F(SessionTest, HostInitWithPortRoutesLaterRepliesToTheFeedbackConnection)
{
    CFeedbackListener listener;
    // With a port, nothing answers on the accepted connection; the session connects to the
    // listener and sends the server information there.
    EXPECT_TRUE(HostInit(m_h, listener.Port()).empty());
    CUniConn feedback = listener.Accept();
    ASSERT_TRUE(feedback.Connected());
    Replies info = CSessionHarness::Collect(feedback, 2000);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]->OpCode(), unsigned(MSG_SVR_INFO));

    // The gate's refusal follows the sender's choice: on the feedback connection unless asked otherwise.
    EXPECT_TRUE(Send(MSG_SVR_BROWSER).empty());
    Replies refusal = CSessionHarness::Collect(feedback, 2000);
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0]->OpCode(), unsigned(MSG_SVR_ERROR));
    // REPLY_SENDER 1 brings the reply back on the accepted connection even while a feedback
    // connection exists.
    const Replies direct = Send(MSG_GET_SVR_TYPE, 2, 1);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0]->OpCode(), unsigned(MSG_GET_SVR_TYPE));

    // Port 0 closes the feedback connection again.
    const Replies again = HostInit(m_h, 0);
    EXPECT_EQ(again.size(), 1u);
    EXPECT_FALSE(CSessionTestPeer::Feedback(m_h.Session()).Connected());
    // The test's own end of the feedback connection is closed.
    feedback.Disconnect();
}

// Op 9 whose feedback connection cannot be made ends the session without a reply, and the log says
// why: each failed try (there are two), or the port that no console can listen on.
TEST_F(SessionTest, HostInitWhoseFeedbackConnectionCannotBeMadeEndsTheSession)
{
    const struct {
        const char *name;
        unsigned nPort;
        const char *szPortLine;
        const char *szErrorText;
        // The number of times each error block appears in the log: two for the refused connection,
        // because it is tried twice, and one for the port out of range.
        size_t nBlocks;
    } cases[] = {
        {"a port nobody listens on", ClosedLoopbackPort(), nullptr, "  Error text ...: Connection refused", 2},
        {"a port out of range", 70000, "  Port .........: 70000 (out of range 1 to 65535)",
         "  Error text ...: Invalid argument", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh session, since a failed op 9 ends the one it ran on.
        CSessionHarness h;
        unsigned closeChannel = 0;
        // The log is written to standard output, so it is captured around the request.
        testing::internal::CaptureStdout();
        const Replies replies = HostInit(h, c.nPort, &closeChannel);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(closeChannel, 1u);
        EXPECT_EQ(h.Session().InUse(), 0u);
        EXPECT_EQ(Count(printed, "Error establishing client connection."), c.nBlocks);
        EXPECT_EQ(Count(printed, c.szErrorText), c.nBlocks);
        if (c.szPortLine) {
            // The port line appears only in the out-of-range case; the log is printed if it does
            // not match.
            EXPECT_EQ(Count(printed, c.szPortLine), 1u) << printed;
        }
    }
}

TEST(SecurityLog, AFewLinesASecondForEachPeer)
{
    testing::internal::CaptureStdout();
    // Ten refusals from one peer in a row; only the first three are printed.
    for (int i = 0; i < 10; ++i)
        SecurityLog("127.0.0.7", "request refused %d", i);
    // A different peer still gets its line, and the escape byte in its address is printed as a
    // blank.
    SecurityLog("127.0.0.8\x1b[2J", "request refused");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed,
              "Security: 127.0.0.7 - request refused 0\n"
              "Security: 127.0.0.7 - request refused 1\n"
              "Security: 127.0.0.7 - request refused 2\n"
              "Security: 127.0.0.8 [2J - request refused\n");
}
} // namespace
