// Host initialisation (op 9) and the client feedback connection back to the console.
//
// The feedback connection is made in up to two tries of at most five seconds each, with a pause of a
// second after each failed one. The server loop drives them: a try is begun without waiting, and
// ContinueHostInit takes it on once its socket is writable or its time is up, so that every other
// console is served meanwhile. The channel's further requests wait for op 9's reply.
#include "agent/Session.h"

#include "agent/HostInfo.h"
#include "common/Log.h"
#include "platform/TcpConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace
{
// Tries of the feedback connection, the pause after a failed one, and the limit of each.
constexpr int FEEDBACK_TRIES = 2;
constexpr std::chrono::seconds FEEDBACK_PAUSE{1};
constexpr std::chrono::seconds FEEDBACK_CONNECT_LIMIT{5};

void PrintError(int nError)
{
    Print("  Error code ...: %u", unsigned(nError));
    Print("  Error text ...: %s", nError ? strerror(nError) : "");
}

// The op 18 reply in the request's own message (its level and flags stay).
void BuildHostInfoReply(CSvrTrans &request, const char *szServerTitle)
{
    CTransStringArray info;
    HostInfo(info);
    request.Reset();
    request.OpCode(MSG_SVR_INFO);
    request.AddSvrTitle(szServerTitle);
    request.AddSystemInfo(info);
    request.AddCount1(0);
    request.AddCount2(0);
    request.AddCount3(0);
}
} // namespace

void CSession::HostInit(CSvrTrans &request, unsigned &closeChannel)
{
    const unsigned nPort = request.UIntPort();
    StoreIdentity(request);
    CopyPeerText(m_szServerTitle, request.StringSvrTitle());
    Trace(2, "CSession::HostInit()");
    Trace(2, "  Client port ...: %u", nPort);
    Trace(2, "  Address .......: %s", m_szClientAddress);
    Trace(2, "  Computer ......: %s", m_szClientComputer);
    Trace(2, "  Username ......: %s", m_szClientUsername);
    Trace(2, "  Server title ..: %s", m_szServerTitle);
    Trace(2, "%s", "");
    // The port is a 16-bit number; a larger value names no port the console could listen on.
    m_ClientPort = static_cast<PORT>(nPort <= 0xFFFF ? nPort : 0);
    ForgetFeedbackConnect();

    if (nPort == 0) {
        if (m_client.Connected())
            m_client.Disconnect();
        BuildHostInfoReply(request, m_szServerTitle);
        request.Send(ReplyConnection(ROUTE_FEEDBACK, 0));
        return;
    }
    if (m_ClientPort == 0) {
        Print("Error establishing client connection.");
        Print("  Address ......: %s", m_szClientAddress);
        Print("  Host .........: %s", m_szHost);
        Print("  Port .........: %u (out of range 1 to 65535)", nPort);
        PrintError(EINVAL);
        Print("%s", "");
        Reset();
        closeChannel = 1;
        return;
    }

    // The reply is built from a copy of the request once the feedback connection stands; until then
    // the copy is the session's.
    m_feedbackConnect.pReply = std::make_unique<CSvrTrans>();
    if (!m_feedbackConnect.pReply->Clone(request)) {
        Print("Host initialisation on channel %d - no memory for the reply", m_hIndex);
        Print("%s", "");
        Reset();
        closeChannel = 1;
        return;
    }
    ConnectToClient(m_ClientPort, m_szHost, m_szClientAddress);
}

// The feedback connection goes to the address the console was accepted from, never to a name or
// address the console merely claims: that would let any console point the agent at a third host.
void CSession::ConnectToClient(PORT wPort, const char *szHost, const char *szAddress)
{
    Trace(2, "CSession::ConnectToClient()");
    Trace(2, "  Client port ...: %u", unsigned(wPort));
    Trace(2, "  Host ..........: %s", szHost);
    Trace(2, "  Address .......: %s", szAddress);
    Trace(2, "%s", "");
    ++m_feedbackConnect.nTries;
    if (m_client.Connected())
        m_client.Disconnect();

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(wPort);
    if (inet_pton(AF_INET, szHost, &peer.sin_addr) != 1) {
        Print("Error getting host information for %s", szAddress);
        PrintError(EINVAL);
        Print("%s", "");
        FeedbackTryEnded(-1, EINVAL);
        return;
    }

    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        const int nError = errno;
        Print("Error creating socket for client feedback.");
        PrintError(nError);
        Print("%s", "");
        FeedbackTryEnded(-1, nError);
        return;
    }
    ConfigureConsoleSocket(socket, true);
    const int nError = StartConnect(socket, peer);
    if (nError == EINPROGRESS) {
        m_feedbackConnect.socket = socket;
        m_feedbackConnect.due = WaitClock::now() + FEEDBACK_CONNECT_LIMIT;
        return;
    }
    FeedbackTryEnded(socket, nError);
}

void CSession::ContinueHostInit(unsigned &closeChannel)
{
    if (!FeedbackWaiting())
        return;
    const WaitClock::time_point now = WaitClock::now();
    const int socket = m_feedbackConnect.socket;
    if (socket != -1) {
        // A look without waiting: the connect has ended once the socket is writable.
        if (WaitForDescriptor(socket, WaitFor::WRITE, now) == WaitResult::READY)
            FeedbackTryEnded(socket, ConnectResult(socket));
        else if (now >= m_feedbackConnect.due)
            FeedbackTryEnded(socket, ETIMEDOUT);
        return;
    }
    if (now < m_feedbackConnect.due)
        return;
    if (m_feedbackConnect.nTries < FEEDBACK_TRIES) {
        ConnectToClient(m_ClientPort, m_szHost, m_szClientAddress);
        return;
    }
    // Neither try connected: the console gets no reply.
    Reset();
    closeChannel = 1;
}

// A try that failed is reported (a socket of -1: its reason was printed already) and followed by the
// pause; one that stood becomes the feedback connection and op 9's reply goes out on it.
void CSession::FeedbackTryEnded(int socket, int nError)
{
    m_feedbackConnect.socket = -1;
    if (nError != 0) {
        if (socket != -1) {
            Print("Error establishing client connection.");
            Print("  Address ......: %s", m_szClientAddress);
            Print("  Host .........: %s", m_szHost);
            Print("  Port .........: %u", unsigned(m_ClientPort));
            Print("  Socket .......: %u", unsigned(socket));
            PrintError(nError);
            Print("%s", "");
            close(socket);
        }
        m_feedbackConnect.due = WaitClock::now() + FEEDBACK_PAUSE;
        return;
    }
    m_client.Setup(socket);
    // Replies on this connection go as those on the accepted one do: queued when the loop serves it,
    // and at level 3 when the login gave the connection its keys.
    if (m_socket.QueuesOutput())
        m_client.QueueOutput();
    if (m_socket.EncryptLocalKey())
        m_client.StoreExtraKeys(m_socket.EncryptLocalKey(), m_socket.EncryptRemoteKey());
    const std::unique_ptr<CSvrTrans> pReply = std::move(m_feedbackConnect.pReply);
    ForgetFeedbackConnect();
    BuildHostInfoReply(*pReply, m_szServerTitle);
    pReply->Send(ReplyConnection(ROUTE_FEEDBACK, 0));
}

SOCKET CSession::FeedbackWatch() const
{
    if (m_feedbackConnect.socket != -1)
        return m_feedbackConnect.socket;
    return m_client.Unsent() ? m_client.Socket() : -1;
}

void CSession::ForgetFeedbackConnect()
{
    if (m_feedbackConnect.socket != -1)
        close(m_feedbackConnect.socket);
    m_feedbackConnect.socket = -1;
    m_feedbackConnect.nTries = 0;
    m_feedbackConnect.due = {};
    m_feedbackConnect.pReply.reset();
}
