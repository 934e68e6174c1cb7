#include "transport/UniversalConnection.h"

#include "common/TransString.h"
#include "crypto/SSL.h"
#include "crypto/SSLConnection.h"
#include "crypto/Secret.h"
#include "transport/TransportLimits.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// A plain read asks the socket for at most this much at once; callers loop.
constexpr unsigned PLAIN_RECV_MAX = 32768;

// Counts passed to the socket layer must keep the result within an int.
size_t ClampCount(unsigned nCount)
{
    return nCount > unsigned(INT_MAX) ? size_t(INT_MAX) : size_t(nCount);
}

WaitClock::time_point DefaultDeadline()
{
    return WaitClock::now() + TransferTimeLimit();
}
} // namespace

void CUniConn::WipeText::operator()(char *szText) const
{
    if (!szText)
        return;
    WipeSecret(szText, std::strlen(szText));
    delete[] szText;
}

CUniConn::SecretText CUniConn::CopySecret(const char *szText)
{
    if (!szText)
        return nullptr;
    const size_t nLength = std::strlen(szText);
    SecretText pCopy(new char[nLength + 1]);
    std::memcpy(pCopy.get(), szText, nLength + 1);
    return pCopy;
}

struct CUniConn::CSocketShare
{
    bool bClosed = false;
    bool bSendGivenUp = false;
};

CUniConn::CUniConn(SOCKET socket) : m_socket(socket)
{
    if (socket != -1)
        m_pShare = std::make_shared<CSocketShare>();
}

CUniConn::CUniConn(const CUniConn &other) : m_socket(-1)
{
    Clone(other);
}

CUniConn &CUniConn::operator=(const CUniConn &other)
{
    if (this != &other)
        Clone(other);
    return *this;
}

CUniConn::~CUniConn() = default;

void CUniConn::Clone(const CUniConn &other)
{
    m_socket = other.m_socket;
    m_pSSL = other.m_pSSL;
    m_pHandshake = other.m_pHandshake;
    m_pShare = other.m_pShare;
    m_szExtraKeyLocal = CopySecret(other.m_szExtraKeyLocal.get());
    m_szExtraKeyRemote = CopySecret(other.m_szExtraKeyRemote.get());
}

void CUniConn::Setup(SOCKET socket)
{
    m_socket = socket;
    m_pShare = socket != -1 ? std::make_shared<CSocketShare>() : nullptr;
}

unsigned CUniConn::MakeSSL(CTransString &strError)
{
    const SOCKET socket = Descriptor();
    if (socket == -1) {
        strError = strerror(errno);
        return 0;
    }
    // The handshake has a time limit of its own (the SSL context's).
    m_pSSL = SSLCore().NewConnection(socket, strError);
    return m_pSSL ? 1 : 0;
}

SSLStep CUniConn::ContinueSSL(CTransString &strError)
{
    const SOCKET socket = Descriptor();
    if (socket == -1) {
        strError = strerror(errno);
        return SSL_STEP_FAILED;
    }
    if (!m_pHandshake)
        m_pHandshake = SSLCore().NewPendingConnection(socket, strError);
    if (!m_pHandshake)
        return SSL_STEP_FAILED;
    const SSLStep eStep = m_pHandshake->HandshakeStep(strError);
    if (eStep == SSL_STEP_DONE)
        m_pSSL = std::move(m_pHandshake);
    else if (eStep == SSL_STEP_FAILED)
        m_pHandshake.reset();
    return eStep;
}

unsigned CUniConn::Pending() const
{
    return m_pSSL && Descriptor() != -1 ? m_pSSL->Pending() : 0;
}

void CUniConn::Disconnect()
{
    m_pSSL.reset();
    m_pHandshake.reset();
    // Closed once, by the first copy to let go; the others only forget the number.
    const SOCKET socket = Descriptor();
    if (socket != -1) {
        shutdown(socket, SHUT_RDWR);
        close(socket);
        if (m_pShare)
            m_pShare->bClosed = true;
    }
    m_socket = -1;
    m_pShare.reset();
}

void CUniConn::GiveUpSending()
{
    if (m_pShare)
        m_pShare->bSendGivenUp = true;
}

unsigned CUniConn::SendGivenUp() const
{
    return m_pShare && m_pShare->bSendGivenUp ? 1 : 0;
}

void CUniConn::StoreExtraKeys(const char *szLocal, const char *szRemote)
{
    m_szExtraKeyLocal = CopySecret(szLocal);
    m_szExtraKeyRemote = CopySecret(szRemote);
}

void CUniConn::RemoveExtraKeys()
{
    m_szExtraKeyLocal.reset();
    m_szExtraKeyRemote.reset();
}

// A copy whose socket another copy has closed must not touch the descriptor number, through SSL or
// not: the system may already have given it to a new connection.
SOCKET CUniConn::Descriptor() const
{
    if (m_socket == -1 || (m_pShare && m_pShare->bClosed)) {
        errno = EBADF;
        return -1;
    }
    return m_socket;
}

template <typename Call>
int CUniConn::PlainTransfer(SOCKET socket, WaitFor eWait, WaitClock::time_point deadline, Call call)
{
    WaitResult eEnd;
    return TransferUntil(socket, deadline,
                         [&] {
                             ssize_t n;
                             do
                                 n = call();
                             while (n < 0 && errno == EINTR);
                             if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                                 return TransferTry::Again(eWait);
                             return TransferTry::Done(static_cast<int>(n));
                         },
                         eEnd);
}

int CUniConn::Peek(char *pBuffer, unsigned nCount, WaitClock::time_point deadline)
{
    const SOCKET socket = Descriptor();
    if (socket == -1)
        return -1;
    if (m_pSSL)
        return m_pSSL->Peek(pBuffer, nCount, deadline);
    return PlainTransfer(socket, WaitFor::READ, deadline,
                         [&] { return recv(socket, pBuffer, ClampCount(nCount), MSG_PEEK | MSG_DONTWAIT); });
}

int CUniConn::Recv(char *pBuffer, unsigned nCount, WaitClock::time_point deadline)
{
    const SOCKET socket = Descriptor();
    if (socket == -1)
        return -1;
    if (m_pSSL)
        return m_pSSL->Recv(pBuffer, nCount, deadline);
    const unsigned nAsk = nCount < PLAIN_RECV_MAX ? nCount : PLAIN_RECV_MAX;
    return PlainTransfer(socket, WaitFor::READ, deadline,
                         [&] { return recv(socket, pBuffer, nAsk, MSG_DONTWAIT); });
}

int CUniConn::Send(const char *pData, unsigned nCount, WaitClock::time_point deadline)
{
    const SOCKET socket = Descriptor();
    if (socket == -1)
        return -1;
    if (SendGivenUp()) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (m_pSSL)
        return m_pSSL->Send(pData, nCount, deadline);
    // A peer that has gone away must give an error here, not a signal that ends the agent.
    return PlainTransfer(socket, WaitFor::WRITE, deadline,
                         [&] { return send(socket, pData, ClampCount(nCount), MSG_NOSIGNAL | MSG_DONTWAIT); });
}

int CUniConn::Peek(char *pBuffer, unsigned nCount)
{
    return Peek(pBuffer, nCount, DefaultDeadline());
}

int CUniConn::Recv(char *pBuffer, unsigned nCount)
{
    return Recv(pBuffer, nCount, DefaultDeadline());
}

int CUniConn::Send(const char *pData, unsigned nCount)
{
    return Send(pData, nCount, DefaultDeadline());
}

void CUniConn::Description(char *pBuffer, size_t nSize) const
{
    if (pBuffer && nSize > 0)
        snprintf(pBuffer, nSize, "Host socket = %d", m_socket);
}
