// The listener on loopback: the allowed-host list, slot allocation, the wait over descriptors of any
// number, and closing a slot once.
#include "agent/TcpComms.h"

#include "common/Config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A listener on a free loopback port with the given ACCEPT_HOST lines, and the consoles that
// connected to it.
class CListener
{
public:
    // Sets the global configuration before CreateSocket runs, then reads back the port the system
    // chose, so consoles can reach a listener that asked for any free port.
    explicit CListener(const std::vector<std::string> &hosts = {})
    {
        // Resetting first keeps settings left by an earlier test or case from leaking in; the
        // destructor resets again on the way out.
        ResetConfigSettings();
        m_wPortNo = 0;  // any free port
        m_nLocalBind = 1;
        if (!m_pastrAcceptHosts)
            m_pastrAcceptHosts = std::make_unique<CTransStringArray>();
        // Each host is appended at index GetSize(), so the list keeps the order given after any
        // entries already there.
        for (const std::string &host : hosts)
            m_pastrAcceptHosts->SetAt(m_pastrAcceptHosts->GetSize(), host.c_str());
        // The trace level is raised only around CreateSocket while stdout is captured, so its
        // host-restriction lines land in traces; the saved level is put back before anything else
        // prints.
        const int nSavedTrace = m_nTraceLevel;
        m_nTraceLevel = 4;
        CaptureStdout();
        const int bListening = comms.CreateSocket();
        traces = GetCapturedStdout();
        m_nTraceLevel = nSavedTrace;
        EXPECT_EQ(bListening, 1);
        sockaddr_in addr{};
        socklen_t nLength = sizeof addr;
        // Channel 0 holds the listening socket; for a listener on port 0, getsockname reports the
        // port actually bound, kept in host order for ConnectFrom.
        getsockname(comms.Connection(0).Socket(), reinterpret_cast<sockaddr *>(&addr), &nLength);
        m_wPort = ntohs(addr.sin_port);
    }
    // Client sockets are closed first, then the listener, then every console channel from 1 up;
    // CloseSession on a channel without a console is expected to do nothing, as the slot test
    // checks.
    ~CListener()
    {
        for (int fd : m_clients)
            close(fd);
        comms.Connection(0).Disconnect();
        for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel)
            comms.CloseSession(nChannel);
        ResetConfigSettings();
    }

    // A console connecting from a loopback address of its choice; its socket.
    int ConnectFrom(const char *szFrom = "127.0.0.1")
    {
        // Binding to szFrom before connecting makes the agent see that address as the peer; on
        // Linux any 127.x.y.z address is local and can be bound.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Recorded before the checks, so the destructor closes it even when bind or connect fails.
        m_clients.push_back(fd);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, szFrom, &local.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        sockaddr_in agent{};
        agent.sin_family = AF_INET;
        agent.sin_port = htons(m_wPort);
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&agent), sizeof agent), 0);
        return fd;
    }

    // Waits for the connection and accepts it: the channel, or 0 when refused.
    int AcceptOne(std::string *pHost = nullptr)
    {
        CommsContext context;
        context.m_nTimeoutMs = 2000;
        EXPECT_EQ(comms.Select(context), 1);
        EXPECT_EQ(comms.Event(0) & COMMS_EVENT_READ, unsigned(COMMS_EVENT_READ));
        char szHost[HOSTNAME_LEN + 1];
        int nChannel = -1;
        // Accept fills the channel and the host; for a refused peer the cases expect the host to
        // come back empty, so it is copied out either way.
        const int bAccepted = comms.Accept(nChannel, szHost);
        if (pHost)
            *pHost = szHost;
        // Returning 0 for a refusal relies on channel 0 always being the listener, never a
        // console.
        return bAccepted ? nChannel : 0;
    }

    CTcpComms comms;
    std::string traces;

private:
    uint16_t m_wPort = 0;
    std::vector<int> m_clients;
};

TEST(Listener, AllowedHostsAreDottedAddressesOnly)
{
    struct Case {
        std::vector<std::string> hosts;
        const char *szFrom;
        bool bAccepted;
    } const cases[] = {
        {{}, "127.0.0.3", true},
        {{"127.0.0.2"}, "127.0.0.2", true},
        {{"127.0.0.2"}, "127.0.0.1", false},
        {{"localhost", "127.0.0.1"}, "127.0.0.1", true},
        {{"localhost"}, "127.0.0.1", false},  // hosts named, none valid: nobody
        {{"0.0.0.0"}, "127.0.0.1", false},
        {{"255.255.255.255"}, "127.0.0.1", false},
        {{"0177.0.0.1"}, "127.0.0.1", false},  // no octal
        {{"127.1"}, "127.0.0.1", false},       // no short forms
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.szFrom) + " against " + testing::PrintToString(c.hosts));
        CListener listener(c.hosts);
        listener.ConnectFrom(c.szFrom);
        std::string host;
        const int nChannel = listener.AcceptOne(&host);
        EXPECT_EQ(nChannel != 0, c.bAccepted);
        EXPECT_EQ(host, c.bAccepted ? c.szFrom : "");
        EXPECT_EQ(listener.comms.ClientCount(), c.bAccepted ? 1u : 0u);
    }
}

TEST(Listener, HostRestrictionTraces)
{
    const CListener listener({"127.1.2.3", "agent-host"});
    EXPECT_NE(listener.traces.find("Specified Host Restriction ...: 127.1.2.3 (OK, 7f010203)"), std::string::npos);
    EXPECT_NE(listener.traces.find("Specified Host Restriction ...: agent-host (invalid)"), std::string::npos);
}

TEST(Listener, ANewConsoleTakesTheLowestFreeSlotAndClosingTwiceClosesOnce)
{
    CListener listener;
    listener.ConnectFrom();
    listener.ConnectFrom();
    EXPECT_EQ(listener.AcceptOne(), 1);
    EXPECT_EQ(listener.AcceptOne(), 2);
    EXPECT_EQ(listener.comms.ClientCount(), 2u);
    // The second close of channel 1 and the close of channel 65, which holds no console, must
    // leave the count at 1; the next console then reuses channel 1 as the lowest free slot.
    listener.comms.CloseSession(1);
    listener.comms.CloseSession(1);
    listener.comms.CloseSession(65);
    EXPECT_EQ(listener.comms.ClientCount(), 1u);
    listener.ConnectFrom();
    EXPECT_EQ(listener.AcceptOne(), 1);
    // Accepted sockets do not block the loop and do not reach child programs.
    const int fd = listener.comms.Connection(1).Socket();
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(Listener, WaitTimesOutWithNoEvents)
{
    CListener listener;
    CommsContext context;
    context.m_nTimeoutMs = 10;
    // A wait that ends by timeout still returns 1, with no event on any channel.
    EXPECT_EQ(listener.comms.Select(context), 1);
    EXPECT_EQ(listener.comms.EventCount(), 0);
    for (int nChannel = 0; nChannel < MAX_SOCKET_ARRAY; ++nChannel)
        EXPECT_EQ(listener.comms.Event(nChannel), 0u);
}

TEST(Listener, ConsoleOnADescriptorPastTheClassicSetSizeIsWatched)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    // The soft limit is raised to at most 2048, capped by the hard limit; below 1100 no descriptor
    // can be pushed safely past 1024, the classic select set size.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
    if (limit.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
        GTEST_SKIP() << "cannot open descriptors past 1024 here";
    // Fill the low numbers so the accepted console gets one above 1024.
    std::vector<int> filler;
    // Opens /dev/null until a descriptor reaches 1030 or open fails, so the listener and the
    // accepted socket get numbers above 1024.
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        filler.push_back(fd);
        if (fd >= 1030)
            break;
    }
    {
        CListener listener;
        const int console = listener.ConnectFrom();
        ASSERT_EQ(listener.AcceptOne(), 1);
        EXPECT_GT(listener.comms.Connection(1).Socket(), 1024);
        const char request[16] = {};
        // Sixteen bytes from the console must show as a read event on a descriptor above 1024,
        // which a fixed-size select set could not hold.
        ASSERT_EQ(send(console, request, sizeof request, MSG_NOSIGNAL), 16);
        CommsContext context;
        context.m_nTimeoutMs = 2000;
        EXPECT_EQ(listener.comms.Select(context), 1);
        EXPECT_EQ(listener.comms.Event(1), unsigned(COMMS_EVENT_READ));
    }
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}
TEST(Listener, OutOfDescriptorsPausesTheListenerInsteadOfSpinning)
{
    CListener listener;
    listener.ConnectFrom();
    // No descriptor left for the accepted socket.
    CaptureStdout();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    // dup returns the lowest free descriptor; with the soft limit set to that number, the socket
    // accept needs cannot be created, so the accept fails for lack of descriptors.
    const int nNext = dup(0);
    close(nNext);
    limit.rlim_cur = rlim_t(nNext);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    char szHost[HOSTNAME_LEN + 1];
    int nChannel = -1;
    const int bAccepted = listener.comms.Accept(nChannel, szHost);
    const std::string printed = GetCapturedStdout();
    // The limit is restored before any assertion, so a failing check cannot leave the process
    // without descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(bAccepted, 0);
    EXPECT_NE(printed.find("pausing new connections for a second"), std::string::npos) << printed;
    EXPECT_GT(listener.comms.AcceptPausedForMs(), 0);

    // The waiting connection does not wake the wait while the listener rests.
    CommsContext context;
    context.m_nTimeoutMs = 50;
    // The connection still waits in the backlog, yet the 50 ms wait reports no event while the
    // listener is paused.
    EXPECT_EQ(listener.comms.Select(context), 1);
    EXPECT_EQ(listener.comms.EventCount(), 0);
}
} // namespace
