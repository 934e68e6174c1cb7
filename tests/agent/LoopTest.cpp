// The server loop in this process, turned one wait at a time on a clock the test sets: the stale scan,
// room for a console when every channel is taken, requests that stop half way, and urgent data.
#include "Loopback.h"
#include "SessionHarness.h"
#include "ShapedLoopback.h"
#include "TestConsole.h"
#include "TestLoop.h"

#include "agent/Browser.h"
#include "agent/ConsoleInput.h"
#include "agent/ServerApp.h"
#include "common/Config.h"
#include "tests/common/TempDir.h"
#include "transport/TransportLimits.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace
{
time_t &g_tNow = CTestLoop::s_tNow;

// A console that takes the bytes of a reply on a thread of its own (the transfer limit of this process
// would end a receive of its own while the loop is away): as soon as they arrive, or at a pace
// (nChunk bytes every pause), and only the first nStopAfter of them, when given. It reads until the
// whole message has come, it has taken what it takes, the agent closes, or nothing comes for 30
// seconds.
class CPromptReader
{
public:
    explicit CPromptReader(CTestConsole &console, size_t nChunk = 1 << 16,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(0), size_t nStopAfter = SIZE_MAX)
        : m_nChunk(nChunk), m_pause(pause), m_nStopAfter(nStopAfter),
          m_thread([this, socket = console.Connection().Socket()] { Read(socket); })
    {
    }
    ~CPromptReader() { Join(); }
    CPromptReader(const CPromptReader &) = delete;
    CPromptReader &operator=(const CPromptReader &) = delete;

    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // After Join: the size of the message as its first word gives it, the bytes that came, and when
    // the reader stopped taking them.
    size_t Message() const { return m_nMessage; }
    size_t Received() const { return m_nReceived; }
    std::chrono::steady_clock::time_point Stopped() const { return m_stopped; }

private:
    void Read(int socket)
    {
        std::vector<unsigned char> buffer(m_nChunk);
        while ((m_nMessage == 0 || m_nReceived < m_nMessage) && m_nReceived < m_nStopAfter) {
            pollfd entry{socket, POLLIN, 0};
            const size_t nAsk = std::min(buffer.size(), m_nStopAfter - m_nReceived);
            const ssize_t n = poll(&entry, 1, 30000) == 1 ? recv(socket, buffer.data(), nAsk, 0) : -1;
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n && m_nReceived + size_t(i) < 4; ++i)
                m_nMessage |= size_t(buffer[size_t(i)]) << (8 * (m_nReceived + size_t(i)));
            m_nReceived += size_t(n);
            std::this_thread::sleep_for(m_pause);
        }
        m_stopped = std::chrono::steady_clock::now();
    }

    const size_t m_nChunk;
    const std::chrono::milliseconds m_pause;
    const size_t m_nStopAfter;
    size_t m_nReceived = 0;
    size_t m_nMessage = 0;
    std::chrono::steady_clock::time_point m_stopped{};
    std::thread m_thread;
};

class LoopTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_app = std::make_unique<CServerApp>();
        m_loop = std::make_unique<CTestLoop>(*m_app);
        ASSERT_TRUE(m_loop->Started());
    }
    void TearDown() override
    {
        m_loop.reset();
        m_link.reset();
        SetTransferTimeLimit(TRANS_DEFAULT_TIME_LIMIT);
        if (!m_savedDir.empty())
            snprintf(m_szDir, sizeof m_szDir, "%s", m_savedDir.c_str());
    }

    void Turn() { m_loop->Turn(); }
    // A console the loop has accepted (with a receive buffer of nReceiveBuffer bytes, CTestConsole).
    std::unique_ptr<CTestConsole> Accepted(int nReceiveBuffer = 0) { return m_loop->Accepted(nReceiveBuffer); }

    // From here on the loop and its consoles are in a network namespace of the test's own, whose
    // loopback is shaped to nBytesPerSecond: the loop starts anew there. The reason when it cannot.
    std::string OnShapedLink(unsigned nBytesPerSecond)
    {
        m_loop.reset();
        m_link.reset();  // back home first: a namespace made from another is no way home
        m_link = std::make_unique<CShapedLoopback>(nBytesPerSecond);
        if (!m_link->Entered())
            return m_link->Why();
        m_app = std::make_unique<CServerApp>();
        m_loop = std::make_unique<CTestLoop>(*m_app);
        return m_loop->Started() ? std::string() : "the loop did not start";
    }

    // A console with a receive buffer of 4 KiB, accepted on channel 1 by a loop with the time limit
    // dLimit, over a link shaped to nLinkRate bytes a second (0: not shaped), the agent's send buffer
    // of its connection nAgentSendBuffer bytes; null, with the reason in strWhy, where such a link
    // cannot be made here.
    std::unique_ptr<CTestConsole> ConsoleOnLink(unsigned nLinkRate, double dLimit, int nAgentSendBuffer,
                                                std::string &strWhy)
    {
        if (nLinkRate && !(strWhy = OnShapedLink(nLinkRate)).empty())
            return nullptr;
        SetTransferTimeLimit(std::chrono::milliseconds(int(dLimit * 1000)));
        auto console = Accepted(4096);
        if (!SetSendBuffer(m_app->Session(1).Connection().Socket(), nAgentSendBuffer)) {
            strWhy = "the agent's send buffer cannot be set";
            return nullptr;
        }
        return console;
    }

    // Turns the loop while the channel is in use and goOn() holds, for at most dSeconds: a turn only
    // when the loop has something to do on the channel (its replies wait, and the loop looks at them at
    // least once a second; or its socket shows an event), so that a loop with nothing due never holds
    // the test.
    template <typename GoOn>
    void TurnWhile(int nChannel, double dSeconds, GoOn goOn)
    {
        CSession &session = m_app->Session(nChannel);
        const auto start = std::chrono::steady_clock::now();
        while (session.InUse() && goOn() &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < dSeconds) {
            pollfd entry{session.Connection().Socket(), POLLIN, 0};
            if (session.Waiting() || poll(&entry, 1, 100) > 0)
                Turn();
        }
    }
    // Turns the loop until done() holds, and no longer than about dSeconds: a console then connects,
    // so that a loop with nothing due comes back from its wait. How many turns it took.
    template <typename Done>
    int TurnsUntil(double dSeconds, Done done)
    {
        std::atomic<bool> bDone{false};
        std::thread waker([this, &bDone, dSeconds] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
            while (!bDone && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            CTestConsole late;
            if (!bDone && late.Connect(m_loop->Port()))
                while (!bDone)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        int nTurns = 0;
        const auto start = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(dSeconds)) {
            Turn();
            ++nTurns;
        }
        bDone = true;
        waker.join();
        return nTurns;
    }
    int TurnsUntilEnded(int nChannel, double dSeconds)
    {
        return TurnsUntil(dSeconds, [this, nChannel] { return m_app->Session(nChannel).InUse() == 0; });
    }
    // The agent's send buffer of the channel's accepted connection: small, so that a reply waits in
    // its queue rather than in the sockets, or large, so that a reply goes into the sockets (past the
    // system's bound for others, where the test may).
    void SetAgentSendBuffer(int nChannel, int nBytes = 4096)
    {
        ASSERT_TRUE(SetSendBuffer(m_app->Session(nChannel).Connection().Socket(), nBytes));
    }
    static bool SetSendBuffer(int socket, int nBytes)
    {
        return setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &nBytes, sizeof nBytes) == 0 ||
               setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &nBytes, sizeof nBytes) == 0;
    }

    // Turns the loop (a pass serves one request of a channel) until the channel's replies wait for its
    // console, or it has ended, or its requests have run out.
    void TurnUntilWaiting(int nChannel)
    {
        CSession &session = m_app->Session(nChannel);
        while (session.InUse() && !session.Waiting()) {
            int nUnread = 0;
            ioctl(session.Connection().Socket(), FIONREAD, &nUnread);
            if (!session.Input().Partial() && nUnread == 0)
                return;
            Turn();
        }
    }

    // Op 9 of the console of nChannel makes its feedback connection to a listener of the test's, with
    // small socket buffers at both ends, so that replies soon fill what the sockets hold (or, with
    // nAgentSendBuffer, a larger one at the agent's end): the console's end (socket -1 when it could
    // not be made), op 9's reply in it unread.
    CUniConn FeedbackConnection(CTestConsole &console, int nChannel, int nAgentSendBuffer = 4096)
    {
        sockaddr_in address{};
        const CDescriptor listener = ListenOnLoopback(address);
        const int nWindow = 4096;
        CSvrTrans request;
        NewRequest(request, MSG_HOST_INIT, 0);
        request.AddPort(ntohs(address.sin_port));
        if (!listener.Valid() || setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &nWindow, sizeof nWindow) != 0 ||
            !console.Send(request))
            return CUniConn();
        for (int nTurn = 0; nTurn < 10 && (nTurn == 0 || m_app->Session(nChannel).FeedbackWaiting()); ++nTurn)
            Turn();  // the connect begins, stands, and op 9's reply goes out on it
        const CUniConn &client = CSessionTestPeer::Feedback(m_app->Session(nChannel));
        if (!client.Connected() || !SetSendBuffer(client.Socket(), nAgentSendBuffer))
            return CUniConn();
        return CUniConn(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Sends nCount server-type requests answered on the feedback connection, then, when nOwnMessage
    // is not 0, one answered on the console's own connection with that message number.
    static void SendFeedbackRequests(CTestConsole &console, int nCount, unsigned nOwnMessage = 0)
    {
        CSvrTrans request;
        ByteString requests;
        for (int i = 0; i < nCount; ++i) {
            NewRequest(request, MSG_GET_SVR_TYPE, 0);
            const ByteString one = ClearBytes(request);
            requests.insert(requests.end(), one.begin(), one.end());
        }
        if (nOwnMessage) {
            NewRequest(request, MSG_GET_SVR_TYPE, 0);
            request.AddReplySender(1);
            request.AddMessage(nOwnMessage);
            const ByteString own = ClearBytes(request);
            requests.insert(requests.end(), own.begin(), own.end());
        }
        ASSERT_EQ(console.Connection().Send(reinterpret_cast<const char *>(requests.data()), unsigned(requests.size())),
                  int(requests.size()));
    }
    // After its feedback connection was given up: a reply routed there is lost, reported as a failed
    // send, and the console's own request (nMessage) is served on its connection; the session goes on.
    void ExpectFeedbackLostAndOwnServed(CTestConsole &console, int nChannel, unsigned nMessage)
    {
        ASSERT_NO_FATAL_FAILURE(SendFeedbackRequests(console, 1, nMessage));
        testing::internal::CaptureStdout();
        CSvrTrans reply;
        for (int nTurn = 0; nTurn < 10 && !console.Receive(reply, 0); ++nTurn)
            Turn();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply.UIntMessage(), nMessage);
        EXPECT_NE(printed.find("Error sending"), std::string::npos) << printed;
        EXPECT_EQ(m_app->Session(nChannel).InUse(), 1u);
        EXPECT_TRUE(console.Silent(100)) << "a reply of the feedback route came on the console's own connection";
    }

    // A request that the loop serves in this thread: sent, one turn, the reply (op 0 when none).
    unsigned ServerType(CTestConsole &console)
    {
        CSvrTrans request;
        NewRequest(request, MSG_GET_SVR_TYPE);
        if (!console.Send(request))
            return 0;
        Turn();
        CSvrTrans reply;
        return console.Receive(reply, 1000) ? reply.UIntType() : 0;
    }

    // The console of nChannel, logged in, asks for strFile filled with nSize bytes; after one turn its
    // reply waits for the console to read it (unless !bWaits: it may have gone into the sockets whole).
    // AskForFile asks for a file written before.
    void AskForALargeFile(CTestConsole &console, int nChannel, const std::string &strFile, unsigned nSize,
                          bool bWaits = true)
    {
        WriteLargeFile(strFile, nSize);
        AskForFile(console, nChannel, strFile, nSize, bWaits);
    }
    static void WriteLargeFile(const std::string &strFile, unsigned nSize)
    {
        std::ofstream out(strFile, std::ios::binary);
        out << std::string(nSize, 'L');
    }
    void AskForFile(CTestConsole &console, int nChannel, const std::string &strFile, unsigned nSize,
                    bool bWaits = true)
    {
        CSessionTestPeer::SetAuthenticated(m_app->Session(nChannel), 3);
        CSvrTrans request;
        NewRequest(request, MSG_SVR_BROWSER, 2);
        request.AddMessage(BROWSE_READ_BINARY);
        request.AddAddress(strFile.c_str());
        request.AddOffset(0);
        request.AddLength(nSize);
        ASSERT_TRUE(console.Send(request));
        Turn();
        ASSERT_TRUE(m_app->Session(nChannel).Waiting() || !bWaits);
    }

    // The logged-in console of nChannel stores hold.sh, which makes the file "started" in dir and
    // sleeps szSeconds, in dir, the loop's script directory until the test ends.
    void StoreHoldScript(const TempDir &dir, CTestConsole &console, int nChannel, const char *szSeconds)
    {
        chmod(dir.Path().c_str(), 0700);
        if (m_savedDir.empty())
            m_savedDir = m_szDir;
        snprintf(m_szDir, sizeof m_szDir, "%s", dir.Path().c_str());
        CSessionTestPeer::SetAuthenticated(m_app->Session(nChannel), 3);
        CSvrTrans request;
        NewRequest(request, MSG_SEND_SCRIPT, 2);
        request.AddScriptFileInput("hold.sh");
        CTransStringArray script;
        script.SetAt(0, "#!/bin/sh");
        script.SetAt(1, ("touch '" + (dir / "started") + "'").c_str());
        script.SetAt(2, (std::string("sleep ") + szSeconds).c_str());
        request.AddScriptInput(script);
        request.AddReplySender(1);
        ASSERT_TRUE(console.Send(request));
        Turn();
        CSvrTrans reply;
        ASSERT_TRUE(console.Receive(reply, 1000));
        ASSERT_EQ(reply.UIntStatus(), 1u);
    }
    // The request that runs hold.sh.
    static void RunHoldScript(CSvrTrans &request)
    {
        NewRequest(request, MSG_RUN_SCRIPT, 2);
        request.AddScriptFileInput("hold.sh");
        request.AddScriptFileOutput("hold.out");
    }
    // The console that stored hold.sh runs it, a script a turn, while goOn() holds, at most nMax
    // times: how many ran. Each is asked for before the turn that runs it, so the loop never waits.
    template <typename GoOn>
    int RunHoldScriptsWhile(CTestConsole &busy, int nMax, GoOn goOn)
    {
        int nScripts = 0;
        for (; nScripts < nMax && goOn(); ++nScripts) {
            CSvrTrans request, reply;
            RunHoldScript(request);
            if (!busy.Send(request)) {
                ADD_FAILURE() << "script " << nScripts + 1 << " not sent";
                break;
            }
            Turn();
            if (!busy.Receive(reply, 5000)) {
                ADD_FAILURE() << "script " << nScripts + 1 << " not answered";
                break;
            }
        }
        return nScripts;
    }

    std::unique_ptr<CShapedLoopback> m_link;  // before the loop: it goes last
    std::unique_ptr<CServerApp> m_app;
    std::unique_ptr<CTestLoop> m_loop;
    std::string m_savedDir;  // the script directory before StoreHoldScript
};

TEST_F(LoopTest, SessionsSilentForFourHoursAreDroppedOthersStay)
{
    auto silent = Accepted();
    auto active = Accepted();
    g_tNow += 10000;
    EXPECT_EQ(ServerType(*active), 0x60001004u);  // renews its message time
    g_tNow += 4401;                               // the silent one now 14401 s since it connected
    Turn();                                       // the scan is due: no waiting
    EXPECT_TRUE(silent->ClosedByAgent(1000));
    EXPECT_EQ(m_app->Comms().ClientCount(), 1u);
    EXPECT_EQ(ServerType(*active), 0x60001004u);

    // A clock set back makes no session look stale.
    g_tNow -= 100000;
    CServerAppTestPeer::Scan(*m_app);
    EXPECT_EQ(ServerType(*active), 0x60001004u);
    EXPECT_EQ(m_app->Comms().ClientCount(), 1u);
}

// After the clock is set back, the hourly scan counts its hour from the new time, not from a last
// scan that now lies in the future.
TEST_F(LoopTest, AClockSetBackDelaysTheStaleScanByNoMoreThanItsHour)
{
    auto active = Accepted();
    g_tNow -= 100000;
    auto silent = Accepted();
    g_tNow += 14401;
    EXPECT_EQ(ServerType(*active), 0x60001004u);  // a turn after which the scan is due
    EXPECT_TRUE(silent->ClosedByAgent(1000));
    EXPECT_EQ(m_app->Comms().ClientCount(), 1u);
}

TEST_F(LoopTest, AStrangerPastItsLoginGraceMakesRoomForTheSixtyFifthConsole)
{
    std::vector<std::unique_ptr<CTestConsole>> consoles;
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i)
        consoles.push_back(Accepted());
    ASSERT_EQ(m_app->Comms().ClientCount(), 64u);
    CSessionTestPeer::SetAuthenticated(m_app->Session(1), 3);  // channel 1 has logged in

    // Within their two minutes the strangers are left alone: the newcomer is turned away.
    g_tNow += 100;
    auto turnedAway = Accepted();
    EXPECT_TRUE(turnedAway->ClosedByAgent(1000));

    // The first stranger (channel 2) keeps talking, yet it connected first: once two minutes have
    // passed since, it goes, and the logged-in console stays.
    g_tNow += 10;
    EXPECT_EQ(ServerType(*consoles[1]), 0x60001004u);
    g_tNow += 11;
    auto newcomer = Accepted();
    EXPECT_TRUE(consoles[1]->ClosedByAgent(1000));
    EXPECT_EQ(ServerType(*newcomer), 0x60001004u);
    EXPECT_EQ(ServerType(*consoles[0]), 0x60001004u);
    EXPECT_EQ(ServerType(*consoles[2]), 0x60001004u);
    EXPECT_EQ(m_app->Comms().ClientCount(), 64u);
}

TEST_F(LoopTest, ARequestThatStopsHalfWayEndsOnlyItsChannel)
{
    SetTransferTimeLimit(std::chrono::milliseconds(200));
    auto stalled = Accepted();
    auto other = Accepted();
    const unsigned char partial[20] = {0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, MSG_GET_SVR_TYPE};
    ASSERT_EQ(stalled->Connection().Send(reinterpret_cast<const char *>(partial), sizeof partial), 20);
    Turn();  // gathers the 20 bytes
    Turn();  // wakes at the request's time limit
    EXPECT_TRUE(stalled->ClosedByAgent(1000));
    EXPECT_EQ(ServerType(*other), 0x60001004u);
    EXPECT_EQ(m_app->Comms().ClientCount(), 1u);
}

// TCP may deliver a request's last few bytes on their own; the wait must report them however few.
TEST_F(LoopTest, ARequestWhoseLastBytesComeAloneIsServed)
{
    SetTransferTimeLimit(std::chrono::milliseconds(500));
    auto console = Accepted();
    CSvrTrans request;
    NewRequest(request, MSG_GET_SVR_TYPE, 0);
    const ByteString bytes = ClearBytes(request);
    for (const size_t nTail : {size_t(1), size_t(5), size_t(15)}) {
        const size_t nHead = bytes.size() - nTail;
        ASSERT_EQ(console->Connection().Send(reinterpret_cast<const char *>(bytes.data()), unsigned(nHead)), int(nHead));
        Turn();  // gathers the head
        ASSERT_EQ(console->Connection().Send(reinterpret_cast<const char *>(bytes.data()) + nHead, unsigned(nTail)),
                  int(nTail));
        Turn();
        CSvrTrans reply;
        ASSERT_TRUE(console->Receive(reply, 0)) << "a tail of " << nTail << " bytes";
        EXPECT_EQ(reply.UIntType(), 0x60001004u);
    }
}

// A console that sends requests and takes no replies holds only its own channel: its requests wait
// while its replies do, every other console is served at once, and once its replies have made no
// progress for the time limit the channel ends.
TEST_F(LoopTest, AConsoleThatTakesNoRepliesHoldsOnlyItsOwnChannelUntilTheTimeLimit)
{
    SetTransferTimeLimit(std::chrono::milliseconds(300));
    // Small socket buffers on both sides, so that the replies soon fill what the sockets can hold.
    CUniConn deaf(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int nWindow = 4096;
    ASSERT_EQ(setsockopt(deaf.Socket(), SOL_SOCKET, SO_RCVBUF, &nWindow, sizeof nWindow), 0);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(m_loop->Port());
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(deaf.Socket(), reinterpret_cast<const sockaddr *>(&agent), sizeof agent), 0);
    Turn();
    ASSERT_EQ(setsockopt(m_app->Session(1).Connection().Socket(), SOL_SOCKET, SO_SNDBUF, &nWindow, sizeof nWindow),
              0);
    auto other = Accepted();

    // Host initialisations without a feedback port: open before login, each answered with the host
    // lines. Far more replies than the sockets hold, all in one go.
    CSvrTrans request;
    NewRequest(request, MSG_HOST_INIT, 0);
    request.AddPort(0);
    const ByteString one = ClearBytes(request);
    ByteString requests;
    for (int i = 0; i < 1000; ++i)
        requests.insert(requests.end(), one.begin(), one.end());
    ASSERT_EQ(deaf.Send(reinterpret_cast<const char *>(requests.data()), unsigned(requests.size())),
              int(requests.size()));

    TurnUntilWaiting(1);
    ASSERT_TRUE(m_app->Session(1).Waiting()) << "replies wait for the console to read them";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ServerType(*other), 0x60001004u);
    for (int nTurn = 0; nTurn < 20 && m_app->Session(1).InUse(); ++nTurn)
        Turn();
    EXPECT_EQ(m_app->Session(1).InUse(), 0u) << "given up once its replies made no progress";
    EXPECT_EQ(m_app->Comms().ClientCount(), 1u);
    EXPECT_EQ(ServerType(*other), 0x60001004u);
    deaf.Disconnect();
}

// Back-pressure drops nothing: a console that sends many requests at once and reads its replies only
// later gets every reply, in order.
TEST_F(LoopTest, RequestsSentWhileRepliesWaitAreAllAnsweredInOrder)
{
    SetTransferTimeLimit(std::chrono::milliseconds(2000));
    auto console = Accepted();
    auto other = Accepted();
    const int nWindow = 4096;
    ASSERT_EQ(setsockopt(m_app->Session(1).Connection().Socket(), SOL_SOCKET, SO_SNDBUF, &nWindow, sizeof nWindow),
              0);
    constexpr int kRequests = 5000;
    ByteString requests;
    for (int i = 0; i < kRequests; ++i) {
        CSvrTrans request;
        NewRequest(request, MSG_GET_SVR_TYPE, 0);
        request.AddMessage(unsigned(i));
        const ByteString one = ClearBytes(request);
        requests.insert(requests.end(), one.begin(), one.end());
    }
    ASSERT_EQ(console->Connection().Send(reinterpret_cast<const char *>(requests.data()), unsigned(requests.size())),
              int(requests.size()));
    TurnUntilWaiting(1);
    ASSERT_TRUE(m_app->Session(1).Waiting());

    std::atomic<int> nReplies{0};
    std::atomic<bool> bInOrder{true};
    std::thread reader([&] {
        CSvrTrans reply;
        while (nReplies < kRequests && console->Receive(reply, 2000)) {
            if (reply.UIntMessage() != unsigned(nReplies))
                bInOrder = false;
            ++nReplies;
        }
    });
    // Each request of the other console is a turn of the loop that cannot wait for nothing.
    for (int nTurn = 0; nTurn < 100000 && nReplies < kRequests && m_app->Session(1).InUse(); ++nTurn)
        ASSERT_EQ(ServerType(*other), 0x60001004u);
    reader.join();
    EXPECT_EQ(nReplies, kRequests);
    EXPECT_TRUE(bInOrder);
}

// A logged-in console that keeps taking its reply gets all of it, however slow its link: its replies
// have no time limit of their own, and only time in which its end takes no byte counts against them.
// Each reply here takes about 5 s, far longer than the limit and its size at 64 KiB/s (2 + 1.25 s), the
// limit of a keyless console's reply: on an unshaped link with a console that reads 1 KiB every 60 ms
// (about 16 KiB/s), and on a link shaped to 16 KiB/s with a console that reads at once. The reply waits
// in the agent's queue, not in the sockets.
TEST_F(LoopTest, ALoggedInConsoleThatKeepsTakingItsReplyGetsItHoweverSlowItsLink)
{
    constexpr double kLimit = 2;
    constexpr unsigned kSize = 80u << 10;
    const struct {
        const char *name;
        unsigned nLinkRate;  // bytes a second; 0: not shaped
        size_t nChunk;       // the console reads that much
        int nPauseMs;        // then waits that long
    } cases[] = {
        {"a console that reads 1 KiB every 60 ms", 0, 1024, 60},
        {"a link shaped to 16 KiB/s", 16u << 10, 1u << 16, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string strWhy;
        auto console = ConsoleOnLink(c.nLinkRate, kLimit, 4096, strWhy);
        if (!console)
            GTEST_SKIP() << strWhy;
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(AskForALargeFile(*console, 1, dir / "large", kSize));
        CPromptReader reader(*console, c.nChunk, std::chrono::milliseconds(c.nPauseMs));
        CSession &session = m_app->Session(1);
        TurnWhile(1, 30, [&session] { return session.Waiting(); });  // until the reply is out, or given up
        reader.Join();
        EXPECT_GT(reader.Message(), size_t(kSize));
        EXPECT_EQ(reader.Received(), reader.Message()) << "the reply was given up";
        EXPECT_EQ(m_app->Session(1).InUse(), 1u);
    }
}

// A console that stops taking its reply is given up at the time limit from when its end stopped
// taking bytes (shortly after the console stopped reading, once its own buffer is full), not twice
// the limit, whether the rest of the reply still waits in the agent's queue or has all gone into the
// sockets, where no reply of the loop waits any more: over a link shaped to 16 KiB/s and over an
// unshaped one. The loop does not wake to look meanwhile: the system keeps the time of bytes in the
// sockets.
TEST_F(LoopTest, AConsoleThatStopsTakingItsReplyIsGivenUpAtTheLimitFromWhenItStopped)
{
    constexpr double kLimit = 3;
    const struct {
        const char *name;
        unsigned nLinkRate;  // bytes a second; 0: not shaped
        unsigned nSize;
        int nAgentSendBuffer;  // small: the rest waits in the queue; large: it fits the sockets
    } cases[] = {
        {"unshaped, the rest in the agent's queue", 0, 1u << 20, 4096},
        {"unshaped, the reply in the sockets", 0, 1u << 20, 4 << 20},
        {"shaped to 16 KiB/s, the rest in the agent's queue", 16u << 10, 64u << 10, 4096},
        {"shaped to 16 KiB/s, the reply in the sockets", 16u << 10, 32u << 10, 4 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string strWhy;
        auto console = ConsoleOnLink(c.nLinkRate, kLimit, c.nAgentSendBuffer, strWhy);
        if (!console)
            GTEST_SKIP() << strWhy;
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(AskForALargeFile(*console, 1, dir / "large", c.nSize, false));
        CPromptReader reader(*console, 1024, std::chrono::milliseconds(0), 16u << 10);
        if (c.nAgentSendBuffer > int(c.nSize)) {
            for (int nTurn = 0; nTurn < 10 && m_app->Session(1).Waiting(); ++nTurn)
                Turn();
            ASSERT_FALSE(m_app->Session(1).Waiting()) << "the reply did not go into the sockets whole";
        }
        const int nTurns = TurnsUntilEnded(1, 4 * kLimit);
        const auto ended = std::chrono::steady_clock::now();
        reader.Join();
        ASSERT_EQ(reader.Received(), size_t(16u << 10));
        EXPECT_EQ(m_app->Session(1).InUse(), 0u) << "not given up";
        const double dSeconds = std::chrono::duration<double>(ended - reader.Stopped()).count();
        EXPECT_GE(dSeconds, kLimit);
        // Room for the console's end to fill, for the loop's looks at what it took (one a second) and
        // for a busy machine; not twice the limit.
        EXPECT_LT(dSeconds, kLimit + 2) << "given up long after the console stopped";
        // The passes that write the reply, the loop's looks at it while it waits (one a second) and
        // the end: no spinning.
        EXPECT_LT(nTurns, 30) << "woken over and over";
    }
}

// A console still taking a long reply is not idle, however long ago it asked for it: the stale scan
// drops a session only once none of its replies is on its way (in the agent's queue, or in the
// sockets and not taken by the console's end) and it has been silent for the idle limit since it was
// last seen taking them. Here the agent's clock passes four hours while the reply waits in the queue,
// and again while its last bytes wait in the sockets.
TEST_F(LoopTest, AConsoleStillTakingItsReplyIsNotStale)
{
    TempDir dir;
    constexpr unsigned kSize = 1u << 20;
    auto console = Accepted(4096);
    ASSERT_NO_FATAL_FAILURE(SetAgentSendBuffer(1));
    ASSERT_NO_FATAL_FAILURE(AskForALargeFile(*console, 1, dir / "large", kSize));
    CSession &session = m_app->Session(1);
    g_tNow += 14401;
    Turn();  // the stale scan is due: the loop does not wait
    ASSERT_EQ(session.InUse(), 1u) << "dropped while its reply waited in the queue";

    // The console takes all but the last bytes, and the agent's own send buffer takes those: the
    // queue empties, and they wait in the sockets.
    ASSERT_NO_FATAL_FAILURE(SetAgentSendBuffer(1, 1 << 20));
    size_t nLeft = 0;
    {
        CPromptReader reader(*console, 1u << 16, std::chrono::milliseconds(0), kSize - (64u << 10));
        for (int nTurn = 0; nTurn < 100000 && session.Waiting(); ++nTurn)
            Turn();
        reader.Join();
        nLeft = reader.Message() - reader.Received();
    }
    ASSERT_EQ(session.Connection().Unsent(), 0u);
    int nUntaken = 0;
    ASSERT_EQ(ioctl(session.Connection().Socket(), SIOCOUTQ, &nUntaken), 0);
    ASSERT_GT(nUntaken, 0) << "the last bytes are in the sockets";
    g_tNow += 14401;
    Turn();
    ASSERT_EQ(session.InUse(), 1u) << "dropped while the last bytes of its reply waited in the sockets";

    // Once it has taken them and stays silent, it is idle from when it was last seen taking them.
    CPromptReader rest(*console, 1u << 16, std::chrono::milliseconds(0), nLeft);
    rest.Join();
    ASSERT_EQ(rest.Received(), nLeft);
    g_tNow += 3601;
    Turn();
    EXPECT_EQ(session.InUse(), 1u) << "not idle for the limit yet";
    g_tNow += 14401;
    Turn();
    EXPECT_EQ(session.InUse(), 0u) << "idle past the limit";
}

// A large reply that its console reads slowly goes out piece by piece, while every other console is
// served between the pieces.
TEST_F(LoopTest, ALargeReplyReadSlowlyHoldsOnlyItsOwnChannel)
{
    SetTransferTimeLimit(std::chrono::milliseconds(2000));
    TempDir dir;
    constexpr unsigned kSize = 16u << 20;
    auto slow = Accepted();
    auto other = Accepted();
    ASSERT_NO_FATAL_FAILURE(AskForALargeFile(*slow, 1, dir / "large", kSize));
    EXPECT_EQ(ServerType(*other), 0x60001004u);

    // The slow console reads its reply now, at its own pace (a receive of its own would have to be
    // done within this process's short transfer limit, however busy the machine); the other keeps
    // asking meanwhile.
    CPromptReader console(*slow);
    // Each request of the other console is a turn of the loop that cannot wait for nothing.
    for (int nTurn = 0; nTurn < 100000 && m_app->Session(1).Waiting(); ++nTurn)
        ASSERT_EQ(ServerType(*other), 0x60001004u);
    console.Join();
    EXPECT_GT(console.Message(), size_t(kSize));
    EXPECT_EQ(console.Received(), console.Message()) << "the reply was given up";
    EXPECT_EQ(m_app->Session(1).InUse(), 1u);
}

// The time limit of replies counts what the console does, not how long the loop was held elsewhere
// (a long script of another console, say): a console that reads all along keeps its reply even when
// the loop comes back to it only after the limit.
TEST_F(LoopTest, RepliesAreNotGivenUpForTheTimeTheLoopWasHeldElsewhere)
{
    SetTransferTimeLimit(std::chrono::milliseconds(2000));
    TempDir dir;
    constexpr unsigned kSize = 4u << 20;
    auto reader = Accepted();
    ASSERT_NO_FATAL_FAILURE(AskForALargeFile(*reader, 1, dir / "large", kSize));

    CPromptReader console(*reader);
    // The loop is away for longer than the limit; the console takes what the sockets hold meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    for (int nTurn = 0; nTurn < 100000 && m_app->Session(1).Waiting(); ++nTurn)
        Turn();
    console.Join();  // the whole reply, or the end of the connection
    EXPECT_GT(console.Message(), size_t(kSize));
    EXPECT_EQ(console.Received(), console.Message()) << "the reply was given up";
    EXPECT_EQ(m_app->Session(1).InUse(), 1u);
}

// Passes that last longer than a reply's whole time limit (its limit and its size at 64 KiB/s) cost
// a console that takes every byte offered nothing: only the time the loop waits on its socket while
// it takes no bytes counts. Here another console's script holds the loop for 10 s in the pass that
// begins a reply of 520 KiB (its own limit 1.5 + 8.1 s), which then goes out a pass's share at a
// time.
TEST_F(LoopTest, AConsoleThatTakesEveryByteKeepsItsReplyHoweverLongThePasses)
{
    SetTransferTimeLimit(std::chrono::milliseconds(1500));
    TempDir dir;
    constexpr unsigned kSize = 520u << 10;  // more than two passes' share of the loop's writes
    auto reader = Accepted();
    auto busy = Accepted();
    ASSERT_NO_FATAL_FAILURE(StoreHoldScript(dir, *busy, 2, "10"));

    // The reply begins in the pass that then runs the script.
    CSvrTrans request;
    RunHoldScript(request);
    ASSERT_TRUE(busy->Send(request));
    CPromptReader console(*reader);
    ASSERT_NO_FATAL_FAILURE(AskForALargeFile(*reader, 1, dir / "large", kSize));
    for (int nTurn = 0; nTurn < 100000 && m_app->Session(1).Waiting(); ++nTurn)
        Turn();
    console.Join();
    CSvrTrans reply;
    ASSERT_TRUE(busy->Receive(reply, 1000)) << "the script ran";
    EXPECT_GT(console.Message(), size_t(kSize));
    EXPECT_EQ(console.Received(), console.Message()) << "the reply was given up";
    EXPECT_EQ(m_app->Session(1).InUse(), 1u);
}

// A console that takes nothing, or sends nothing more of a request, is given up at the first chance
// after the time limit, however busy other consoles keep the loop: its socket stayed full (or empty)
// across their passes, so they count against it even though the loop never waited long. Here another
// console's requests (a short script each) are there whenever the loop looks, so every wait ends at
// once.
TEST_F(LoopTest, AConsoleThatTakesNothingIsGivenUpWhileOthersKeepTheLoopBusy)
{
    SetTransferTimeLimit(std::chrono::milliseconds(300));
    TempDir dir;
    auto deaf = Accepted();
    auto busy = Accepted();
    auto stalled = Accepted();
    ASSERT_NO_FATAL_FAILURE(StoreHoldScript(dir, *busy, 2, "0.1"));

    // Small socket buffers, so that the reply soon fills what they hold.
    const int nWindow = 4096;
    ASSERT_EQ(setsockopt(deaf->Connection().Socket(), SOL_SOCKET, SO_RCVBUF, &nWindow, sizeof nWindow), 0);
    ASSERT_EQ(setsockopt(m_app->Session(1).Connection().Socket(), SOL_SOCKET, SO_SNDBUF, &nWindow, sizeof nWindow),
              0);
    ASSERT_NO_FATAL_FAILURE(AskForALargeFile(*deaf, 1, dir / "large", 1u << 20));
    const unsigned char partial[20] = {0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, MSG_GET_SVR_TYPE};
    ASSERT_EQ(stalled->Connection().Send(reinterpret_cast<const char *>(partial), sizeof partial), 20);

    // Scripts of 0.1 s or more: ten times the limit.
    constexpr int kScripts = 30;
    const int nScripts = RunHoldScriptsWhile(
        *busy, kScripts, [this] { return m_app->Session(1).InUse() || m_app->Session(3).InUse(); });
    EXPECT_EQ(m_app->Session(1).InUse(), 0u) << "the reply held its channel while the loop never waited";
    EXPECT_EQ(m_app->Session(3).InUse(), 0u) << "the request held its channel while the loop never waited";
    EXPECT_LT(nScripts, kScripts);
    EXPECT_EQ(m_app->Comms().ClientCount(), 1u);
}

// A console with the system's usual socket sizes that asks for a large file and reads nothing is given
// up at the time limit from its request's reply. The agent's own end of the connection still takes
// bytes at the limit (the wait stops reporting it writable long before it is full): bytes that only
// move into the agent's own send buffer are no progress of the console's.
TEST_F(LoopTest, AConsoleThatTakesNothingIsGivenUpAtTheLimitHoweverMuchItsSocketStillTakes)
{
    constexpr double kLimit = 10;
    SetTransferTimeLimit(std::chrono::milliseconds(int(kLimit * 1000)));
    TempDir dir;
    constexpr unsigned kSize = 8u << 20;
    WriteLargeFile(dir / "large", kSize);
    auto deaf = Accepted();
    // From the request's reply: the pass that builds it (8 MiB read and enciphered, seconds on a busy
    // machine) is the agent's time, not the console's.
    ASSERT_NO_FATAL_FAILURE(AskForFile(*deaf, 1, dir / "large", kSize));
    const auto start = std::chrono::steady_clock::now();
    const auto secondsSince = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (m_app->Session(1).InUse() && secondsSince() < 4 * kLimit)
        Turn();
    const double dSeconds = secondsSince();
    EXPECT_EQ(m_app->Session(1).InUse(), 0u);
    // The limit, and room for the loop's looks at the reply (one a second) and for a busy machine,
    // on which filling the console's receive buffer takes seconds; not twice the limit.
    EXPECT_GE(dSeconds, kLimit);
    EXPECT_LT(dSeconds, 1.5 * kLimit) << "given up after its reply stood still for twice the limit";
}

// A console that asks for chunk after chunk and reads none of them is given up at the time limit after
// its end stopped taking them, though the agent's own end of the connection still takes each reply
// whole: a loop slow enough (here, by the test's pace) fills a send buffer of megabytes reply by
// reply, never finds the socket full and never keeps a reply waiting, yet nothing it wrote after the
// console's end was full reached the console.
TEST_F(LoopTest, RepliesThatOnlyFillTheAgentsOwnBufferAreNoProgress)
{
    constexpr double kLimit = 2;
    SetTransferTimeLimit(std::chrono::milliseconds(int(kLimit * 1000)));
    TempDir dir;
    constexpr unsigned kChunk = 64u << 10;
    WriteLargeFile(dir / "chunks", kChunk);
    auto deaf = Accepted();
    CSessionTestPeer::SetAuthenticated(m_app->Session(1), 3);
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) {
        CSvrTrans request;
        NewRequest(request, MSG_SVR_BROWSER, 2);
        request.AddMessage(BROWSE_READ_BINARY);
        request.AddAddress((dir / "chunks").c_str());
        request.AddOffset(0);
        request.AddLength(kChunk);
        ASSERT_TRUE(deaf->Send(request));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto secondsSince = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // A fifth of a second a pass: the console's end is full within a few replies, the agent's own
    // end takes replies for far longer than the limit.
    int nPasses = 0;
    while (m_app->Session(1).InUse() && secondsSince() < 8 * kLimit) {
        Turn();
        ++nPasses;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double dSeconds = secondsSince();
    EXPECT_EQ(m_app->Session(1).InUse(), 0u) << "still served after " << nPasses << " passes";
    EXPECT_LT(dSeconds, 3 * kLimit) << "given up long after its end stopped taking replies";
}

// A request's time limit counts only time in which its console sent nothing, never the passes the
// loop spent on handlers while the request's bytes were there: neither an upload larger than a pass
// gathers, whose rest waits in the socket while another console's script holds the loop, nor a whole
// request sent behind a console's own script is given up.
TEST_F(LoopTest, ARequestWhoseBytesAreThereIsNotGivenUpWhileTheLoopIsBusy)
{
    SetTransferTimeLimit(std::chrono::milliseconds(300));
    TempDir dir;
    auto uploader = Accepted();
    auto busy = Accepted();
    ASSERT_NO_FATAL_FAILURE(StoreHoldScript(dir, *busy, 2, "1"));
    CSessionTestPeer::SetAuthenticated(m_app->Session(1), 3);

    // The whole upload is sent at once into socket buffers large enough to hold it.
    const int nBuffer = 4 << 20;
    ASSERT_EQ(setsockopt(uploader->Connection().Socket(), SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer), 0);
    ASSERT_EQ(setsockopt(m_app->Session(1).Connection().Socket(), SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer),
              0);
    const ByteString data(CConsoleInput::GATHER_EVENT_BYTES + (64u << 10), 'U');
    CSvrTrans request;
    NewRequest(request, MSG_SVR_BROWSER, 2);
    request.AddMessage(BROWSE_WRITE_BINARY);
    request.AddAddress((dir / "up").c_str());
    request.AddOffset(0);
    request.AddLength(unsigned(data.size()));
    AddConsoleBinary(request, SVR_IC_BINARY_SECTION, data);
    ASSERT_TRUE(uploader->Send(request));
    RunHoldScript(request);
    ByteString requests = ConsoleBytes(request);
    NewRequest(request, MSG_GET_SVR_TYPE, 2);
    const ByteString serverType = ConsoleBytes(request);
    requests.insert(requests.end(), serverType.begin(), serverType.end());
    ASSERT_EQ(busy->Connection().Send(reinterpret_cast<const char *>(requests.data()), unsigned(requests.size())),
              int(requests.size()));

    // One pass gathers a part of the upload and runs the script: three times the limit.
    Turn();
    CSvrTrans reply;
    for (int nTurn = 0; nTurn < 10 && m_app->Session(1).InUse() && !uploader->Receive(reply, 0); ++nTurn)
        Turn();
    EXPECT_EQ(reply.UIntStatus(), 1u) << "the upload was given up";
    struct stat info {};
    EXPECT_EQ(stat((dir / "up").c_str(), &info), 0);
    EXPECT_EQ(size_t(info.st_size), data.size());
    ASSERT_TRUE(busy->Receive(reply, 1000)) << "the script's reply";
    EXPECT_EQ(reply.OpCode(), unsigned(MSG_RUN_SCRIPT));
    ASSERT_TRUE(busy->Receive(reply, 1000)) << "the request sent behind the script was given up";
    EXPECT_EQ(reply.UIntType(), 0x60001004u);
    EXPECT_EQ(m_app->Comms().ClientCount(), 2u);
}

// A console that has not logged in has its request's time limit by the clock from the request's first
// byte: such a request is at most 64 KiB, which the socket holds whole, so the console can always send
// it within the limit however busy the loop is. One that trickles its request a byte at a time is
// ended at the limit while another console's scripts keep the loop busy, though every look finds a
// byte there. (A logged-in console keeps the limit that counts only its own time:
// ARequestWhoseBytesAreThereIsNotGivenUpWhileTheLoopIsBusy.)
TEST_F(LoopTest, AKeylessConsoleThatTricklesItsRequestIsEndedAtTheLimitWhileTheLoopIsBusy)
{
    SetTransferTimeLimit(std::chrono::milliseconds(500));
    TempDir dir;
    auto trickler = Accepted();
    auto busy = Accepted();
    ASSERT_NO_FATAL_FAILURE(StoreHoldScript(dir, *busy, 2, "0.1"));
    CSvrTrans request;
    NewRequest(request, MSG_GET_SVR_TYPE, 0);
    request.AddText(std::string(1000, 't').c_str());
    const ByteString bytes = ClearBytes(request);
    std::atomic<bool> bStop{false};
    std::thread trickle([&bytes, &bStop, socket = trickler->Connection().Socket()] {
        for (size_t i = 0; i < bytes.size() && !bStop; ++i) {
            if (send(socket, &bytes[i], 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // Scripts of 0.1 s or more: eight times the limit.
    constexpr int kScripts = 40;
    const int nScripts = RunHoldScriptsWhile(*busy, kScripts, [this] { return m_app->Session(1).InUse() != 0; });
    bStop = true;
    trickle.join();
    EXPECT_EQ(m_app->Session(1).InUse(), 0u) << "the trickled request held its channel";
    EXPECT_LT(nScripts, kScripts);
    EXPECT_EQ(m_app->Comms().ClientCount(), 1u);
}

// The clock of a keyless request is read only after the loop has read what is there: a request whose
// rest came while another console's script held the loop past the limit is served, not ended.
TEST_F(LoopTest, AKeylessRequestThatCameWholeDuringALongPassIsServed)
{
    SetTransferTimeLimit(std::chrono::milliseconds(300));
    TempDir dir;
    auto stranger = Accepted();
    auto busy = Accepted();
    ASSERT_NO_FATAL_FAILURE(StoreHoldScript(dir, *busy, 2, "2"));
    CSvrTrans request;
    NewRequest(request, MSG_GET_SVR_TYPE, 0);
    const ByteString bytes = ClearBytes(request);
    const size_t nHead = bytes.size() / 2;
    ASSERT_EQ(stranger->Connection().Send(reinterpret_cast<const char *>(bytes.data()), unsigned(nHead)), int(nHead));
    Turn();  // gathers the head

    RunHoldScript(request);
    ASSERT_TRUE(busy->Send(request));
    // The rest comes once the script holds the loop.
    std::thread rest([&] {
        for (int i = 0; i < 500 && access((dir / "started").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stranger->Connection().Send(reinterpret_cast<const char *>(bytes.data()) + nHead,
                                    unsigned(bytes.size() - nHead));
    });
    Turn();  // runs the script: more than six times the limit
    rest.join();
    CSvrTrans reply;
    ASSERT_TRUE(busy->Receive(reply, 1000)) << "the script's reply";
    ASSERT_EQ(m_app->Session(1).InUse(), 1u) << "the request that came whole was ended";
    Turn();
    ASSERT_TRUE(stranger->Receive(reply, 1000));
    EXPECT_EQ(reply.UIntType(), 0x60001004u);
}

// A connection whose write fails is broken: its channel ends at once, logged as a broken connection,
// and nothing its console sent after the request whose reply broke it runs (here a directory it asked
// for is never made).
TEST_F(LoopTest, AFailedWriteEndsTheChannelBeforeAnyFurtherRequestRuns)
{
    SetTransferTimeLimit(std::chrono::milliseconds(5000));
    TempDir dir;
    constexpr unsigned kSize = 4u << 20;
    {
        std::ofstream out(dir / "large", std::ios::binary);
        out << std::string(kSize, 'L');
    }
    auto console = Accepted();
    CSessionTestPeer::SetAuthenticated(m_app->Session(1), 3);
    CSvrTrans request;
    NewRequest(request, MSG_SVR_BROWSER, 2);
    request.AddMessage(BROWSE_READ_BINARY);
    request.AddAddress((dir / "large").c_str());
    request.AddOffset(0);
    request.AddLength(kSize);
    ByteString requests = ConsoleBytes(request);
    NewRequest(request, MSG_SVR_BROWSER, 2);
    request.AddMessage(BROWSE_MAKE_DIR);
    request.AddAddress((dir / "made").c_str());
    const ByteString makeDir = ConsoleBytes(request);
    requests.insert(requests.end(), makeDir.begin(), makeDir.end());
    ASSERT_EQ(console->Connection().Send(reinterpret_cast<const char *>(requests.data()), unsigned(requests.size())),
              int(requests.size()));
    TurnUntilWaiting(1);
    ASSERT_TRUE(m_app->Session(1).Waiting()) << "the download's reply waits for the console";

    // The console goes away without reading: the agent's next write meets a reset connection.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(console->Connection().Socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    console->Close();
    m_nTraceLevel = 4;
    testing::internal::CaptureStdout();
    Turn();
    const std::string printed = testing::internal::GetCapturedStdout();
    m_nTraceLevel = 0;
    EXPECT_EQ(m_app->Session(1).InUse(), 0u) << "ended at once";
    EXPECT_EQ(m_app->Comms().ClientCount(), 0u);
    EXPECT_EQ(access((dir / "made").c_str(), F_OK), -1) << "a request after the broken reply ran";
    EXPECT_NE(printed.find("Error sending"), std::string::npos) << printed;
    EXPECT_TRUE(printed.find("Connection reset by peer") != std::string::npos ||
                printed.find("Broken pipe") != std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Disconnecting channel 1"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Reply not taken"), std::string::npos) << printed;
}

TEST_F(LoopTest, RequestsBeforeLoginAreLimitedTo64KiB)
{
    SetTransferTimeLimit(std::chrono::milliseconds(500));
    auto stranger = Accepted();
    auto member = Accepted();
    CSessionTestPeer::SetAuthenticated(m_app->Session(2), 3);
    for (CTestConsole *pConsole : {stranger.get(), member.get()}) {
        CSvrTrans request;
        NewRequest(request, MSG_GET_SVR_TYPE);
        request.AddText(std::string(70000, 't').c_str());
        ASSERT_TRUE(pConsole->Send(request));
    }
    CSvrTrans reply;
    bool bReplied = false;
    for (int nTurn = 0; nTurn < 20 && !bReplied; ++nTurn) {
        Turn();
        bReplied = member->Receive(reply, 0);
    }
    EXPECT_TRUE(bReplied);
    EXPECT_EQ(reply.UIntType(), 0x60001004u);
    EXPECT_TRUE(stranger->ClosedByAgent(0)) << "refused once its header showed the size";
}

TEST_F(LoopTest, AcceptedConsolesGetRepliesWithoutDelay)
{
    auto console = Accepted();
    int nNoDelay = 0;
    socklen_t nLength = sizeof nNoDelay;
    ASSERT_EQ(getsockopt(m_app->Session(1).Connection().Socket(), IPPROTO_TCP, TCP_NODELAY, &nNoDelay, &nLength), 0);
    EXPECT_NE(nNoDelay, 0);
}

// The feedback connection is only written: urgent data the console sends on it while replies wait
// there must not wake the loop again and again until those replies are given up.
TEST_F(LoopTest, UrgentDataOnTheFeedbackConnectionDoesNotWakeTheLoopWhileRepliesWaitThere)
{
    SetTransferTimeLimit(std::chrono::milliseconds(300));
    auto console = Accepted();
    CUniConn feedback = FeedbackConnection(*console, 1);
    ASSERT_TRUE(feedback.Connected());
    CUniConn &client = CSessionTestPeer::Feedback(m_app->Session(1));
    ASSERT_EQ(send(feedback.Socket(), "!", 1, MSG_OOB), 1);

    // Server-type requests answered on the feedback connection, far more than its sockets hold.
    ASSERT_NO_FATAL_FAILURE(SendFeedbackRequests(*console, 2000));
    TurnUntilWaiting(1);
    ASSERT_NE(client.Unsent(), 0u) << "the replies wait on the feedback connection";

    // The loop is woken only to write what the sockets take, until the time limit gives the replies
    // up; the urgent byte never wakes it.
    CSession &session = m_app->Session(1);
    int nIdleTurns = 0;
    const auto givenUp = [&client] { return client.SendGivenUp() || client.Broken(); };
    for (int nTurn = 0; nTurn < 1000 && session.InUse() && !givenUp(); ++nTurn) {
        const bool bWaited = session.Waiting();
        const size_t nUnsent = client.Unsent();
        Turn();
        if (bWaited && session.InUse() && session.Waiting() && client.Unsent() == nUnsent)
            ++nIdleTurns;
    }
    EXPECT_TRUE(givenUp()) << "given up once its replies made no progress";
    EXPECT_EQ(session.InUse(), 1u) << "the feedback connection alone is given up";
    EXPECT_LE(nIdleTurns, 2) << "woken with nothing to do";
    feedback.Disconnect();
}

// A feedback connection that takes nothing is given up alone at the time limit, as a broken one is:
// the replies routed there are lost (each reported as a failed send), and the console's own requests,
// which waited behind them, are served on its accepted connection; the session goes on.
TEST_F(LoopTest, AFeedbackConnectionThatTakesNothingIsGivenUpAlone)
{
    constexpr double kLimit = 3;
    SetTransferTimeLimit(std::chrono::milliseconds(int(kLimit * 1000)));
    auto console = Accepted();
    CUniConn feedback = FeedbackConnection(*console, 1);
    ASSERT_TRUE(feedback.Connected());
    CUniConn &client = CSessionTestPeer::Feedback(m_app->Session(1));
    CSession &session = m_app->Session(1);

    // Server-type requests answered on the feedback connection, more than its sockets hold, then one
    // the console asks to be answered on its own connection.
    ASSERT_NO_FATAL_FAILURE(SendFeedbackRequests(*console, 300, 7));
    TurnUntilWaiting(1);
    ASSERT_NE(client.Unsent(), 0u) << "the replies wait on the feedback connection";
    const auto start = std::chrono::steady_clock::now();
    const auto secondsSince = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    while (session.InUse() && !client.SendGivenUp() && secondsSince() < 4 * kLimit)
        Turn();
    const double dSeconds = secondsSince();
    ASSERT_EQ(session.InUse(), 1u) << "the whole session was ended";
    ASSERT_EQ(client.SendGivenUp(), 1u);
    // The limit, and room for the loop's looks at what the feedback connection's end took (one a
    // second) and for a busy machine; not twice the limit.
    EXPECT_LT(dSeconds, kLimit + 2) << "the feedback connection was given up past the limit";
    EXPECT_EQ(client.Unsent(), 0u) << "nothing is kept for the feedback connection";
    // The requests that waited behind its replies are served: those routed there lost, the
    // console's own answered on its connection.
    CSvrTrans reply;
    bool bReplied = false;
    for (int nTurn = 0; nTurn < 1000 && session.InUse() && !bReplied; ++nTurn) {
        Turn();
        bReplied = console->Receive(reply, 0);
    }
    ASSERT_TRUE(bReplied) << "the console's own request was not served";
    EXPECT_EQ(reply.UIntMessage(), 7u);
    EXPECT_EQ(reply.UIntType(), 0x60001004u);

    // Later replies routed to the feedback connection are lost; the console's own connection goes on.
    ExpectFeedbackLostAndOwnServed(*console, 1, 8);
    feedback.Disconnect();
}

// A feedback connection whose end stops taking bytes is given up alone at the time limit also when
// every reply sent there has left the agent's queue for the sockets: the next reply routed there is
// lost as on a broken connection, while the console's own requests are served. The loop looks at the
// bytes in the sockets once a second meanwhile, and does not spin.
TEST_F(LoopTest, AFeedbackConnectionThatStopsTakingIsGivenUpAloneThoughNoReplyWaitsForIt)
{
    constexpr double kLimit = 3;
    SetTransferTimeLimit(std::chrono::milliseconds(int(kLimit * 1000)));
    auto console = Accepted();
    CUniConn feedback = FeedbackConnection(*console, 1, 1 << 20);
    ASSERT_TRUE(feedback.Connected());
    CUniConn &client = CSessionTestPeer::Feedback(m_app->Session(1));
    CSession &session = m_app->Session(1);

    // Server-type replies routed to the feedback connection, more than its end holds.
    ASSERT_NO_FATAL_FAILURE(SendFeedbackRequests(*console, 1000));
    for (int nTurn = 0; nTurn < 2000 && (nTurn == 0 || session.Waiting() || session.Input().Partial()); ++nTurn)
        Turn();
    ASSERT_EQ(client.Unsent(), 0u) << "the replies went into the sockets";
    int nUntaken = 0;
    ASSERT_EQ(ioctl(client.Socket(), SIOCOUTQ, &nUntaken), 0);
    ASSERT_GT(nUntaken, 0) << "the feedback connection's end took them all";

    const auto start = std::chrono::steady_clock::now();
    const int nTurns = TurnsUntil(4 * kLimit, [&client] { return client.SendGivenUp() != 0; });
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(client.SendGivenUp(), 1u) << "the feedback connection is still held";
    EXPECT_EQ(session.InUse(), 1u);
    // From when its end last took bytes (before the replies were all written), with room for the
    // loop's looks (one a second) and for a busy machine; not twice the limit.
    EXPECT_LT(dSeconds, kLimit + 2);
    EXPECT_LE(nTurns, int(kLimit) + 3) << "woken more often than for its looks";

    // The next reply routed there is lost, the console's own is served, and the session goes on.
    ExpectFeedbackLostAndOwnServed(*console, 1, 9);
    feedback.Disconnect();
}

TEST_F(LoopTest, UrgentDataEndsTheChannel)
{
    auto console = Accepted();
    ASSERT_EQ(send(console->Connection().Socket(), "!", 1, MSG_OOB), 1);
    Turn();
    EXPECT_TRUE(console->ClosedByAgent(1000));
    EXPECT_EQ(m_app->Comms().ClientCount(), 0u);
}
} // namespace
