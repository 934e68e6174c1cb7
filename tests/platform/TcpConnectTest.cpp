// Connecting within a deadline: a listener that accepts, a port nobody listens on, and a listener
// whose queue is full, which drops the opening packet so that only the deadline ends the wait.
#include "platform/TcpConnect.h"

#include "platform/Descriptor.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(TcpConnect, ConnectsToAListenerWithABlockingCloseOnExecSocket)
{
    sockaddr_in address;
    const CDescriptor listener = ListenOnLoopback(address);
    CDescriptor conn(ConnectWithin(address, WaitClock::now() + 5s));
    ASSERT_TRUE(conn.Valid()) << strerror(errno);
    EXPECT_EQ(fcntl(conn.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(conn.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(TcpConnect, RefusedPort)
{
    sockaddr_in address;
    ListenOnLoopback(address);  // closed at once: nothing listens on the port now
    errno = 0;
    EXPECT_EQ(ConnectWithin(address, WaitClock::now() + 5s), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(TcpConnect, GivesUpAtTheDeadline)
{
    // A full accept queue makes the kernel drop further opening packets: the connect would retry
    // for minutes.
    const CBlackHole hole;
    ASSERT_TRUE(hole.Ready()) << "the queue never filled";
    const auto start = WaitClock::now();
    errno = 0;
    CDescriptor conn(ConnectWithin(hole.Address(), start + 300ms));
    EXPECT_FALSE(conn.Valid());
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(WaitClock::now() - start, 5s);
}
