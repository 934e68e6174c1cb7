// What a hostile or broken peer can send before it has authenticated: nothing of it may crash the
// agent, read or write outside a buffer, or hold the one thread for longer than the time limit.
#include "TransportTestKit.h"

#include "transport/Zip.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <zlib.h>

namespace
{
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

enum { STR = CUniTrans::DT_STRING, UINT_ = CUniTrans::DT_UINT };

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A body of valid items, compressed, as the message body with both compression flags.
Bytes ZippedMessage(const Bytes &block)
{
    CWire body;
    body.Raw(block);
    return body.Message(1, 0, CUniTrans::FLAG_CMP_USE | CUniTrans::FLAG_CMP_MSG);
}

class Hostile : public TransportTest
{
};

struct BadHeader {
    const char *name;
    Bytes header;
    size_t nMaxSize;
    TransFailure eFailure;
};

// A bad header throws the whole message away: the header itself and whatever follows it.
TEST_F(Hostile, BadHeadersAreDrainedAndLogged)
{
    const CWire none;
    const BadHeader cases[] = {
        {"size 3", none.MessageSized(3), TRANS_MAX_MESSAGE_SIZE, TRANS_FAIL_MALFORMED},
        {"size one past the limit", none.MessageSized(TRANS_MAX_MESSAGE_SIZE + 1), TRANS_MAX_MESSAGE_SIZE,
         TRANS_FAIL_TOO_LARGE},
        {"size past the caller's limit", none.MessageSized(2000), 1000, TRANS_FAIL_TOO_LARGE},
        {"level 4", none.MessageSized(16, 1, 4), TRANS_MAX_MESSAGE_SIZE, TRANS_FAIL_MALFORMED},
        {"low flag bit", none.MessageSized(16, 1, 0, 0x100), TRANS_MAX_MESSAGE_SIZE, TRANS_FAIL_MALFORMED},
        {"low flag bit beside the high ones", none.MessageSized(16, 1, 0, 0xF0000001), TRANS_MAX_MESSAGE_SIZE,
         TRANS_FAIL_MALFORMED},
    };
    for (const BadHeader &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = c.header;
        wire.resize(wire.size() + 100, 0xEE);
        CTestTrans m;
        const Received r = ReceiveWire(m, wire, c.nMaxSize);
        EXPECT_EQ(r.nResult, 0u);
        EXPECT_THAT(r.log, HasSubstr(" - dropped 116 bytes\n\n"));
        EXPECT_THAT(r.log, HasSubstr("Error in message on socket "));
        EXPECT_EQ(m.ReceiveFailure(), c.eFailure);
    }
}

TEST_F(Hostile, DrainEndsWhenThePeerFallsSilent)
{
    SetTransferTimeLimit(std::chrono::milliseconds(5000));
    CTestTrans m;
    const auto start = Clock::now();
    const Received r = ReceiveWire(m, CWire().MessageSized(3), TRANS_MAX_MESSAGE_SIZE, false);
    EXPECT_EQ(r.nResult, 0u);
    EXPECT_THAT(r.log, HasSubstr("dropped 16 bytes"));
    EXPECT_LT(SecondsSince(start), 2.5) << "one second of silence ends it";
}

// A peer that never stops sending after a bad header cannot keep the agent draining.
TEST_F(Hostile, DrainOfAFloodIsBounded)
{
    for (const size_t nMaxSize : {size_t(100000), TRANS_MAX_MESSAGE_SIZE}) {
        SocketPair pair = LocalPair();
        const int fdPeer = pair.a.Get();
        std::atomic<bool> bStop{false};
        CPeer flood([&] {
            WriteAll(fdPeer, CWire().MessageSized(3));
            const Bytes chunk(65536, 1);
            while (!bStop)
                if (send(fdPeer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                    break;
        });
        CUniConn conn(pair.b.Get());
        CTestTrans m;
        const auto start = Clock::now();
        testing::internal::CaptureStdout();
        EXPECT_EQ(m.Receive(conn, nMaxSize), 0u);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_LT(SecondsSince(start), 2.0);
        EXPECT_THAT(log, HasSubstr("Error in message on socket"));
        bStop = true;
        shutdown(pair.b.Get(), SHUT_RDWR);
    }
}

TEST_F(Hostile, ASlowPeerIsGivenUpWithinTheTimeLimit)
{
    SocketPair slow = LocalPair();
    const Bytes wire = CWire().Item(4, STR, Bytes(68, 'a')).Message();  // 100 bytes announced
    ASSERT_EQ(wire.size(), 100u);
    WriteAll(slow.a.Get(), Bytes(wire.begin(), wire.begin() + 50));
    CUniConn conn(slow.b.Get());
    CTestTrans m;
    const auto start = Clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.Receive(conn), 0u);
    const std::string log = testing::internal::GetCapturedStdout();
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 2.0);
    EXPECT_THAT(log, HasSubstr("not complete within 1 seconds - 50 bytes missing"));
    EXPECT_EQ(m.ReceiveFailure(), TRANS_FAIL_TIMED_OUT);

    // The next console is served at once.
    CTestTrans next;
    const auto nextStart = Clock::now();
    EXPECT_EQ(ReceiveWire(next, CWire().Item(1, UINT_, LE(1)).Message()).nResult, 1u);
    EXPECT_LT(SecondsSince(nextStart), 0.5);
}

// The time limit holds whatever mode the socket is in: the server loop's sockets do not block.
TEST_F(Hostile, ANonBlockingSocketWaitsForTheRestWithinTheLimit)
{
    SocketPair pair = LocalPair();
    ASSERT_EQ(fcntl(pair.b.Get(), F_SETFL, fcntl(pair.b.Get(), F_GETFL) | O_NONBLOCK), 0);
    const Bytes wire = CWire().Item(4, STR, Bytes(68, 'a')).Message();
    const int fdPeer = pair.a.Get();
    CPeer peer([&] {
        WriteAll(fdPeer, Bytes(wire.begin(), wire.begin() + 50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteAll(fdPeer, Bytes(wire.begin() + 50, wire.end()));
    });
    CUniConn conn(pair.b.Get());
    CTestTrans m;
    EXPECT_EQ(m.Receive(conn), 1u) << "the rest arrives 0.3 s later";
    EXPECT_EQ(std::string(m.GetString(4)), std::string(68, 'a'));
    EXPECT_NE(fcntl(pair.b.Get(), F_GETFL) & O_NONBLOCK, 0) << "the socket's mode is left alone";
}

TEST_F(Hostile, AShortHeaderIsLookedAtTwice)
{
    SocketPair pair = LocalPair();
    WriteAll(pair.a.Get(), Bytes(10, 0));
    CUniConn conn(pair.b.Get());
    CTestTrans m;
    const auto start = Clock::now();
    EXPECT_EQ(m.Receive(conn), 0u);
    EXPECT_GE(SecondsSince(start), 1.9);
    ASSERT_EQ(m.m_errors.size(), 1u);
    EXPECT_EQ(m.m_errors[0], "Error peeking 16 bytes on socket " + std::to_string(pair.b.Get()));
}

// The ways a message goes out: the sender waits while the peer takes it (a client), or it is queued
// and written as the server loop writes it, whenever the socket takes more. Both keep the same time
// limits, unless the loop lifted a queued message's own limit for a peer it trusts: that message then
// goes out as long as the peer keeps taking bytes, and only a peer that takes none is given up.
struct SendWay {
    const char *name;
    bool bQueued;
    bool bMessageLimit;
};
constexpr SendWay kSendWays[] = {{"the sender waits", false, true},
                                 {"queued for the loop", true, true},
                                 {"queued for a trusted peer", true, false}};

unsigned SendThe(const SendWay &way, CTestTrans &m, CUniConn &conn)
{
    if (!way.bQueued)
        return m.Send(conn);
    conn.QueueOutput();
    conn.LimitMessageTime(way.bMessageLimit);
    if (!m.Send(conn))
        return 0;
    while (conn.Unsent()) {
        WaitForQueuedOutput(conn);
        if (!m.SendQueued(conn, 256 * 1024))
            return 0;
    }
    return 1;
}

TEST_F(Hostile, AWriteWithoutProgressIsGivenUp)
{
    for (const SendWay &way : kSendWays) {
        SCOPED_TRACE(way.name);
        SocketPair pair = LocalPair();  // nobody reads the other end
        CUniConn conn(pair.a.Get());
        CTestTrans m(3);
        m.Encrypt(TRANS_ENC_NONE_OK);
        const Bytes data(8 << 20, 7);
        m.AddBinaryData(0, data.data(), unsigned(data.size()));
        const auto start = Clock::now();
        EXPECT_EQ(SendThe(way, m, conn), 0u);
        EXPECT_LT(SecondsSince(start), 2.5);
        ASSERT_EQ(m.m_errors.size(), 1u);
        EXPECT_THAT(m.m_errors[0], HasSubstr("Error sending 8388640 bytes to socket"));
        EXPECT_EQ(conn.Unsent(), 0u) << "nothing is kept for a peer that was given up";

        // The message went out in part: nothing sent after it could be read as a message. Every copy
        // of the connection sends nothing more, even once the reader has made room.
        CUniConn copy = conn;
        EXPECT_EQ(copy.SendGivenUp(), 1u);
        char sink[65536];
        while (recv(pair.b.Get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        CTestTrans next(3);
        next.Encrypt(TRANS_ENC_NONE_OK);
        EXPECT_EQ(next.Send(copy), 0u);
        EXPECT_EQ(recv(pair.b.Get(), sink, sizeof sink, MSG_DONTWAIT), -1) << "no byte of the next message";
    }
}

// A reader that keeps taking a little, never stalling for as long as the time limit, is given up
// once the message's budget is spent: the limit and its size at the floor rate, not one time-out a
// write that each small read starts afresh. A trusted peer's queued message has no such budget: the
// reader gets all of it.
TEST_F(Hostile, ATricklingReaderIsGivenUpWithinTheSendBudget)
{
    SetTransferTimeLimit(std::chrono::milliseconds(500));
    for (const SendWay &way : kSendWays) {
        SCOPED_TRACE(way.name);
        SocketPair pair = LocalPair();
        const int nSmallest = 1;  // the system's smallest send buffer, so that the reader sets the pace
        ASSERT_EQ(setsockopt(pair.a.Get(), SOL_SOCKET, SO_SNDBUF, &nSmallest, sizeof nSmallest), 0);
        CTestTrans m(3);
        m.Encrypt(TRANS_ENC_NONE_OK);
        const Bytes data(64 * 1024, 7);
        m.AddBinaryData(0, data.data(), unsigned(data.size()));
        const double budget = 0.5 + double(m.Used()) / double(TRANS_SEND_FLOOR_RATE);  // about 1.5 s

        const int fdReader = pair.b.Get();
        std::atomic<bool> bStop{false};
        std::atomic<size_t> nRead{0};
        const size_t nMessage = m.Used();
        CPeer reader([&] {
            // 1 KiB every 50 ms: 20 KiB/s, a third of the floor rate; the whole message would take 3.2 s.
            char chunk[1024];
            const auto start = Clock::now();
            while (!bStop && nRead < nMessage && SecondsSince(start) < 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const ssize_t n = recv(fdReader, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0)
                    break;
                if (n > 0)
                    nRead += size_t(n);
            }
        });
        CUniConn conn(pair.a.Get());
        const auto start = Clock::now();
        if (!way.bMessageLimit) {
            EXPECT_EQ(SendThe(way, m, conn), 1u);
            EXPECT_GT(SecondsSince(start), budget) << "the reader set the pace";
            while (nRead < nMessage && SecondsSince(start) < 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(nRead, nMessage);
            EXPECT_TRUE(m.m_errors.empty());
            continue;
        }
        EXPECT_EQ(SendThe(way, m, conn), 0u);
        const double seconds = SecondsSince(start);
        bStop = true;
        EXPECT_GE(seconds, budget - 0.1) << "the reader kept making room: no stall ended it";
        EXPECT_LT(seconds, budget + 0.5);
        ASSERT_EQ(m.m_errors.size(), 1u);
        EXPECT_THAT(m.m_errors[0], HasSubstr("Error sending 65568 bytes to socket"));
    }
}

struct BadBody {
    const char *name;
    Bytes wire;
    const char *logged;
    TransFailure eFailure;
    size_t nMaxSize = TRANS_MAX_MESSAGE_SIZE;
};

TEST_F(Hostile, BadBodiesAreRefused)
{
    const Bytes script = CWire().Item(4, STR, Bytes(5000, 'a')).Body();
    const Bytes stream = ZlibStream(script);
    Bytes damaged = stream;
    damaged[damaged.size() / 2] ^= 0x55;
    const Bytes bomb = ZlibStream(Bytes(64 << 20, 0));  // 64 MiB of zeros in about 64 KiB
    // Level 2 with a body that is not a whole number of blocks, just past the inline buffer.
    Bytes ragged = CWire().Raw(Bytes(7987, 0x33)).Message(1, 2);
    const BadBody cases[] = {
        {"block announcing less than it holds", ZippedMessage(ZipBlock(1000, stream)),
         "Error Unzipping (inflating) Received Message\n  Closing connection ", TRANS_FAIL_MALFORMED},
        {"damaged stream", ZippedMessage(ZipBlock(uint32_t(script.size()), damaged)), "Error Unzipping",
         TRANS_FAIL_MALFORMED},
        {"bomb announcing more than a message may hold", ZippedMessage(ZipBlock(200u << 20, bomb)), "Error Unzipping",
         TRANS_FAIL_TOO_LARGE},
        {"bomb within the announced size but past the caller's limit", ZippedMessage(ZipBlock(64u << 20, bomb)),
         "Error Unzipping", TRANS_FAIL_TOO_LARGE, 1 << 20},
        {"block flag without the compression flag",
         CWire().Raw(ZipBlock(uint32_t(script.size()), stream)).Message(1, 0, CUniTrans::FLAG_CMP_MSG),
         "Error Pre-analyzing Received Message", TRANS_FAIL_MALFORMED},
        {"compressed body of nothing", CWire().MessageSized(12, 1, 0, CUniTrans::FLAG_CMP_USE | CUniTrans::FLAG_CMP_MSG),
         "Error Unzipping", TRANS_FAIL_MALFORMED},
        {"inflated body shorter than the size word", ZippedMessage([&] {
             Bytes b = ZipBlock(uint32_t(script.size()), stream);
             b.resize(b.size() + 6000, 0);  // zero fill still checks
             return b;
         }()),
         ", received 5032\n  Buffer address", TRANS_FAIL_MALFORMED},
        {"level 2 body of 8003 bytes", ragged, "Error Pre-analyzing Received Message", TRANS_FAIL_MALFORMED},
    };
    m_nTraceLevel = 4;
    for (const BadBody &c : cases) {
        SCOPED_TRACE(c.name);
        CTestTrans m;
        const Received r = ReceiveWire(m, c.wire, c.nMaxSize);
        EXPECT_EQ(r.nResult, 0u);
        EXPECT_THAT(r.log, HasSubstr(c.logged));
        EXPECT_EQ(m.ReceiveFailure(), c.eFailure);
    }
}

// The compressed form of a valid message is taken in full.
TEST_F(Hostile, AValidCompressedBodyFromAPeer)
{
    Bytes text(4999, 'a');
    text.push_back(0);
    const Bytes script = CWire().Item(4, STR, text).Body();
    CTestTrans m;
    const Received r = ReceiveWire(m, ZippedMessage(ZipBlock(uint32_t(script.size()), ZlibStream(script))));
    ASSERT_EQ(r.nResult, 1u) << r.log;
    EXPECT_EQ(std::string(m.GetString(4)), std::string(4999, 'a'));
}
} // namespace
