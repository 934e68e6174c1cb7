#include "transport/UniversalConnection.h"

#include "common/TransString.h"
#include "crypto/SSL.h"
#include "crypto/SSLConnection.h"
#include "crypto/Secret.h"
#include "platform/PeerTaken.h"
#include "transport/TransportLimits.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// A plain read asks the socket for at most this much at once; callers loop.
constexpr unsigned PLAIN_RECV_MAX = 32768;
// A write of queued output hands over at most this much (as Send's writes do).
constexpr unsigned QUEUED_WRITE_MAX = 32768;
// A queue that begins to wait looks at what the peer took if the last look is older than this: a
// peer sent reply after reply, each taken whole by this side's buffer, is looked at now and then.
constexpr std::chrono::milliseconds QUEUE_LOOK_SPACING{100};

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
    int nSendError = 0;   // the error of a write that failed (Broken); 0 while none has
    bool bQueue = false;  // messages sent are queued (QueueOutput)
    bool bMessageLimit = true;  // each queued message has its send time limit (LimitMessageTime)

    // One queued message: its bytes, owned here.
    struct Message {
        std::unique_ptr<unsigned char[]> pBytes;
        size_t nSize;
    };
    std::deque<Message> output;
    size_t nWritten = 0;  // of the front message
    size_t nUnsent = 0;   // of every message queued
    WaitFor eWaitsFor = WaitFor::WRITE;
    // The queue's time is the peer's alone (OutputWaited), never the time the caller spent
    // elsewhere: the total so far, and where it stood when the queue last moved (or began to wait)
    // and when the front message became the next to go out.
    CPeerTime time;
    WaitClock::duration waitedAtMove{};
    WaitClock::duration waitedAtFront{};
    WaitClock::duration frontLimit{};  // the front message's own limit
    // The queue moves when the peer's end takes bytes (PeerTaken.h), not when a write only fills
    // this side's send buffer; whether the socket tells that at all (where it does not, bytes written
    // are taken, and the time is the count above). Where it does, the time without progress is the
    // kernel's own count of the time in which the peer kept bytes waiting: what the last look found,
    // where that count stood when the peer last took bytes, and when the look was.
    enum class Taken { UNASKED, TOLD, UNTOLD };
    Taken eTaken = Taken::UNASKED;
    bool bTakenSeen = false;
    PeerTake taken;
    uint64_t nWaitingAtMove = 0;
    WaitClock::time_point lookedAt{};
    // Bytes were written since the last look (first at writtenAt): the peer's end may not have taken
    // them yet.
    bool bWrittenSinceLook = false;
    WaitClock::time_point writtenAt{};

    bool Told() const { return eTaken == Taken::TOLD && bTakenSeen; }
    // What is left of the transfer time limit since the output last moved. Where the kernel counts
    // the peer's time, the time since the last look may have gone on counting as well: the queue is
    // taken to be that much nearer its limit until a look tells.
    WaitClock::duration TakenTimeLeft(WaitClock::time_point now) const
    {
        if (!Told())
            return TransferTimeLimit() - (time.Total() - waitedAtMove);
        const WaitClock::duration stalled = std::chrono::microseconds(taken.nWaitingUs - nWaitingAtMove);
        return TransferTimeLimit() - stalled - std::max(now - lookedAt, WaitClock::duration::zero());
    }
    void FrontStarts()
    {
        nWritten = 0;
        waitedAtFront = time.Total();
        if (!output.empty())
            frontLimit = SendTimeLimit(output.front().nSize);
    }
    void Drop()
    {
        output.clear();
        nWritten = 0;
        nUnsent = 0;
        eWaitsFor = WaitFor::WRITE;
        time.Moved();
    }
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
        if (m_pShare) {
            m_pShare->bClosed = true;
            m_pShare->Drop();
        }
    }
    m_socket = -1;
    m_pShare.reset();
}

void CUniConn::GiveUpSending()
{
    if (m_pShare) {
        m_pShare->bSendGivenUp = true;
        m_pShare->Drop();
    }
}

unsigned CUniConn::SendGivenUp() const
{
    return m_pShare && m_pShare->bSendGivenUp ? 1 : 0;
}

void CUniConn::Break(int nError)
{
    if (m_pShare) {
        m_pShare->nSendError = nError != 0 ? nError : EPIPE;
        m_pShare->Drop();
    }
}

int CUniConn::Broken() const
{
    return m_pShare ? m_pShare->nSendError : 0;
}

void CUniConn::QueueOutput()
{
    if (m_pShare)
        m_pShare->bQueue = true;
}

unsigned CUniConn::QueuesOutput() const
{
    return m_pShare && m_pShare->bQueue && !m_pShare->bClosed ? 1 : 0;
}

bool CUniConn::Queue(const unsigned char *pData, size_t nCount)
{
    if (!QueuesOutput() || nCount == 0)
        return nCount == 0;
    std::unique_ptr<unsigned char[]> pCopy(new (std::nothrow) unsigned char[nCount]);
    if (!pCopy)
        return false;
    std::memcpy(pCopy.get(), pData, nCount);
    return Queue(std::move(pCopy), nCount);
}

bool CUniConn::Queue(std::unique_ptr<unsigned char[]> pBytes, size_t nCount)
{
    if (!QueuesOutput() || nCount == 0 || !pBytes)
        return nCount == 0;
    CSocketShare &share = *m_pShare;
    const bool bWasEmpty = share.output.empty();
    share.output.push_back({std::move(pBytes), nCount});
    share.nUnsent += nCount;
    if (bWasEmpty) {
        // The queue begins to wait now: the first message's own time counts from here, and so does
        // its time without progress, unless the socket tells what the peer's end took. Then what
        // earlier messages left in this side's send buffer has to be taken first, and the time in
        // which the peer has kept bytes waiting since it last took any goes on. A look, now and then,
        // tells whether it took some since: replies that go straight into this side's buffer are
        // looked at too.
        if (!share.Told())
            share.waitedAtMove = share.time.Total();
        share.time.Moved();
        share.FrontStarts();
        if (share.eTaken != CSocketShare::Taken::UNTOLD &&
            (!share.bTakenSeen || WaitClock::now() - share.lookedAt >= QUEUE_LOOK_SPACING))
            LookForOutputTaken();
    }
    return true;
}

void CUniConn::LimitMessageTime(bool bLimit)
{
    if (m_pShare)
        m_pShare->bMessageLimit = bLimit;
}

bool CUniConn::OutputUnderWay()
{
    if (Unsent())
        return true;
    if (OutputInSockets())
        LookForOutputTaken();
    return OutputInSockets();
}

bool CUniConn::OutputInSockets() const
{
    if (!m_pShare || Unsent() || SendGivenUp() || Broken() || Descriptor() == -1)
        return false;
    const CSocketShare &share = *m_pShare;
    return share.eTaken != CSocketShare::Taken::UNTOLD &&
           (share.bWrittenSinceLook || (share.bTakenSeen && share.taken.nUntaken != 0));
}

size_t CUniConn::OutputUntaken() const
{
    return m_pShare && m_pShare->bTakenSeen ? size_t(m_pShare->taken.nUntaken) : 0;
}

void CUniConn::LookIfDue(WaitClock::duration spacing)
{
    if (!m_pShare)
        return;
    // Bytes written after a look long ago are given the spacing too: a reply the peer takes at once
    // costs one look, a while later, not one as it goes out.
    const CSocketShare &share = *m_pShare;
    const WaitClock::time_point since =
        share.bWrittenSinceLook ? std::max(share.lookedAt, share.writtenAt) : share.lookedAt;
    if (WaitClock::now() - since >= spacing || OutputTimeLeft() <= WaitClock::duration::zero())
        LookForOutputTaken();
}

size_t CUniConn::Unsent() const
{
    return m_pShare ? m_pShare->nUnsent : 0;
}

size_t CUniConn::SendingSize() const
{
    return m_pShare && !m_pShare->output.empty() ? m_pShare->output.front().nSize : 0;
}

size_t CUniConn::SendingLeft() const
{
    return SendingSize() ? SendingSize() - m_pShare->nWritten : 0;
}

WaitFor CUniConn::OutputWaitsFor() const
{
    return m_pShare ? m_pShare->eWaitsFor : WaitFor::WRITE;
}

WaitClock::duration CUniConn::OutputTimeLeft() const
{
    if (!Unsent())
        return OutputInSockets() ? m_pShare->TakenTimeLeft(WaitClock::now()) : WaitClock::duration::max();
    const CSocketShare &share = *m_pShare;
    const WaitClock::duration takenLeft = share.TakenTimeLeft(WaitClock::now());
    if (!share.bMessageLimit)
        return takenLeft;
    const WaitClock::duration sinceFront = share.time.Total() - share.waitedAtFront;
    return std::min<WaitClock::duration>(takenLeft, share.frontLimit - sinceFront);
}

bool CUniConn::OutputStalled() const
{
    return m_pShare && m_pShare->TakenTimeLeft(WaitClock::now()) <= WaitClock::duration::zero();
}

WaitClock::time_point CUniConn::OutputDeadline() const
{
    const WaitClock::duration left = OutputTimeLeft();
    if (left == WaitClock::duration::max())
        return WaitClock::time_point::max();
    return WaitClock::now() + std::max<WaitClock::duration>(left, WaitClock::duration::zero());
}

void CUniConn::OutputWaited(WaitClock::time_point start, WaitClock::time_point end, bool bReady)
{
    if (!Unsent())
        return;
    m_pShare->time.Waited(start, end, bReady);
    LookForOutputTaken();
}

void CUniConn::LookForOutputTaken()
{
    const SOCKET socket = Descriptor();
    if (socket == -1 || !m_pShare || m_pShare->eTaken == CSocketShare::Taken::UNTOLD)
        return;
    CSocketShare &share = *m_pShare;
    PeerTake taken;
    if (!PeerTaken(socket, taken)) {
        if (share.eTaken == CSocketShare::Taken::UNASKED)
            share.eTaken = CSocketShare::Taken::UNTOLD;
        return;
    }
    share.eTaken = CSocketShare::Taken::TOLD;
    // The first look, or one that finds the peer took bytes since the last: the time without
    // progress counts from here.
    if (!share.bTakenSeen || taken.nBytes != share.taken.nBytes)
        share.nWaitingAtMove = taken.nWaitingUs;
    share.bTakenSeen = true;
    share.taken = taken;
    share.lookedAt = WaitClock::now();
    share.bWrittenSinceLook = false;
}

int CUniConn::WriteQueued()
{
    const SOCKET socket = Descriptor();
    if (socket == -1)
        return -1;
    if (!Unsent())
        return 0;
    CSocketShare &share = *m_pShare;
    const CSocketShare::Message &front = share.output.front();
    // A write that had to wait is repeated with the same bytes: TLS insists on it.
    const char *pData = reinterpret_cast<const char *>(front.pBytes.get()) + share.nWritten;
    const unsigned nCount = unsigned(std::min<size_t>(front.nSize - share.nWritten, QUEUED_WRITE_MAX));
    int n;
    if (m_pSSL) {
        SSLStep eStep = SSL_STEP_DONE;
        n = m_pSSL->SendNow(pData, nCount, eStep);
        share.eWaitsFor = eStep == SSL_STEP_WANT_READ ? WaitFor::READ : WaitFor::WRITE;
    } else {
        do
            n = int(send(socket, pData, nCount, MSG_NOSIGNAL | MSG_DONTWAIT));
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            n = 0;
        share.eWaitsFor = WaitFor::WRITE;
    }
    if (n == 0)
        share.time.NotReady(WaitClock::now());
    if (n <= 0)
        return n;
    const size_t nWritten = std::min(size_t(n), size_t(nCount));
    if (!share.bWrittenSinceLook)
        share.writtenAt = WaitClock::now();
    share.bWrittenSinceLook = true;
    share.time.Moved();
    if (share.eTaken != CSocketShare::Taken::TOLD)
        share.waitedAtMove = share.time.Total();
    share.nUnsent -= nWritten;
    share.nWritten += nWritten;
    if (share.nWritten == front.nSize) {
        share.output.pop_front();
        share.FrontStarts();
    }
    return int(nWritten);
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
    if (SendGivenUp() || Broken()) {
        errno = SendGivenUp() ? ETIMEDOUT : Broken();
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
