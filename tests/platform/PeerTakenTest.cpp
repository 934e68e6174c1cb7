// What the peer's end of a connection has taken: bytes that wait in the sender's own buffer do not
// count until the reader makes room for them; the time the reader kept bytes waiting counts while it
// takes nothing, and not once it has taken all; a local stream socket does not tell.
#include "platform/PeerTaken.h"

#include "platform/Descriptor.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// The count once it has stopped growing for a while (at most a few seconds), and the time waited then.
PeerTake Settled(int socket)
{
    PeerTake last;
    EXPECT_TRUE(PeerTaken(socket, last)) << strerror(errno);
    for (int nSame = 0, i = 0; nSame < 5 && i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        PeerTake now;
        EXPECT_TRUE(PeerTaken(socket, now));
        nSame = now.nBytes == last.nBytes ? nSame + 1 : 0;
        last = now;
    }
    return last;
}

uint64_t SettledCount(int socket)
{
    return Settled(socket).nBytes;
}

uint64_t WaitedUs(int socket)
{
    PeerTake take;
    EXPECT_TRUE(PeerTaken(socket, take));
    return take.nWaitingUs;
}
} // namespace

TEST(PeerTaken, CountsWhatThePeersEndTookNotWhatWaitsInTheSendersBuffer)
{
    sockaddr_in address;
    const CDescriptor listener = ListenOnLoopback(address);
    const CDescriptor reader(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int nWindow = 4096;
    ASSERT_EQ(setsockopt(reader.Get(), SOL_SOCKET, SO_RCVBUF, &nWindow, sizeof nWindow), 0);
    ASSERT_EQ(connect(reader.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    const CDescriptor sender(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(sender.Valid());

    const uint64_t nStart = SettledCount(sender.Get());
    const std::vector<char> bytes(1 << 16, 'b');
    ASSERT_EQ(send(sender.Get(), bytes.data(), 1000, 0), 1000);
    EXPECT_EQ(SettledCount(sender.Get()) - nStart, 1000u) << "taken by the reader's end, not yet read";

    // The reader reads nothing: the sender's own buffer takes far more than the reader's end.
    size_t nWritten = 1000;
    for (ssize_t n; (n = send(sender.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT)) > 0;)
        nWritten += size_t(n);
    const uint64_t nStalled = SettledCount(sender.Get()) - nStart;
    EXPECT_LT(nStalled, nWritten) << "bytes still in the sender's buffer were counted";
    // Meanwhile the time the reader keeps them waiting goes on.
    const uint64_t nWaitedBefore = WaitedUs(sender.Get());
    std::this_thread::sleep_for(500ms);
    EXPECT_GE(WaitedUs(sender.Get()) - nWaitedBefore, 400000u) << "the reader's time was not counted";

    // Once the reader takes it all, all of it counts.
    std::vector<char> sink(1 << 16);
    size_t nRead = 0;
    for (int i = 0; nRead < nWritten && i < 1000; ++i) {
        pollfd entry{reader.Get(), POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1)
            break;
        const ssize_t n = recv(reader.Get(), sink.data(), sink.size(), 0);
        if (n <= 0)
            break;
        nRead += size_t(n);
    }
    ASSERT_EQ(nRead, nWritten);
    EXPECT_EQ(SettledCount(sender.Get()) - nStart, nWritten);
    // Once it has taken all, no time counts, however long nothing more is written.
    const uint64_t nWaitedTaken = WaitedUs(sender.Get());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(WaitedUs(sender.Get()), nWaitedTaken) << "time with nothing to take was counted";
}

TEST(PeerTaken, ALocalStreamSocketOrNoSocketDoesNotTell)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const CDescriptor a(fds[0]), b(fds[1]);
    PeerTake take;
    take.nBytes = 7;
    EXPECT_FALSE(PeerTaken(a.Get(), take));
    EXPECT_FALSE(PeerTaken(-1, take));
    EXPECT_EQ(take.nBytes, 7u) << "left untouched";
}
