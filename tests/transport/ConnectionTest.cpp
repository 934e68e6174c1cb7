// The connection: copies share the socket and have their own key texts; the socket is closed once.
#include "TransportTestKit.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Socket option calls on one watched descriptor number, counted on their way to the system: the
// program's own definitions come before the C library's.
namespace
{
std::atomic<int> g_nWatchedSocket{-1};
std::atomic<int> g_nOptionCalls{0};

template <typename Fn> Fn NextDefinition(const char *szName)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, szName));
}
} // namespace

extern "C" int setsockopt(int fd, int nLevel, int nName, const void *pValue, socklen_t nLength)
{
    static const auto next = NextDefinition<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    if (fd == g_nWatchedSocket)
        ++g_nOptionCalls;
    return next(fd, nLevel, nName, pValue, nLength);
}

extern "C" int getsockopt(int fd, int nLevel, int nName, void *pValue, socklen_t *pLength)
{
    static const auto next = NextDefinition<int (*)(int, int, int, void *, socklen_t *)>("getsockopt");
    if (fd == g_nWatchedSocket)
        ++g_nOptionCalls;
    return next(fd, nLevel, nName, pValue, pLength);
}

namespace
{
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Connection, ZeroIsASocketAndMinusOneIsNone)
{
    EXPECT_EQ(CUniConn(-1).Connected(), 0u);
    EXPECT_EQ(CUniConn(0).Connected(), 1u);
    EXPECT_EQ(CUniConn().Connected(), 0u);
    EXPECT_EQ(CUniConn(5).IsSSL(), 0u);
    char sz[30];
    CUniConn(12).Description(sz);
    EXPECT_STREQ(sz, "Host socket = 12");
}

TEST(Connection, PlainReadsAskForAtMost32KiB)
{
    SocketPair pair = LocalPair();
    WriteAll(pair.a.Get(), Bytes(40000, 1));
    CUniConn conn(pair.b.Get());
    std::vector<char> buffer(100000);
    EXPECT_EQ(conn.Peek(buffer.data(), 100000), 40000);
    EXPECT_EQ(conn.Recv(buffer.data(), 100000), 32768);
    EXPECT_EQ(conn.Recv(buffer.data(), 10), 10);
}

TEST(Connection, SendToAClosedPeerIsAnErrorNotASignal)
{
    SocketPair pair = LocalPair();
    pair.b.Close();
    CUniConn conn(pair.a.Get());
    EXPECT_EQ(conn.Send("x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(Connection, CopiesHaveTheirOwnKeyTexts)
{
    CUniConn source(7);
    source.StoreExtraKeys("local", "remote");
    CUniConn copy(source);
    CUniConn assigned;
    assigned = source;
    source.StoreExtraKeys("other", "other");
    source.RemoveExtraKeys();
    for (const CUniConn *c : {&copy, &assigned}) {
        EXPECT_EQ(c->Socket(), 7);
        EXPECT_STREQ(c->EncryptLocalKey(), "local");
        EXPECT_STREQ(c->EncryptRemoteKey(), "remote");
    }
    assigned = assigned;  // assignment to itself keeps everything
    EXPECT_STREQ(assigned.EncryptLocalKey(), "local");
    assigned = source;  // a source without keys leaves none
    EXPECT_EQ(assigned.EncryptLocalKey(), nullptr);
    EXPECT_EQ(assigned.EncryptRemoteKey(), nullptr);
}

TEST(Connection, DestroyingAConnectionLeavesTheSocketOpen)
{
    SocketPair pair = LocalPair();
    { CUniConn conn(pair.a.Get()); }
    EXPECT_TRUE(IsOpen(pair.a.Get()));
}

TEST(Connection, DisconnectClosesTheSocketOnceWhateverTheCopies)
{
    SocketPair pair = LocalPair();
    const int fd = pair.a.Release();
    CUniConn slot(fd);
    CUniConn session;
    session = slot;
    session.StoreExtraKeys("l", "r");
    session.Disconnect();
    EXPECT_EQ(session.Socket(), -1);
    EXPECT_EQ(session.Connected(), 0u);
    EXPECT_STREQ(session.EncryptLocalKey(), "l") << "keys survive a disconnect";
    EXPECT_FALSE(IsOpen(fd));
    session.Disconnect();  // a second time does nothing

    // The system hands the number out again; the other copy must leave the new socket alone.
    SocketPair next = LocalPair();
    ASSERT_EQ(next.a.Get(), fd);
    char c;
    EXPECT_EQ(slot.Recv(&c, 1), -1) << "the old copy must not read someone else's socket";
    CTransString strError;
    EXPECT_EQ(slot.MakeSSL(strError), 0u) << "nor start SSL on it";
    EXPECT_STREQ(strError.Data(), strerror(EBADF));
    EXPECT_EQ(slot.IsSSL(), 0u);
    slot.Disconnect();
    EXPECT_EQ(slot.Socket(), -1);
    EXPECT_TRUE(IsOpen(fd));

    CUniConn none;
    none.Disconnect();
    EXPECT_EQ(none.Socket(), -1);
}

// A message received or sent on a copy whose socket another copy closed: the number now belongs to
// a new connection, which must not lose a byte to it, get one from it, or have an option changed.
TEST(Connection, AStaleCopyLeavesTheReusedNumberAlone)
{
    SetTransferTimeLimit(std::chrono::milliseconds(1000));
    SocketPair first = LocalPair();
    const int fd = first.a.Release();
    CUniConn slot(fd);
    CUniConn session(slot);
    session.Disconnect();

    SocketPair next = LocalPair();  // the system hands the number out again
    ASSERT_EQ(next.a.Get(), fd);
    const Bytes waiting = CWire().Item(13, CUniTrans::DT_UINT, LE(1)).Message();
    WriteAll(next.b.Get(), waiting);
    g_nWatchedSocket = fd;
    g_nOptionCalls = 0;

    CTestTrans request;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(request.Receive(slot), 0u);
    CTestTrans reply(17);
    EXPECT_EQ(reply.Send(slot), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "at once";

    g_nWatchedSocket = -1;
    EXPECT_EQ(g_nOptionCalls, 0) << "no option call on the reused number";
    std::vector<char> buffer(100);
    EXPECT_EQ(recv(next.a.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT), ssize_t(waiting.size()))
        << "the new connection's bytes are all still there";
    EXPECT_EQ(recv(next.b.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT), -1) << "and nothing was sent on it";
    SetTransferTimeLimit(TRANS_DEFAULT_TIME_LIMIT);
}

TEST(Connection, SetupGivesANewSocketOfItsOwn)
{
    SocketPair first = LocalPair();
    SocketPair second = LocalPair();
    CUniConn a(first.a.Release());
    CUniConn b(a);
    b.Setup(second.a.Release());
    a.Disconnect();
    EXPECT_TRUE(IsOpen(b.Socket())) << "closing the first socket leaves the second";
    b.Disconnect();
}
} // namespace
