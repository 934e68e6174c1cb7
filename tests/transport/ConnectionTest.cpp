// The connection: copies share the socket and have their own key texts; the socket is closed once.
#include "TransportTestKit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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
