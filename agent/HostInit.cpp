// Host initialisation (op 9) and the client feedback connection back to the console.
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
constexpr unsigned FEEDBACK_PAUSE_SECONDS = 1;
constexpr std::chrono::seconds FEEDBACK_CONNECT_LIMIT{5};

void PrintError(int nError)
{
    Print("  Error code ...: %u", unsigned(nError));
    Print("  Error text ...: %s", nError ? strerror(nError) : "");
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

    if (nPort != 0) {
        unsigned bConnected = 0;
        for (int nTry = 0; nTry < FEEDBACK_TRIES && m_ClientPort != 0 && !bConnected; ++nTry) {
            bConnected = ConnectToClient(m_client, m_ClientPort, m_szHost, m_szClientAddress);
            if (!bConnected)
                sleep(FEEDBACK_PAUSE_SECONDS);
        }
        if (!bConnected) {
            Reset();
            closeChannel = 1;
            return;
        }
    } else if (m_client.Connected()) {
        m_client.Disconnect();
    }

    CTransStringArray info;
    HostInfo(info);
    request.Reset();
    request.OpCode(MSG_SVR_INFO);
    request.AddSvrTitle(m_szServerTitle);
    request.AddSystemInfo(info);
    request.AddCount1(0);
    request.AddCount2(0);
    request.AddCount3(0);
    request.Send(ReplyConnection(ROUTE_FEEDBACK, 0));
}

// The feedback connection goes to the address the console was accepted from, never to a name or
// address the console merely claims: that would let any console point the agent at a third host.
unsigned CSession::ConnectToClient(CUniConn &conn, PORT wPort, const char *szHost, const char *szAddress)
{
    Trace(2, "CSession::ConnectToClient()");
    Trace(2, "  Client port ...: %u", unsigned(wPort));
    Trace(2, "  Host ..........: %s", szHost);
    Trace(2, "  Address .......: %s", szAddress);
    Trace(2, "%s", "");
    if (conn.Connected())
        conn.Disconnect();

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(wPort);
    if (inet_pton(AF_INET, szHost, &peer.sin_addr) != 1) {
        Print("Error getting host information for %s", szAddress);
        PrintError(EINVAL);
        Print("%s", "");
        return 0;
    }

    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        const int nError = errno;
        Print("Error creating socket for client feedback.");
        PrintError(nError);
        Print("%s", "");
        return 0;
    }
    ConfigureConsoleSocket(socket, true);

    const int nError = ConnectSocketWithin(socket, peer, WaitClock::now() + FEEDBACK_CONNECT_LIMIT);
    if (nError != 0) {
        Print("Error establishing client connection.");
        Print("  Address ......: %s", szAddress);
        Print("  Host .........: %s", szHost);
        Print("  Port .........: %u", unsigned(wPort));
        Print("  Socket .......: %u", unsigned(socket));
        PrintError(nError);
        Print("%s", "");
        close(socket);
        return 0;
    }
    conn.Setup(socket);
    // Replies on this connection must stay at level 3 when the login gave the connection its keys.
    if (m_socket.EncryptLocalKey())
        conn.StoreExtraKeys(m_socket.EncryptLocalKey(), m_socket.EncryptRemoteKey());
    return 1;
}
