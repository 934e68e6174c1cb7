/*
 * Runs the agent's TCP side: a listening socket in slot 0, console connections in slots 1 and up,
 * and an optional list of allowed IPv4 hosts. Before each wait the caller states what it wants per
 * channel with Want and WantFeedback. Select watches those sockets, waits once and stores event
 * bits per slot, then resets the wants: client slots go back to read, and feedback sockets are
 * forgotten. So wants must be given again before every wait. Accept fills the first free slot,
 * Reject takes a waiting connection and closes it, and CloseSession disconnects a slot and clears
 * its events.
 */
#include "agent/TcpComms.h"

#include "agent/SecurityLog.h"
#include "common/Config.h"
#include "common/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
using Clock = std::chrono::steady_clock;

// A backlog of 2 keeps the kernel's queue of connections not yet accepted short.
constexpr int LISTEN_BACKLOG = 2;
// How long the listener rests after the process ran out of descriptors.
constexpr std::chrono::seconds ACCEPT_PAUSE{1};

// These errors mean the process or the system is out of descriptors or memory. Only these start
// the accept pause; any other accept failure does not.
bool OutOfDescriptors(int nError)
{
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

// Gives strerror's text, or "<unknown>" when nError is 0 or strerror returns null.
const char *ErrorText(int nError)
{
    const char *szText = nError ? strerror(nError) : nullptr;
    return szText ? szText : "<unknown>";
}
// The event word of what the wait reported for an entry.
unsigned EventBits(unsigned nReady)
{
    unsigned nEvent = 0;
    if (nReady & READY_READ)
        nEvent |= COMMS_EVENT_READ;
    if (nReady & READY_WRITE)
        nEvent |= COMMS_EVENT_WRITE;
    if (nReady & READY_EXCEPTION)
        nEvent |= COMMS_EVENT_EXCEPTION;
    return nEvent;
}

// The receive and send timeouts take a timeval, and every other option used here takes a plain
// int, so the two kinds are read and written through different buffers.
bool IsTimeOption(int nOption)
{
    return nOption == SO_RCVTIMEO || nOption == SO_SNDTIMEO;
}

void TraceOptionValue(int socket, int nOption, const char *szName)
{
    unsigned nValue = 0;
    int nStatus;
    if (IsTimeOption(nOption)) {
        timeval tv{};
        socklen_t nLength = sizeof tv;
        nStatus = getsockopt(socket, SOL_SOCKET, nOption, &tv, &nLength);
        nValue = static_cast<unsigned>(tv.tv_sec);
    } else {
        int nInt = 0;
        socklen_t nLength = sizeof nInt;
        nStatus = getsockopt(socket, SOL_SOCKET, nOption, &nInt, &nLength);
        nValue = static_cast<unsigned>(nInt);
    }
    Trace(4, "%s: status = %u, value = %u", szName, static_cast<unsigned>(nStatus), nValue);
}
} // namespace

// Traces the option's value before and after setting it. When setsockopt fails, the error is
// traced and the second read is skipped. Failures are only traced, never returned, so callers
// carry on with whatever value the socket already had.
void SetSocketOption(int socket, int nOption, const char *szName, unsigned nValue)
{
    Trace(4, "Getting socket option %s...", szName);
    TraceOptionValue(socket, nOption, szName);

    Trace(4, "Setting socket option %s to %u ...", szName, nValue);
    int nStatus;
    if (IsTimeOption(nOption)) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(nValue);
        nStatus = setsockopt(socket, SOL_SOCKET, nOption, &tv, sizeof tv);
    } else {
        const int nInt = static_cast<int>(nValue);
        nStatus = setsockopt(socket, SOL_SOCKET, nOption, &nInt, sizeof nInt);
    }
    // errno is saved straight after setsockopt, because the Trace call that follows could change
    // it before it is reported.
    const int nError = errno;
    Trace(4, "%s: status = %u", szName, static_cast<unsigned>(nStatus));
    if (nStatus != 0) {
        Trace(4, "Error \"%s\" setting socket option %s", ErrorText(nError), szName);
        return;
    }
    Trace(4, "Getting socket option %s...", szName);
    TraceOptionValue(socket, nOption, szName);
}

void ConfigureConsoleSocket(int socket, bool bFeedback)
{
    if (bFeedback)
        SetSocketOption(socket, SO_REUSEADDR, "SO_REUSEADDR", 1);
    SetSocketOption(socket, SO_RCVTIMEO, "SO_RCVTIMEO", 1000);
    SetSocketOption(socket, SO_SNDTIMEO, "SO_SNDTIMEO", 500);
    // Linux's poll honours the receive low-water mark (and an accepted socket inherits the
    // listener's 16): a request whose last few bytes came on their own would not wake the loop and
    // would be dropped at its time limit. A console's socket is readable from its first byte.
    SetSocketOption(socket, SO_RCVLOWAT, "SO_RCVLOWAT", 1);
    SetSocketOption(socket, SO_SNDLOWAT, "SO_SNDLOWAT", 16);
    const int nOn = 1;
    // TCP_NODELAY turns off Nagle's delay so small replies go out at once. It is set directly,
    // without the before-and-after trace, and a failure is only traced.
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn) != 0)
        Trace(4, "Error \"%s\" setting socket option TCP_NODELAY", strerror(errno));
}

CTcpComms::CTcpComms()
{
    // ForgetWants puts every slot in its starting state (client slots want read, no feedback
    // sockets) before the first Select.
    ForgetWants();
    Trace(4, "TCP Initialization...");
    Trace(4, "Max client connections ..: %d", MAX_CLIENT_CONNECTIONS);
    Trace(4, "Max socket array size ...: %d", MAX_SOCKET_ARRAY);
    Trace(4, "%s", "");
}

void CTcpComms::ReadAcceptHosts()
{
    m_anAcceptHosts.SetSize(0);
    // Restriction is on whenever any texts were given, however many of them are valid. A list made
    // only of invalid entries leaves m_anAcceptHosts empty with restriction on, so HostAllowed
    // then refuses every host.
    m_bHostsConfigured = m_pastrAcceptHosts && m_pastrAcceptHosts->GetSize() > 0;
    if (!m_pastrAcceptHosts)
        return;
    for (int i = 0; i < m_pastrAcceptHosts->GetSize(); ++i) {
        const char *szText = m_pastrAcceptHosts->GetAt(i).Data();
        in_addr address{};
        // inet_pton takes four decimal numbers only: "010.1.2.3" or "10.1" are not read as some other
        // address, as the classic conversion would.
        if (szText && inet_pton(AF_INET, szText, &address) == 1 && address.s_addr != INADDR_ANY &&
            address.s_addr != INADDR_NONE) {
            m_anAcceptHosts.SetAt(m_anAcceptHosts.GetSize(), address.s_addr);
            Trace(4, "Specified Host Restriction ...: %s (OK, %08x)", szText, ntohl(address.s_addr));
        } else {
            Trace(4, "Specified Host Restriction ...: %s (invalid)", szText ? szText : "");
        }
    }
}

// With no list configured every host is allowed. Otherwise only an exact match of the four-byte
// address is allowed.
bool CTcpComms::HostAllowed(uint32_t nAddress) const
{
    if (!m_bHostsConfigured)
        return true;
    for (int i = 0; i < m_anAcceptHosts.GetSize(); ++i)
        if (m_anAcceptHosts.GetAt(i) == nAddress)
            return true;
    return false;
}

int CTcpComms::CreateSocket()
{
    // The port, the bind mode and the host list are read afresh on each call, so a new listener
    // follows the current settings.
    m_wPort = m_wPortNo;
    m_bLocalBind = m_nLocalBind != 0 ? 1 : 0;
    ReadAcceptHosts();

    Trace(4, "Creating socket...");
    // Non-blocking so that accept never stalls the loop, and close-on-exec so that child programs
    // do not inherit the listener.
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    Trace(4, "Socket descriptor = %08X.", unsigned(m_socket));
    if (m_socket < 0) {
        Print("Error creating socket.");
        return 0;
    }
    SetSocketOption(m_socket, SO_REUSEADDR, "SO_REUSEADDR", 1);
    SetSocketOption(m_socket, SO_RCVTIMEO, "SO_RCVTIMEO", 1000);
    SetSocketOption(m_socket, SO_SNDTIMEO, "SO_SNDTIMEO", 500);
    SetSocketOption(m_socket, SO_RCVLOWAT, "SO_RCVLOWAT", 16);
    SetSocketOption(m_socket, SO_SNDLOWAT, "SO_SNDLOWAT", 16);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(m_wPort);
    // A nonzero m_nLocalBind binds to the loopback address only, so only local consoles can
    // connect. Otherwise the socket listens on all interfaces.
    local.sin_addr.s_addr = htonl(m_bLocalBind ? INADDR_LOOPBACK : INADDR_ANY);
    Trace(4, "Binding socket...");
    if (bind(m_socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        const int nError = errno;
        Print("Error binding socket -");
        Print("%s", ErrorText(nError));
        return 0;
    }
    Trace(4, "Listening on socket %08X...", unsigned(m_socket));
    if (listen(m_socket, LISTEN_BACKLOG) != 0) {
        Print("Error listing to socket %08X.", unsigned(m_socket));
        return 0;
    }
    // Slot 0 holds the listener. Select watches it for reading whenever accepting is not paused.
    m_aClientList[0].Setup(m_socket);
    Trace(4, "%s", "");
    return 1;
}

void CTcpComms::Want(int nChannel, unsigned nEvents)
{
    // Channel 0 is left out because the listener's want is fixed at read inside Select. A channel
    // out of range is ignored without notice.
    if (nChannel > 0 && nChannel < MAX_SOCKET_ARRAY)
        m_dwWantList[nChannel] = nEvents;
}

void CTcpComms::WantFeedback(int nChannel, int socket, unsigned nEvents)
{
    if (nChannel > 0 && nChannel < MAX_SOCKET_ARRAY) {
        m_aFeedbackSocket[nChannel] = socket;
        m_dwFeedbackWant[nChannel] = nEvents;
    }
}

void CTcpComms::ForgetWants()
{
    for (int nSlot = 0; nSlot < MAX_SOCKET_ARRAY; ++nSlot) {
        m_dwWantList[nSlot] = READY_READ;
        m_aFeedbackSocket[nSlot] = -1;
        m_dwFeedbackWant[nSlot] = READY_NONE;
    }
}

int CTcpComms::AcceptPausedForMs() const
{
    // Rounds up, so a pause with 0.2 ms left still counts as 1 ms and the listener is not watched
    // early. Gives 0 once m_acceptResume has passed.
    const auto nLeft = std::chrono::ceil<std::chrono::milliseconds>(m_acceptResume - Clock::now()).count();
    return nLeft > 0 ? int(nLeft) : 0;
}

int CTcpComms::Select(CommsContext &context)
{
    for (int nSlot = 0; nSlot < MAX_SOCKET_ARRAY; ++nSlot)
        m_dwEventList[nSlot] = m_dwFeedbackEvent[nSlot] = 0;
    m_ready.Clear();
    m_nWatched = 0;
    int aEntry[MAX_SOCKET_ARRAY];
    int aFeedbackEntry[MAX_SOCKET_ARRAY];
    for (int nSlot = 0; nSlot < MAX_SOCKET_ARRAY; ++nSlot) {
        aFeedbackEntry[nSlot] = m_aFeedbackSocket[nSlot] >= 0 && m_dwFeedbackWant[nSlot] != READY_NONE
                                    ? m_ready.Watch(m_aFeedbackSocket[nSlot], m_dwFeedbackWant[nSlot])
                                    : -1;
        // Empty slots are skipped. So is the listener while the pause lasts, so a full descriptor
        // table does not wake every wait.
        if (!m_aClientList[nSlot].Connected() || (nSlot == 0 && AcceptPausedForMs() > 0))
            continue;
        const unsigned nWant = nSlot == 0 ? unsigned(READY_READ) : m_dwWantList[nSlot];
        if (nWant == READY_NONE)
            continue;
        // Urgent data is looked for on the slots alone: the feedback connection is only written, and
        // urgent data the console sends there stays unread and would wake every wait.
        aEntry[m_nWatched] = m_ready.Watch(m_aClientList[nSlot].Socket(), nWant | READY_EXCEPTION);
        // m_dwIndexOrder maps each watched entry back to its slot, so each result lands on its own
        // slot's index.
        m_dwIndexOrder[m_nWatched++] = nSlot;
    }
    // Wants are reset before the wait. A channel not named again by Want is then watched for
    // reading alone, and a feedback socket not named again is dropped.
    ForgetWants();

    Trace(4, "Selecting, socket = %d ...", m_socket);
    const int nResult = m_ready.Wait(context.m_nTimeoutMs);
    // errno is saved at once because Trace may change it. It is put back before returning 0, so
    // the caller sees the wait's own error.
    const int nError = errno;
    Trace(4, "Selected, event count = %d", nResult);
    m_dwEventCount = nResult;
    if (nResult < 0) {
        Print("Socket error waiting for  message -");
        Print("Funtion ...: CTcpComms::Select()");
        Print("Error .....: %u", unsigned(nError));
        Print("Error .....: %s", ErrorText(nError));
        Print("%s", "");
        errno = nError;
        return 0;
    }
    for (int i = 0; i < m_nWatched; ++i)
        m_dwEventList[m_dwIndexOrder[i]] = EventBits(m_ready.Ready(aEntry[i]));
    for (int nSlot = 0; nSlot < MAX_SOCKET_ARRAY; ++nSlot)
        m_dwFeedbackEvent[nSlot] = EventBits(m_ready.Ready(aFeedbackEntry[nSlot]));
    return 1;
}

unsigned CTcpComms::Event(int nChannel) const
{
    // Gives the last Select's events for the channel. Gives 0 for a channel out of range or one
    // whose events CloseSession cleared.
    return nChannel >= 0 && nChannel < MAX_SOCKET_ARRAY ? m_dwEventList[nChannel] : 0;
}

unsigned CTcpComms::FeedbackEvent(int nChannel) const
{
    return nChannel >= 0 && nChannel < MAX_SOCKET_ARRAY ? m_dwFeedbackEvent[nChannel] : 0;
}

int CTcpComms::AcceptWaiting(uint32_t &nAddress)
{
    sockaddr_in peer{};
    socklen_t nLength = sizeof peer;
    const int socket =
        accept4(m_socket, reinterpret_cast<sockaddr *>(&peer), &nLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int nError = errno;
    // The peer address is read even when accept failed; it is then the zeroed peer, 0.
    nAddress = peer.sin_addr.s_addr;
    if (socket < 0 && OutOfDescriptors(nError)) {
        Print("Cannot accept a connection: %s - pausing new connections for a second.", ErrorText(nError));
        Print("%s", "");
        // The listener would otherwise stay readable and the loop would spin on a connection it
        // cannot take.
        m_acceptResume = Clock::now() + ACCEPT_PAUSE;
    }
    // errno is restored after Print so that callers still see accept's error.
    errno = nError;
    return socket;
}

int CTcpComms::Accept(int &nChannel, char *szHost)
{
    nChannel = 0;
    szHost[0] = '\0';
    uint32_t nAddress = 0;
    const int socket = AcceptWaiting(nAddress);
    Trace(4, "Accepting incoming connection request, new socket = %d", socket);
    if (socket < 0) {
        Trace(4, "Not accepted - INVALID SOCKET returned from accept().");
        return 0;
    }
    char szAddress[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = nAddress;
    inet_ntop(AF_INET, &address, szAddress, sizeof szAddress);
    // A refused host's connection is closed at once and written to the security log under its
    // dotted address.
    if (!HostAllowed(nAddress)) {
        Trace(4, "Not accepted - not in allowed hosts list.");
        SecurityLog(szAddress, "connection refused: not in the allowed hosts list");
        close(socket);
        return 0;
    }
    Trace(4, "Accepted.");
    // szHost must hold HOSTNAME_LEN + 1 bytes. The dotted address is at most 15 characters.
    snprintf(szHost, HOSTNAME_LEN + 1, "%s", szAddress);
    // The search starts at 1 because slot 0 is the listener. When every slot is taken, the
    // connection is closed and 0 is returned with nChannel still 0.
    for (int nSlot = 1; nSlot < MAX_SOCKET_ARRAY; ++nSlot) {
        if (!m_aClientList[nSlot].Connected()) {
            m_aClientList[nSlot].Setup(socket);
            m_aClientList[nSlot].QueueOutput();
            nChannel = nSlot;
            ++m_dwClientCount;
            return 1;
        }
    }
    close(socket);
    return 0;
}

// Takes the waiting connection off the queue and closes it, so the listener stops reporting it.
// Returns 1 even when accept failed.
int CTcpComms::Reject()
{
    uint32_t nAddress = 0;
    const int socket = AcceptWaiting(nAddress);
    if (socket >= 0)
        close(socket);
    return 1;
}

int CTcpComms::CloseSession(int nChannel)
{
    if (nChannel < 0 || nChannel >= MAX_SOCKET_ARRAY)
        return 0;
    // What the last wait saw on the channel's sockets belongs to this connection: a console accepted
    // into the slot later in the same pass must not act on it.
    m_dwEventList[nChannel] = m_dwFeedbackEvent[nChannel] = 0;
    if (!m_aClientList[nChannel].Connected())
        return 0;
    m_aClientList[nChannel].Disconnect();
    // Closing channel 0 disconnects the listener without touching the client count. The count
    // never goes below zero.
    if (nChannel > 0 && m_dwClientCount > 0)
        --m_dwClientCount;
    return 0;
}
