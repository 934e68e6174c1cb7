// The real agent program on a free loopback port, spoken to by test consoles: logins, the security
// gate, the small requests, TLS, a replayed response, stalling peers and the limit of 64 consoles.
#include "Loopback.h"
#include "TestAgent.h"
#include "TLSConsoleTest.h"
#include "TestConsole.h"

#include "platform/Descriptor.h"
#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr const char *kKey = "end-to-end key 1";
constexpr const char *kNotLoggedIn = "Security error - please upgrade client.";
constexpr const char *kNotEncrypted =
    "Security error - please upgrade client and ensure encryption is set to 'Most secure'.";
constexpr const char *kMismatch = "Server <-> Client security key mismatch.";

// The server type through a console: the reply's type code, 0 when no reply came or it was a refusal.
unsigned ServerType(CTestConsole &console, unsigned nLevel)
{
    CSvrTrans request;
    CSvrTrans reply;
    NewRequest(request, MSG_GET_SVR_TYPE, nLevel);
    return console.Call(request, reply) ? reply.UIntType() : 0;
}

// One request; the reply (op 0 when none came).
std::unique_ptr<CSvrTrans> Call(CTestConsole &console, unsigned nOpCode, unsigned nLevel)
{
    CSvrTrans request;
    NewRequest(request, nOpCode, nLevel);
    auto reply = std::make_unique<CSvrTrans>();
    if (!console.Call(request, *reply))
        reply->Initialise(0);
    return reply;
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The agent's end of a peer's connection as the kernel's table shows it: its state ("01" while
// established) and its send and receive queues ("tx:rx" in hexadecimal), which change while the agent
// still writes replies or reads requests on it. Both empty when the table has no such connection.
struct AgentSide {
    std::string state;
    std::string queues;
};

AgentSide AgentSideOf(uint16_t wAgentPort, int fdPeer)
{
    sockaddr_in peer{};
    socklen_t nLength = sizeof peer;
    if (getsockname(fdPeer, reinterpret_cast<sockaddr *>(&peer), &nLength) != 0)
        return {};
    char szLocal[16], szRemote[16];
    snprintf(szLocal, sizeof szLocal, ":%04X", wAgentPort);
    snprintf(szRemote, sizeof szRemote, ":%04X", ntohs(peer.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        AgentSide side;
        fields >> slot >> local >> remote >> side.state >> side.queues;
        if (local.size() > 5 && remote.size() > 5 && local.compare(local.size() - 5, 5, szLocal) == 0 &&
            remote.compare(remote.size() - 5, 5, szRemote) == 0)
            return side;
    }
    return {};
}

// Whether the agent has closed its end of the connection on fd, as the peer sees it (whatever unread
// bytes fd still holds).
bool ClosedByAgent(int fd)
{
    pollfd entry{fd, POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A peer that never reads: small socket buffers and a small segment size, set before it connects, so
// that the agent's side of the connection holds little of what it sends to the peer.
CUniConn DeafPeer(uint16_t wPort)
{
    CUniConn peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int nBuffer = 4096;
    const int nSegment = 536;
    setsockopt(peer.Socket(), SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer);
    setsockopt(peer.Socket(), SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
    setsockopt(peer.Socket(), IPPROTO_TCP, TCP_MAXSEG, &nSegment, sizeof nSegment);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(wPort);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(peer.Socket(), reinterpret_cast<const sockaddr *>(&agent), sizeof agent) != 0)
        peer.Disconnect();
    return peer;
}

// Sends one request over and over, back to back, as fast as the agent takes it, until the agent has
// taken nothing for five seconds (or for a minute at most): far more replies than the sockets
// between the agent and a deaf peer can hold, so the flood goes on until the agent stops reading this
// peer because its replies stopped moving, however slowly a busy machine lets the agent work through
// what it was sent. Five seconds, as a busy machine can keep the agent from reading for a second. The
// result is when the agent last took bytes.
Clock::time_point Flood(CUniConn &peer, const ByteString &request)
{
    ByteString batch;
    for (int i = 0; i < 256; ++i)
        batch.insert(batch.end(), request.begin(), request.end());
    const auto start = Clock::now();
    Clock::time_point lastTaken = start;
    for (size_t nAt = 0; SecondsSince(start) < 60;) {
        const int n = peer.Send(reinterpret_cast<const char *>(batch.data()) + nAt, unsigned(batch.size() - nAt),
                                WaitClock::now() + std::chrono::seconds(5));
        if (n <= 0)
            break;
        nAt = (nAt + size_t(n)) % batch.size();
        lastTaken = Clock::now();
    }
    return lastTaken;
}

// An agent with a key in slot 0, listening.
class AgentTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_agent.InstallKey(0, kKey));
        ASSERT_TRUE(m_agent.Start());
    }

    std::unique_ptr<CTestConsole> Console()
    {
        auto console = std::make_unique<CTestConsole>();
        EXPECT_TRUE(console->Connect(m_agent.Port()));
        return console;
    }
    std::unique_ptr<CTestConsole> LoggedIn()
    {
        auto console = Console();
        EXPECT_TRUE(console->LogIn(kKey).bLoggedIn);
        return console;
    }

    CTestAgent m_agent;
};

// Tests run side by side and each picks a free port for its agent; another program may take it
// before the agent binds. The agent is then started on another port, and a listener of another
// program on the chosen port is never taken for the agent.
TEST(TestAgentStart, APortTakenBeforeTheStartIsReplaced)
{
    CTestAgent agent;
    agent.InstallKey(0, kKey);
    const uint16_t wTaken = agent.Port();
    const CDescriptor other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(wTaken);
    ASSERT_EQ(bind(other.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other.Get(), 1), 0);

    ASSERT_TRUE(agent.Start());
    EXPECT_NE(agent.Port(), wTaken);
    CTestConsole console;
    ASSERT_TRUE(console.Connect(agent.Port()));
    EXPECT_TRUE(console.LogIn(kKey).bLoggedIn);
}

TEST(AgentLogin, RightKeyWrongKeyNoKeysAndScatteredSlots)
{
    struct Case {
        std::vector<std::pair<int, std::string>> keys;
        std::string consoleKey;
        unsigned nKeys;      // Count1 of the challenge reply
        unsigned nPosition;  // where the agent's proof of the console's key stands
        const char *szChallengeError;
        const char *szResponseError;  // null: no response is sent
    } const cases[] = {
        {{{0, "key zero"}}, "key zero", 1, 1, "", ""},
        {{{0, "key zero"}}, "another key", 1, 0, "", kMismatch},
        {{}, "key zero", 0, 0, "No security keys defined.", nullptr},
        {{{2, "key two"}, {7, "key seven"}}, "key seven", 2, 2, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("console key \"" + c.consoleKey + "\" against " + std::to_string(c.keys.size()) + " keys");
        CTestAgent agent;
        for (const auto &[nSlot, key] : c.keys)
            ASSERT_TRUE(agent.InstallKey(nSlot, key));
        ASSERT_TRUE(agent.Start());
        CTestConsole console;
        ASSERT_TRUE(console.Connect(agent.Port()));
        const CTestConsole::LoginResult result = console.LogIn(c.consoleKey);
        EXPECT_EQ(result.challengeError, c.szChallengeError);
        EXPECT_EQ(result.nKeys, c.nKeys);
        EXPECT_EQ(result.nPosition, c.nPosition);
        EXPECT_EQ(result.responseError, c.szResponseError ? c.szResponseError : "");
        const bool bLoggedIn = c.szResponseError && !*c.szResponseError;
        EXPECT_EQ(result.bLoggedIn, bLoggedIn);
        // Logged in, the console talks at level 3; otherwise a protected op is still refused.
        if (bLoggedIn) {
            EXPECT_EQ(ServerType(console, 3), 0x60001004u);
        } else {
            EXPECT_STREQ(Call(console, MSG_PING, 2)->StringError(), kNotLoggedIn);
        }
    }
}

TEST_F(AgentTest, OpenOpsBeforeLogin)
{
    auto console = Console();
    EXPECT_EQ(ServerType(*console, 2), 0x60001004u);

    CSvrTrans request;
    CSvrTrans reply;
    NewRequest(request, MSG_HOST_INIT, 0);
    request.AddSvrTitle("Test console");
    ASSERT_TRUE(console->Call(request, reply));
    EXPECT_EQ(reply.OpCode(), unsigned(MSG_SVR_INFO));
    EXPECT_STREQ(reply.StringSvrTitle(), "Test console");
    EXPECT_EQ(reply.StringArraySystemInfo().GetSize(), 8);

    NewRequest(request, MSG_KEEP_ALIVE, 0);
    ASSERT_TRUE(console->Send(request));
    NewRequest(request, MSG_HOST_INFO, 0);
    request.AddUsername("operator");
    ASSERT_TRUE(console->Send(request));
    EXPECT_TRUE(console->Silent());

    // Without an SSL context the agent says so, in clear.
    const auto tls = Call(*console, MSG_START_TLS, 0);
    EXPECT_EQ(tls->OpCode(), unsigned(MSG_START_TLS));
    EXPECT_EQ(tls->UIntStatus(), 0u);
    EXPECT_STREQ(tls->StringError(), "Cannot start SSL: not available at agent.");
    EXPECT_EQ(ServerType(*console, 2), 0x60001004u);  // the channel goes on
}

TEST_F(AgentTest, ProtectedOpsAreRefusedBeforeLoginWithTheGateTexts)
{
    auto console = Console();
    for (unsigned nOp : {0u, 1u, 11u, 15u, 16u, 23u, 26u, 27u, 28u, 29u, 32u, 33u, 34u, 37u, 200u}) {
        SCOPED_TRACE("op " + std::to_string(nOp));
        const auto reply = Call(*console, nOp, 2);
        EXPECT_EQ(reply->OpCode(), unsigned(MSG_SVR_ERROR));
        EXPECT_EQ(reply->UIntStatus(), 0u);
        EXPECT_STREQ(reply->StringError(), kNotLoggedIn);
    }
    for (unsigned nOp : {24u, 25u, 36u}) {
        for (unsigned nLevel : {0u, 1u}) {
            SCOPED_TRACE("op " + std::to_string(nOp) + " at level " + std::to_string(nLevel));
            EXPECT_STREQ(Call(*console, nOp, nLevel)->StringError(), kNotEncrypted);
        }
    }
    EXPECT_FALSE(console->ClosedByAgent(100));
}

TEST_F(AgentTest, SmallRequestsAfterLoginAndTheFeedbackConnection)
{
    auto console = LoggedIn();
    EXPECT_EQ(ServerType(*console, 3), 0x60001004u);

    CFeedbackListener listener;
    CSvrTrans request;
    NewRequest(request, MSG_HOST_INIT, 3);
    request.AddPort(listener.Port());
    request.AddSvrTitle("Feedback console");
    ASSERT_TRUE(console->Send(request));
    CTestConsole feedback;
    feedback.Connection() = listener.Accept();
    ASSERT_TRUE(feedback.Connection().Connected());
    // The console's two connections share the keys of its login.
    feedback.Connection().StoreExtraKeys(console->Connection().EncryptLocalKey(),
                                         console->Connection().EncryptRemoteKey());
    CSvrTrans reply;
    ASSERT_TRUE(feedback.Receive(reply));
    EXPECT_EQ(reply.OpCode(), unsigned(MSG_SVR_INFO));
    EXPECT_STREQ(reply.StringSvrTitle(), "Feedback console");

    // Replies of the feedback route go there, at level 3 like every reply there: the session list,
    // and an unsupported request.
    for (unsigned nOp : {unsigned(MSG_CONNEX_DATA), unsigned(MSG_PING)}) {
        NewRequest(request, nOp, 3);
        ASSERT_TRUE(console->Send(request));
        ASSERT_TRUE(feedback.Receive(reply)) << "the feedback connection shares the login's keys";
        EXPECT_EQ(reply.OpCode(), nOp == MSG_PING ? unsigned(MSG_SVR_ERROR) : nOp);
        EXPECT_EQ(reply.Encrypt(), 3u);
        EXPECT_TRUE(console->Silent(100));
    }
    EXPECT_EQ(reply.StringArraySystemInfo().GetSize(), 8);

    // A port no one listens on: the agent gives up after two tries and closes the channel.
    NewRequest(request, MSG_HOST_INIT, 3);
    request.AddPort(1);
    ASSERT_TRUE(console->Send(request));
    EXPECT_TRUE(console->ClosedByAgent(10000));
}

// A console that closes its end of the feedback connection loses the replies sent there, and nothing
// else: its accepted connection goes on, and a new op 9 gives it a feedback connection again.
TEST_F(AgentTest, AFeedbackConnectionTheConsoleClosedEndsNothingButItself)
{
    auto console = Console();
    CFeedbackListener listener;
    CSvrTrans request;
    CSvrTrans reply;
    NewRequest(request, MSG_HOST_INIT, 2);
    request.AddPort(listener.Port());
    ASSERT_TRUE(console->Send(request));
    {
        CTestConsole feedback;
        feedback.Connection() = listener.Accept();
        ASSERT_TRUE(feedback.Receive(reply));
        ASSERT_EQ(reply.OpCode(), unsigned(MSG_SVR_INFO));
    }

    // Replies to the closed connection: the first write may still pass, the next meet a broken pipe.
    for (int i = 0; i < 4; ++i) {
        NewRequest(request, MSG_GET_SVR_TYPE, 2);
        request.AddReplySender(0);
        ASSERT_TRUE(console->Send(request));
    }
    NewRequest(request, MSG_GET_SVR_TYPE, 2);
    request.AddReplySender(1);
    request.AddMessage(5);
    ASSERT_TRUE(console->Call(request, reply)) << m_agent.Output();
    EXPECT_EQ(reply.UIntMessage(), 5u) << "only the reply of the accepted connection comes here";
    EXPECT_EQ(reply.UIntType(), 0x60001004u);
    const std::string output = m_agent.Output();
    EXPECT_NE(output.find("Error sending"), std::string::npos) << "the lost replies are reported";
    EXPECT_EQ(output.find("Disconnection."), std::string::npos) << output;

    CFeedbackListener again;
    NewRequest(request, MSG_HOST_INIT, 2);
    request.AddPort(again.Port());
    ASSERT_TRUE(console->Send(request));
    CTestConsole feedback;
    feedback.Connection() = again.Accept();
    ASSERT_TRUE(feedback.Receive(reply));
    EXPECT_EQ(reply.OpCode(), unsigned(MSG_SVR_INFO));
    NewRequest(request, MSG_GET_SVR_TYPE, 2);
    ASSERT_TRUE(console->Send(request));
    ASSERT_TRUE(feedback.Receive(reply)) << "the new feedback connection";
    EXPECT_EQ(reply.UIntType(), 0x60001004u);
    EXPECT_TRUE(console->Silent(100));
}

// Op 9 keeps its two tries of the feedback connection and the pause after each failed one, but the
// loop goes on serving every other console meanwhile: a port nobody listens on, and one that drops
// the opening packets (each try then ends at its five-second limit).
TEST_F(AgentTest, AFeedbackConnectionThatCannotBeMadeHoldsOnlyItsOwnChannel)
{
    auto console = LoggedIn();
    const CBlackHole hole;
    ASSERT_TRUE(hole.Ready());
    const struct {
        const char *name;
        uint16_t wPort;
        const char *szErrorText;
        double dSeconds;  // two tries and their pauses
        // The longest round trip of the other console that still shows the loop was not held: below
        // the one-second pause where the tries fail at once; below the five-second try where they
        // wait, with room for a busy machine over the longer run.
        double dWorstAllowed;
    } cases[] = {
        {"a port nobody listens on", ClosedLoopbackPort(), "  Error text ...: Connection refused", 2, 1.0},
        {"a port that drops the opening packets", hole.Port(), "  Error text ...: Connection timed out", 12, 2.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t nBlocksBefore = Count(m_agent.Output(), "Error establishing client connection.");
        auto asker = Console();
        CSvrTrans request;
        NewRequest(request, MSG_HOST_INIT, 0);
        request.AddPort(c.wPort);
        const auto start = Clock::now();
        ASSERT_TRUE(asker->Send(request));
        double dWorst = 0;
        while (!asker->ClosedByAgent(0) && SecondsSince(start) < c.dSeconds + 10) {
            const auto before = Clock::now();
            ASSERT_EQ(ServerType(*console, 3), 0x60001004u);
            dWorst = std::max(dWorst, SecondsSince(before));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(asker->ClosedByAgent(0)) << "no reply: the channel is closed";
        EXPECT_GE(SecondsSince(start), c.dSeconds - 0.1) << "both tries and both pauses";
        EXPECT_LT(dWorst, c.dWorstAllowed) << "the other console's round trips went on throughout";
        const std::string output = m_agent.Output();
        EXPECT_EQ(Count(output, "Error establishing client connection."), nBlocksBefore + 2);
        EXPECT_EQ(Count(output, c.szErrorText), 2u);
    }
}

TEST_F(AgentTest, CloseEndsTheChannelWithoutReply)
{
    auto console = LoggedIn();
    CSvrTrans request;
    NewRequest(request, MSG_CLOSE_CONNECTION, 3);
    ASSERT_TRUE(console->Send(request));
    EXPECT_TRUE(console->ClosedByAgent());
    EXPECT_TRUE(m_agent.WaitForOutput("Disconnection."));
}

TEST_F(AgentTest, ARecordedResponseDoesNotLogInAgain)
{
    // A console logs in; an eavesdropper keeps the bytes of its response.
    CTestConsole console;
    ASSERT_TRUE(console.Connect(m_agent.Port()));
    CConsoleLogin login(kKey);
    CSvrTrans request;
    CSvrTrans challenge;
    login.BuildChallenge(request);
    ASSERT_TRUE(console.Call(request, challenge));
    login.BuildResponse(request, challenge, 0);
    ASSERT_TRUE(console.Send(request));
    const ByteString recorded(request.BufferAddress(), request.BufferAddress() + request.Used());
    CSvrTrans response;
    ASSERT_TRUE(console.Receive(response));
    ASSERT_EQ(response.UIntStatus(), 1u);

    // Replayed on a new connection, before and after a challenge of its own.
    for (bool bChallengeFirst : {false, true}) {
        SCOPED_TRACE(bChallengeFirst ? "after a challenge" : "without a challenge");
        CTestConsole replay;
        ASSERT_TRUE(replay.Connect(m_agent.Port()));
        if (bChallengeFirst) {
            CConsoleLogin stranger("whatever");
            stranger.BuildChallenge(request);
            ASSERT_TRUE(replay.Call(request, challenge));
        }
        ASSERT_EQ(replay.Connection().Send(reinterpret_cast<const char *>(recorded.data()), unsigned(recorded.size())),
                  int(recorded.size()));
        ASSERT_TRUE(replay.Receive(response));
        EXPECT_EQ(response.UIntStatus(), 0u);
        EXPECT_STREQ(response.StringError(), kMismatch);
        EXPECT_STREQ(Call(replay, MSG_PING, 2)->StringError(), kNotLoggedIn);
    }
    EXPECT_TRUE(m_agent.WaitForOutput("login failed on channel"));
}

TEST_F(AgentTest, SixtyFourConsolesAndTheSixtyFifthIsTurnedAway)
{
    std::vector<std::unique_ptr<CTestConsole>> consoles;
    for (int i = 0; i < 64; ++i) {
        consoles.push_back(Console());
        ASSERT_EQ(ServerType(*consoles.back(), 2), 0x60001004u) << "console " << i + 1;
    }
    auto extra = Console();
    EXPECT_TRUE(extra->ClosedByAgent()) << "accepted and closed at once, no session";
    EXPECT_TRUE(m_agent.WaitForOutput("Rejected, all sessions in use (64)."));

    // One leaves; the next console takes its channel.
    consoles.front()->Close();
    EXPECT_TRUE(m_agent.WaitForOutput("Client count now ..: 63 / 64"));
    auto next = Console();
    EXPECT_EQ(ServerType(*next, 2), 0x60001004u);
    EXPECT_EQ(ServerType(*consoles.back(), 2), 0x60001004u);
}

// An agent whose clock the test moves (CTestAgent::ShiftClock).
class AgentShiftedClockTest : public AgentTest
{
protected:
    void SetUp() override
    {
        m_agent.ShiftClock(0);
        AgentTest::SetUp();
    }

    // Every console sends a keep-alive, then a request whose reply shows that both were served.
    static void KeepTalking(const std::vector<std::unique_ptr<CTestConsole>> &consoles)
    {
        for (const auto &console : consoles) {
            CSvrTrans keepAlive;
            NewRequest(keepAlive, MSG_KEEP_ALIVE, 2);
            ASSERT_TRUE(console->Send(keepAlive));
            ASSERT_EQ(ServerType(*console, 2), 0x60001004u);
        }
    }
};

// When every channel is taken, a console that has not logged in has two minutes from its connect to
// do so, however busy it keeps its channel; then the first of them to connect makes room.
TEST_F(AgentShiftedClockTest, KeepAlivesDoNotHoldAChannelPastTheLoginGraceTime)
{
    std::vector<std::unique_ptr<CTestConsole>> strangers;
    for (int i = 0; i < 64; ++i) {
        strangers.push_back(Console());
        ASSERT_EQ(ServerType(*strangers.back(), 2), 0x60001004u) << "console " << i + 1;
    }
    m_agent.ShiftClock(100);
    KeepTalking(strangers);
    EXPECT_TRUE(Console()->ClosedByAgent()) << "within the grace time";

    m_agent.ShiftClock(21);
    KeepTalking(strangers);
    auto newcomer = Console();
    EXPECT_EQ(ServerType(*newcomer, 2), 0x60001004u);
    EXPECT_TRUE(strangers.front()->ClosedByAgent());
    EXPECT_TRUE(m_agent.WaitForOutput("without logging in on channel 1: dropped to make room"));
    EXPECT_EQ(ServerType(*strangers.back(), 2), 0x60001004u);
}

// A channel given to a newcomer in a pass acts on none of the events its old console left in the
// same wait. Here the first stranger sends urgent data (which ends its channel) while a newcomer
// arrives, both while a logged-in console's script holds the loop, so that one wait sees both: the
// newcomer gets the channel the stranger's login grace frees, and is served.
TEST_F(AgentShiftedClockTest, ANewcomerIsNotEndedByTheEventsOfTheConsoleItReplaced)
{
    std::vector<std::unique_ptr<CTestConsole>> consoles;
    for (int i = 0; i < 63; ++i) {
        consoles.push_back(Console());
        ASSERT_EQ(ServerType(*consoles.back(), 2), 0x60001004u) << "console " << i + 1;
    }
    consoles.push_back(LoggedIn());
    CTestConsole &member = *consoles.back();
    TempDir dir;
    const std::string strStarted = dir / "started";
    CSvrTrans request;
    CSvrTrans reply;
    NewRequest(request, MSG_SEND_SCRIPT, 3);
    request.AddScriptFileInput("hold.sh");
    CTransStringArray script;
    script.SetAt(0, "#!/bin/sh");
    script.SetAt(1, ("touch '" + strStarted + "'").c_str());
    script.SetAt(2, "sleep 3");
    request.AddScriptInput(script);
    request.AddReplySender(1);
    ASSERT_TRUE(member.Call(request, reply));
    ASSERT_EQ(reply.UIntStatus(), 1u);

    m_agent.ShiftClock(200);
    NewRequest(request, MSG_RUN_SCRIPT, 3);
    request.AddScriptFileInput("hold.sh");
    request.AddScriptFileOutput("hold.out");
    ASSERT_TRUE(member.Send(request));
    for (int i = 0; i < 500 && access(strStarted.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(access(strStarted.c_str(), F_OK), 0) << "the script did not start";
    ASSERT_EQ(send(consoles.front()->Connection().Socket(), "!", 1, MSG_OOB), 1);
    auto newcomer = Console();
    ASSERT_TRUE(member.Receive(reply, 10000)) << "the script's reply";

    EXPECT_EQ(ServerType(*newcomer, 2), 0x60001004u) << "the newcomer was ended";
    EXPECT_TRUE(consoles.front()->ClosedByAgent());
    EXPECT_TRUE(m_agent.WaitForOutput("without logging in on channel 1: dropped to make room"));
    EXPECT_EQ(ServerType(*consoles[1], 2), 0x60001004u);
}

TEST_F(AgentShiftedClockTest, SixtyFourLoggedInConsolesKeepTheirChannels)
{
    std::vector<std::unique_ptr<CTestConsole>> consoles;
    for (int i = 0; i < 64; ++i)
        consoles.push_back(LoggedIn());
    m_agent.ShiftClock(1000);
    EXPECT_TRUE(Console()->ClosedByAgent());
    EXPECT_TRUE(m_agent.WaitForOutput("Rejected, all sessions in use (64)."));
    for (const auto &console : consoles)
        EXPECT_EQ(ServerType(*console, 2), 0x60001004u);
}

// An agent with SSL set up from the test certificate authority, and the test process's SSL context
// set up as a console's.
class AgentTLSTest : public CTLSConsoleTest
{
protected:
    void SetUp() override
    {
        m_agent.Configure({"SSL 1", "SSL_CERT " + s_ca->agent.cert, "SSL_KEY " + s_ca->agent.key,
                           "SSL_CA " + s_ca->caCert, "AUTH_CERT " + s_ca->authServer.cert});
        ASSERT_TRUE(m_agent.InstallKey(0, kKey));
        ASSERT_TRUE(m_agent.Start());
    }

    CTestAgent m_agent;
};

// The same with an agent whose clock the test moves.
class AgentTLSShiftedClockTest : public AgentTLSTest
{
protected:
    void SetUp() override
    {
        m_agent.ShiftClock(0);
        AgentTLSTest::SetUp();
    }
};

// A console whose TLS handshake is under way is not dropped to make room, however long ago it
// connected: the first stranger without TLS goes instead.
TEST_F(AgentTLSShiftedClockTest, AConsoleStartingTLSIsNotDroppedToMakeRoom)
{
    std::vector<std::unique_ptr<CTestConsole>> consoles;
    for (int i = 0; i < 64; ++i) {
        consoles.push_back(std::make_unique<CTestConsole>());
        ASSERT_TRUE(consoles.back()->Connect(m_agent.Port()));
        ASSERT_EQ(ServerType(*consoles.back(), 2), 0x60001004u) << "console " << i + 1;
    }
    // The first asks for TLS last (its handshake has a time limit of its own), and its side of the
    // handshake does not begin.
    ASSERT_EQ(Call(*consoles[0], MSG_START_TLS, 0)->UIntStatus(), 1u);
    m_agent.ShiftClock(200);
    CTestConsole newcomer;
    ASSERT_TRUE(newcomer.Connect(m_agent.Port()));
    EXPECT_EQ(ServerType(newcomer, 2), 0x60001004u);
    EXPECT_TRUE(consoles[1]->ClosedByAgent());
    EXPECT_TRUE(m_agent.WaitForOutput("without logging in on channel 2: dropped to make room"));
    EXPECT_FALSE(consoles[0]->ClosedByAgent(0)) << "dropped during its handshake";
}

TEST_F(AgentTLSTest, StartTLSWithAClientCertificateOpensTheGate)
{
    CTestConsole console;
    ASSERT_TRUE(console.Connect(m_agent.Port()));
    unsigned nStatus = 0;
    std::string error;
    ASSERT_TRUE(console.StartTLS(nStatus, error)) << error << "\n" << m_agent.Output();
    EXPECT_EQ(nStatus, 1u);
    EXPECT_TRUE(console.Connection().IsSSL());
    // No login: the certificate is the proof, and a protected op reaches its handler.
    const auto ping = Call(console, MSG_PING, 2);
    EXPECT_EQ(ping->OpCode(), unsigned(MSG_SVR_ERROR));
    EXPECT_STREQ(ping->StringError(), "");
    EXPECT_EQ(ping->StringArraySystemInfo().GetSize(), 8);

    const auto again = Call(console, MSG_START_TLS, 2);
    EXPECT_EQ(again->UIntStatus(), 0u);
    EXPECT_STREQ(again->StringError(), "Cannot start SSL: already active.");
}

TEST_F(AgentTLSTest, AFailedHandshakeEndsTheSession)
{
    CTestConsole console;
    ASSERT_TRUE(console.Connect(m_agent.Port()));
    const auto reply = Call(console, MSG_START_TLS, 0);
    ASSERT_EQ(reply->UIntStatus(), 1u);
    // The go-ahead is the status alone.
    CTransStringArray fields;
    reply->AnalyseFields(fields);
    ASSERT_EQ(fields.GetSize(), 1);
    EXPECT_STREQ(fields.GetAt(0).Data(), "Status ...: 1");
    // What the console sends next is no handshake: the agent must not go on in clear.
    CSvrTrans request;
    NewRequest(request, MSG_GET_SVR_TYPE, 2);
    ASSERT_TRUE(console.Send(request));
    EXPECT_TRUE(console.ClosedByAgent());
    EXPECT_TRUE(m_agent.WaitForOutput("Cannot start SSL connection: "));
}

TEST_F(AgentTLSTest, PeersThatStallDoNotHoldUpALoggedInConsole)
{
    CTestConsole console;
    ASSERT_TRUE(console.Connect(m_agent.Port()));
    ASSERT_TRUE(console.LogIn(kKey).bLoggedIn);

    // Twenty peers stop in the middle of a message: a header announcing 1000 bytes, then 10 of them
    // (after a whole request first, so each is surely accepted before the next connects).
    std::vector<std::unique_ptr<CTestConsole>> stalled;
    ByteString partial(26, 0);
    partial[0] = 0xE8;  // 1000, little-endian
    partial[1] = 0x03;
    partial[12] = MSG_GET_SVR_TYPE;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<CTestConsole>());
        ASSERT_TRUE(stalled.back()->Connect(m_agent.Port()));
        ASSERT_EQ(ServerType(*stalled.back(), 2), 0x60001004u);
        ASSERT_EQ(stalled.back()->Connection().Send(reinterpret_cast<const char *>(partial.data()),
                                                    unsigned(partial.size())),
                  int(partial.size()));
    }
    // Twenty more ask for TLS and then never start their side of the handshake.
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<CTestConsole>());
        ASSERT_TRUE(stalled.back()->Connect(m_agent.Port()));
        ASSERT_EQ(Call(*stalled.back(), MSG_START_TLS, 0)->UIntStatus(), 1u);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ServerType(console, 3), 0x60001004u);
    for (const auto &peer : stalled)
        EXPECT_FALSE(peer->ClosedByAgent(0)) << "each waits for its own time limit";
}

// Peers that flood requests and never read their replies hold only their own channels: four without a
// key, each sending thousands of challenge requests with a small receive window, and one over TLS
// sending requests its certificate lets through. A logged-in console's round trips stay under a
// second throughout, and every flooding channel is closed at the transfer limit (30 seconds) after
// its replies stopped moving at its end, which is before the agent stops taking its requests: bytes
// the agent can still put into its own send buffer after that are no progress of the peer's. So it
// is closed within the limit from the last request the agent took, and not before the limit from
// when the peer's end last took a reply.
TEST_F(AgentTLSTest, PeersThatFloodAndNeverReadHoldOnlyTheirOwnChannels)
{
    CTestConsole console;
    ASSERT_TRUE(console.Connect(m_agent.Port()));
    ASSERT_TRUE(console.LogIn(kKey).bLoggedIn);

    CSvrTrans request;
    CConsoleLogin stranger("a key this agent does not hold");
    stranger.BuildChallenge(request);
    const ByteString challenge = ConsoleBytes(request);
    std::vector<CUniConn> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(DeafPeer(m_agent.Port()));
        ASSERT_TRUE(peers.back().Connected());
    }
    CTestConsole tls;
    tls.Connection() = DeafPeer(m_agent.Port());
    ASSERT_TRUE(tls.Connection().Connected());
    unsigned nStatus = 0;
    std::string error;
    ASSERT_TRUE(tls.StartTLS(nStatus, error)) << error;
    NewRequest(request, MSG_PING, 2);
    const ByteString ping = ConsoleBytes(request);

    std::vector<int> sockets{tls.Connection().Socket()};
    for (const CUniConn &peer : peers)
        sockets.push_back(peer.Socket());

    const auto start = Clock::now();
    std::vector<Clock::time_point> lastTaken(sockets.size());
    std::vector<std::thread> flooders;
    flooders.emplace_back([&] { lastTaken[0] = Flood(tls.Connection(), ping); });
    for (size_t i = 0; i < peers.size(); ++i)
        flooders.emplace_back([&, i] { lastTaken[i + 1] = Flood(peers[i], challenge); });

    std::vector<Clock::time_point> closedAt(sockets.size());
    std::vector<bool> closed(sockets.size());
    std::vector<std::string> queues(sockets.size());
    // What each peer's end holds of its replies, and when that last grew.
    std::vector<int> held(sockets.size(), -1);
    std::vector<Clock::time_point> lastGrew(sockets.size(), start);
    double dWorst = 0;
    while (SecondsSince(start) < 90 && std::find(closed.begin(), closed.end(), false) != closed.end()) {
        const auto before = Clock::now();
        ASSERT_EQ(ServerType(console, 3), 0x60001004u);
        dWorst = std::max(dWorst, SecondsSince(before));
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (closed[i])
                continue;
            int nHeld = 0;
            if (ioctl(sockets[i], FIONREAD, &nHeld) == 0 && nHeld != held[i]) {
                held[i] = nHeld;
                lastGrew[i] = Clock::now();
            }
            // The peer may not see the close: the agent's end of the connection sends it only after
            // the replies the peer never takes. Its state in the kernel's table shows it at once.
            AgentSide side = AgentSideOf(m_agent.Port(), sockets[i]);
            if (ClosedByAgent(sockets[i]) || (!side.state.empty() && side.state != "01")) {
                closed[i] = true;
                closedAt[i] = Clock::now();
            } else {
                queues[i] = std::move(side.queues);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread &flooder : flooders)
        flooder.join();
    EXPECT_LT(dWorst, 1.0) << "the logged-in console's worst round trip";
    for (size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(i == 0 ? std::string("the flooder on TLS") : "flooder " + std::to_string(i));
        ASSERT_TRUE(closed[i]) << "still open; its requests last taken " << SecondsSince(lastTaken[i])
                               << " s ago, the agent's side queues (sent, received) now " << queues[i];
        // The transfer limit after the replies stopped moving, with room for a busy machine: at most
        // that from the last request, at least that from the last reply the peer's end took.
        const double dSeconds = std::chrono::duration<double>(closedAt[i] - lastTaken[i]).count();
        const double dSinceTaken = std::chrono::duration<double>(closedAt[i] - lastGrew[i]).count();
        EXPECT_GT(dSinceTaken, 30 - 3);
        EXPECT_LT(dSeconds, 30 + 6);
    }
    EXPECT_TRUE(m_agent.WaitForOutput("Client count now ..: 1 / 64"));
}
} // namespace
