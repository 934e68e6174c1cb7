/*
 * Acts as a console against the agent for tests, over a CUniConn using the project's message
 * classes. Connect opens a plain TCP connection to the agent on loopback. Every read first goes
 * through WaitReadable's bounded poll, so a missing reply ends as false instead of a hang. LogIn
 * and StartTLS are built from Call; StartTLS turns the same connection into TLS once the agent
 * accepts. UseConsoleTLS prepares the process-wide SSLCore for that, and CFeedbackListener accepts
 * the connection the agent opens back.
 */
#include "TestConsole.h"

#include "TestCA.h"

#include "common/TransString.h"
#include "crypto/SSL.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

bool CTestConsole::Connect(uint16_t wPort, const char *szFrom, int nReceiveBuffer)
{
    // Closes any earlier connection so that a reconnect starts fresh.
    Close();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    m_conn.Setup(fd);
    const int nOn = 1;
    // Turns off Nagle's delay so small requests go out at once; the result is not checked.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    // The receive buffer has to be set before connect to shape the window the agent sees.
    if (nReceiveBuffer && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof nReceiveBuffer) != 0)
        return false;
    if (szFrom) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Binding to another loopback address, with port 0 left for the system to choose, makes
        // the agent see a different source address.
        if (inet_pton(AF_INET, szFrom, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return false;
    }
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(wPort);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr *>(&agent), sizeof agent) == 0;
}

bool CTestConsole::WaitReadable(int nWaitMs)
{
    if (!m_conn.Connected())
        return false;
    // Decrypted TLS data already held by the library does not show on the socket, so poll alone
    // could wait on a message that has already arrived.
    if (m_conn.IsSSL() && m_conn.Pending())
        return true;
    pollfd entry{m_conn.Socket(), POLLIN, 0};
    return poll(&entry, 1, nWaitMs) > 0;
}

bool CTestConsole::Send(CSvrTrans &request)
{
    return m_conn.Connected() && SendAsConsole(request, m_conn);
}

bool CTestConsole::Receive(CSvrTrans &reply, int nWaitMs)
{
    return WaitReadable(nWaitMs) && reply.Receive(m_conn) != 0;
}

bool CTestConsole::Call(CSvrTrans &request, CSvrTrans &reply, int nWaitMs)
{
    return Send(request) && Receive(reply, nWaitMs);
}

bool CTestConsole::Silent(int nWaitMs)
{
    return !WaitReadable(nWaitMs);
}

bool CTestConsole::ClosedByAgent(int nWaitMs)
{
    char byte;
    // A peek that returns 0 means an orderly close with nothing left to read. Pending data makes
    // it false and stays in place.
    return WaitReadable(nWaitMs) && recv(m_conn.Socket(), &byte, 1, MSG_PEEK) == 0;
}

CTestConsole::LoginResult CTestConsole::LogIn(const std::string &key, bool bExtraKeys, unsigned bUseDomain,
                                              unsigned nDomainID)
{
    LoginResult result;
    CConsoleLogin login(key);
    CSvrTrans request;
    CSvrTrans challenge;
    login.BuildChallenge(request, {}, bUseDomain, nDomainID);
    if (!Call(request, challenge))
        return result;
    result.nChallengeStatus = challenge.UIntStatus();
    result.challengeError = challenge.StringError();
    result.nKeys = challenge.UIntCount1();
    result.nPosition = login.FindOwnEntry(challenge);
    // Only challenge status 1 goes on to the response; otherwise the result carries the challenge
    // fields alone.
    if (result.nChallengeStatus != 1)
        return result;

    CSvrTrans response;
    // Passes our proof's position when bExtraKeys is set, and 0 otherwise. With no proof found,
    // nPosition is already 0 and the response still goes out.
    login.BuildResponse(request, challenge, bExtraKeys ? result.nPosition : 0, bUseDomain, nDomainID);
    if (!Call(request, response))
        return result;
    result.nResponseStatus = response.UIntStatus();
    result.responseError = response.StringError();
    result.bLoggedIn = result.nResponseStatus == 1;
    if (result.bLoggedIn && bExtraKeys && result.nPosition)
        login.StoreExtraKeys(m_conn);
    return result;
}

bool CTestConsole::StartTLS(unsigned &nStatus, std::string &error)
{
    CSvrTrans request;
    CSvrTrans reply;
    NewRequest(request, MSG_START_TLS, 0);
    nStatus = 0;
    if (!Call(request, reply))
        return false;
    nStatus = reply.UIntStatus();
    error = reply.StringError();
    if (nStatus != 1)
        return false;
    CTransString strError;
    // The handshake runs on the same socket only after the agent has answered status 1. The
    // library's error text replaces the agent's when it gives one.
    const bool bStarted = m_conn.MakeSSL(strError) != 0;
    if (!bStarted && strError.Data())
        error = strError.Data();
    return bStarted;
}

bool UseConsoleTLS(const CTestCA &ca)
{
    // SIGPIPE is ignored for the whole process, not just this connection.
    signal(SIGPIPE, SIG_IGN);
    CTransString strError;
    return SSLCore().Initialise(0) && SSLCore().AddCAFile(ca.caCert.c_str(), strError) &&
           SSLCore().SetCertificateFile(ca.clientWhitelisted.cert.c_str(), strError) &&
           SSLCore().SetPrivateKeyFile(ca.clientWhitelisted.key.c_str(), strError);
}

CFeedbackListener::CFeedbackListener()
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof addr;
    // Port 0 in addr lets bind pick a free port, which getsockname then reads back. m_wPort stays
    // 0 if any step fails.
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(m_fd, 4) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &nLength) == 0)
        m_wPort = ntohs(addr.sin_port);
}

CFeedbackListener::~CFeedbackListener()
{
    if (m_fd >= 0)
        close(m_fd);
}

CUniConn CFeedbackListener::Accept(int nWaitMs)
{
    pollfd entry{m_fd, POLLIN, 0};
    // A listener whose socket could not be made returns an empty CUniConn without polling.
    if (m_fd < 0 || poll(&entry, 1, nWaitMs) <= 0)
        return CUniConn();
    return CUniConn(accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
}
