// A console's bytes gathered into whole requests: once a request's header has passed the channel's
// size check, the request has its room at once and is never moved as the rest of it comes; a header
// past the check sizes nothing, and no memory for the room fails the gather instead of the agent.
#include "agent/ConsoleInput.h"
#include "platform/Descriptor.h"
#include "tests/support/SanitizerBuild.h"
#include "transport/TransportLimits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace
{
constexpr size_t kBeforeLogin = 64 * 1024;
constexpr size_t kPiece = 64 * 1024;

// The agent's end of a connected pair and the console's end, which the test writes.
struct ConsolePair {
    ConsolePair()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        agent.Setup(fds[0]);
        console.Reset(fds[1]);
    }
    ~ConsolePair() { agent.Disconnect(); }
    void Write(const unsigned char *pBytes, size_t nBytes)
    {
        ASSERT_EQ(write(console.Get(), pBytes, nBytes), ssize_t(nBytes));
    }
    CUniConn agent;
    CDescriptor console;
};

// A request of nSize bytes as far as its header goes (level 0, no flags); the body is a pattern.
std::vector<unsigned char> Request(size_t nSize, size_t nBytes)
{
    std::vector<unsigned char> bytes(nBytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::fill_n(bytes.begin(), 16, 0);
    for (int b = 0; b < 4; ++b)
        bytes[b] = static_cast<unsigned char>(nSize >> (8 * b));
    bytes[12] = 1;  // op code
    return bytes;
}

struct GatherCase {
    const char *name;
    size_t nMaxSize;
    size_t nAnnounced;
    MessageExtent::State eEnd;
};

TEST(ConsoleInput, ARequestHasItsRoomOnceItsHeaderIsCheckedAndNeverMoves)
{
    const GatherCase cases[] = {
        {"logged in, 8 MiB", TRANS_MAX_MESSAGE_SIZE, 8 << 20, MessageExtent::WHOLE},
        {"logged in, a small one", TRANS_MAX_MESSAGE_SIZE, 300, MessageExtent::WHOLE},
        {"before login, at its bound", kBeforeLogin, kBeforeLogin, MessageExtent::WHOLE},
        {"before login, past its bound", kBeforeLogin, TRANS_MAX_MESSAGE_SIZE, MessageExtent::REFUSED},
    };
    for (const GatherCase &c : cases) {
        SCOPED_TRACE(c.name);
        ConsolePair pair;
        CConsoleInput input;
        const bool bWhole = c.eEnd == MessageExtent::WHOLE;
        const std::vector<unsigned char> bytes = Request(c.nAnnounced, bWhole ? c.nAnnounced : 16);
        // Never more than the request the channel allows and one further read.
        const size_t nMostStorage = std::min(c.nAnnounced, c.nMaxSize) + CConsoleInput::GATHER_EVENT_BYTES;

        // The header alone.
        pair.Write(bytes.data(), 16);
        ASSERT_EQ(input.Gather(pair.agent, c.nMaxSize), CConsoleInput::GATHERED);
        EXPECT_LE(input.Capacity(), nMostStorage);
        MessageExtent extent = input.Extent(c.nMaxSize);
        if (!bWhole) {
            EXPECT_EQ(extent.eState, c.eEnd);
            continue;
        }
        EXPECT_GE(input.Capacity(), c.nAnnounced) << "room for the whole request once its header is in";
        const unsigned char *pStorage = input.Data();

        // The rest in pieces, each gathered before the next is sent.
        size_t nSent = 16;
        while (extent.eState == MessageExtent::NEED_MORE && nSent < bytes.size()) {
            const size_t nPiece = std::min(kPiece, bytes.size() - nSent);
            pair.Write(bytes.data() + nSent, nPiece);
            nSent += nPiece;
            ASSERT_EQ(input.Gather(pair.agent, c.nMaxSize), CConsoleInput::GATHERED);
            ASSERT_EQ(input.Data(), pStorage) << "moved with " << input.Size() << " bytes in";
            EXPECT_LE(input.Capacity(), nMostStorage);
            extent = input.Extent(c.nMaxSize);
        }
        EXPECT_EQ(extent.eState, c.eEnd);
        ASSERT_EQ(input.Size(), bytes.size());
        EXPECT_EQ(std::memcmp(input.Data(), bytes.data(), bytes.size()), 0);
    }
}

// A large request alone in the storage is handed over with it; a small one, or one with the next
// request's bytes behind it, stays where it is.
TEST(ConsoleInput, OnlyALargeRequestAloneInTheStorageIsHandedOver)
{
    const struct {
        const char *name;
        size_t nAnnounced;
        size_t nAfter;  // bytes of the next request sent behind it
        bool bHandedOver;
    } cases[] = {
        {"2 MiB alone", (2 << 20) + 5, 0, true},
        {"2 MiB and the next request's first bytes in its last piece", (2 << 20) + 5, 10, false},
        {"a small one alone", 300, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsolePair pair;
        CConsoleInput input;
        const std::vector<unsigned char> bytes = Request(c.nAnnounced, c.nAnnounced + c.nAfter);
        for (size_t nSent = 0; nSent < bytes.size(); nSent += kPiece) {
            pair.Write(bytes.data() + nSent, std::min(kPiece, bytes.size() - nSent));
            ASSERT_EQ(input.Gather(pair.agent, TRANS_MAX_MESSAGE_SIZE), CConsoleInput::GATHERED);
        }
        ASSERT_EQ(input.Extent(TRANS_MAX_MESSAGE_SIZE).eState, MessageExtent::WHOLE);
        const unsigned char *pData = input.Data();
        const size_t nCapacity = input.Capacity();
        size_t nAllocated = 1;
        const std::unique_ptr<unsigned char[]> pStorage = input.HandOver(c.nAnnounced, nAllocated);
        if (!c.bHandedOver) {
            EXPECT_FALSE(pStorage);
            EXPECT_EQ(input.Data(), pData);
            EXPECT_EQ(input.Size(), bytes.size());
            continue;
        }
        ASSERT_EQ(pStorage.get(), pData);
        EXPECT_EQ(nAllocated, nCapacity);
        EXPECT_EQ(std::memcmp(pStorage.get(), bytes.data(), bytes.size()), 0);
        EXPECT_FALSE(input.Partial());
        EXPECT_EQ(input.Capacity(), 0u);
    }
}

// Requests that came together are served from where they lie: consuming one moves none of those
// behind it (a burst of thousands of small ones would be shifted once for each); what is left of a
// partial request goes on from there when more of it is read.
TEST(ConsoleInput, ConsumedRequestsLeaveTheRestInPlace)
{
    ConsolePair pair;
    CConsoleInput input;
    const std::vector<unsigned char> request = Request(300, 300);
    std::vector<unsigned char> burst;
    for (int i = 0; i < 3; ++i)
        burst.insert(burst.end(), request.begin(), request.end());
    burst.insert(burst.end(), request.begin(), request.begin() + 100);  // the start of a fourth
    pair.Write(burst.data(), burst.size());
    ASSERT_EQ(input.Gather(pair.agent, kBeforeLogin), CConsoleInput::GATHERED);
    const unsigned char *pFirst = input.Data();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(input.Extent(kBeforeLogin).eState, MessageExtent::WHOLE);
        EXPECT_EQ(input.Data(), pFirst + 300 * i);
        EXPECT_EQ(std::memcmp(input.Data(), request.data(), 300), 0);
        input.Consume(300);
    }
    ASSERT_EQ(input.Size(), 100u);
    EXPECT_EQ(input.Data(), pFirst + 900);

    pair.Write(request.data() + 100, 200);
    ASSERT_EQ(input.Gather(pair.agent, kBeforeLogin), CConsoleInput::GATHERED);
    ASSERT_EQ(input.Extent(kBeforeLogin).eState, MessageExtent::WHOLE);
    EXPECT_EQ(std::memcmp(input.Data(), request.data(), 300), 0);
}

// The room for an announced request may be more than the system gives: the gather fails as a read
// does (the loop ends that channel), and the agent goes on. Run in a child whose address space is
// limited.
TEST(ConsoleInput, NoMemoryForAnAnnouncedRequestFailsTheGather)
{
#ifdef JOM_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator needs an address space no limit leaves it";
#else
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ConsolePair pair;
        CConsoleInput input;
        const std::vector<unsigned char> header = Request(TRANS_MAX_MESSAGE_SIZE, 16);
        if (write(pair.console.Get(), header.data(), header.size()) != 16)
            _exit(2);
        // Far less room than the request announces, but enough for what the child already has.
        size_t nPages = 0;
        std::ifstream("/proc/self/statm") >> nPages;
        const rlim_t nLimit = nPages * size_t(sysconf(_SC_PAGESIZE)) + (32 << 20);
        const rlimit limit{nLimit, nLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        const CConsoleInput::Gathered eGathered = input.Gather(pair.agent, TRANS_MAX_MESSAGE_SIZE);
        _exit(eGathered == CConsoleInput::FAILED && errno == ENOMEM ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus)) << nStatus;
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
#endif
}
} // namespace
