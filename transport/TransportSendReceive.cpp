// Sending and receiving one message over one connection.
#include "transport/UniversalTransport.h"

#include "common/Log.h"
#include "crypto/Blowfish.h"
#include "transport/Buffer.h"
#include "transport/Zip.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <unistd.h>

namespace
{
// A plain socket takes at most this much per write; the loop continues where a write stopped.
constexpr size_t SEND_CHUNK = 32768;
// A queued message hands its heap block to the queue only when the block is larger than the message
// by at most this fraction of it.
constexpr size_t QUEUE_BLOCK_SLACK = 8;
// Writes of 0 bytes in a row after which a send is abandoned.
constexpr int SEND_ZERO_LIMIT = 20;
// Pause between the two looks at a header that has not fully arrived.
constexpr unsigned PEEK_PAUSE_SECONDS = 1;
// A drain stops once the peer has been silent this long.
constexpr std::chrono::milliseconds DRAIN_SILENCE{1000};

size_t RoundUpTo8(size_t n)
{
    return (n + 7) / 8 * 8;
}

// The room a received message of nSize bytes needs: its body rounded up to the cipher's block,
// which deciphering covers.
size_t MessageRoom(size_t nSize)
{
    constexpr size_t nHeader = CUniTrans::HEADER_SIZE;
    return nSize > nHeader ? nHeader + RoundUpTo8(nSize - nHeader) : nHeader;
}

// The per-message key text: size and op code of the message as sent, each as 8 upper-case hex
// digits, joined by a hyphen, then at level 3 a hyphen and the connection's extra key text. Peers
// build the same text. It is secret: never logged, and wiped when dropped.
class CMessageKey
{
public:
    CMessageKey(uint32_t nSize, uint32_t nOpCode, const char *szExtraKey)
    {
        const int n = szExtraKey ? snprintf(m_szKey, sizeof m_szKey, "%08X-%08X-%s", nSize, nOpCode, szExtraKey)
                                 : snprintf(m_szKey, sizeof m_szKey, "%08X-%08X", nSize, nOpCode);
        m_nLength = std::clamp(n, 0, int(sizeof m_szKey) - 1);
    }
    ~CMessageKey() { OPENSSL_cleanse(m_szKey, sizeof m_szKey); }
    CMessageKey(const CMessageKey &) = delete;
    CMessageKey &operator=(const CMessageKey &) = delete;

    const unsigned char *Bytes() const { return reinterpret_cast<const unsigned char *>(m_szKey); }
    int Length() const { return m_nLength; }

private:
    char m_szKey[256];
    int m_nLength;
};

long long LimitSeconds()
{
    return (TransferTimeLimit().count() + 999) / 1000;
}
} // namespace

unsigned CUniTrans::CheckConnection(CUniConn &, CTransString &)
{
    return 1;
}

unsigned CUniTrans::ReportUnsendable(const CUniConn &conn)
{
    Print("Message with op code %u could not be built in full - not sent on socket %d", OpCodeFromHeader(),
          conn.Socket());
    Print("%s", "");
    return 0;
}

unsigned CUniTrans::Send(CUniConn &conn)
{
    CTransString strError;
    return Send(conn, strError);
}

unsigned CUniTrans::Send(CUniConn &conn, CTransString &strError)
{
    strError.Empty();
    if (!CheckConnection(conn, strError))
        return 0;
    if (m_bBuildFailed)
        return ReportUnsendable(conn);

    // Levels 0 and 1 are never sent: they go out at 2. A request to send in clear (4), and any
    // other value, goes out at 0.
    uint32_t nLevel = HeaderWord(HDR_ENCRYPT);
    if (nLevel <= TRANS_ENC_BASIC)
        nLevel = TRANS_ENC_SECURE;
    else if (nLevel > TRANS_ENC_SECURER)
        nLevel = TRANS_ENC_NONE;
    const bool bEncipher = nLevel >= TRANS_ENC_SECURE;

    if (bEncipher) {
        // The padding item makes the body a multiple of the cipher's 8-byte block; 8 bytes, not 0,
        // when it already is one.
        const size_t nPad = 8 - m_nUsed % 8;
        const size_t nNeed = m_nUsed + ITEM_HEADER_SIZE + nPad;
        if (nNeed > m_nAllocated && !StretchBuffer(nNeed))
            return ReportUnsendable(conn);
        CBufWriter padding(m_pBuffer, m_nAllocated, m_nUsed);
        padding.PutU32(0);
        padding.PutU32(DT_NONE);
        padding.PutU32(0);
        padding.PutU32(static_cast<uint32_t>(nPad));
        padding.PutZeros(nPad);
        if (padding.Failed())
            return ReportUnsendable(conn);
        m_nUsed = padding.Offset();
    }
    m_nSizeSend = static_cast<unsigned>(m_nUsed);

    uint32_t nFlags = HeaderWord(HDR_COMPRESS) & ~FLAG_CMP_MSG;
    if (nFlags & FLAG_CMP_USE) {
        unsigned nBody = static_cast<unsigned>(m_nUsed - HEADER_SIZE);
        if (ZipDeflateIntoSameBuffer(m_pBuffer + HEADER_SIZE, nBody, -1)) {
            m_nUsed = HEADER_SIZE + nBody;
            nFlags |= FLAG_CMP_MSG;
        }
    }
    SetHeaderWord(HDR_COMPRESS, nFlags);
    m_nSizeSendCmp = static_cast<unsigned>(m_nUsed);

    if (bEncipher) {
        if (nFlags & FLAG_CMP_MSG) {
            // The block is shorter than the padded body it replaced, so the fill always has room.
            CBufWriter fill(m_pBuffer, m_nAllocated, m_nUsed);
            if (!fill.PutZeros(RoundUpTo8(m_nUsed - HEADER_SIZE) - (m_nUsed - HEADER_SIZE)))
                return ReportUnsendable(conn);
            m_nUsed = fill.Offset();
        }
        const char *szExtraKey = nLevel == TRANS_ENC_SECURER ? conn.EncryptLocalKey() : nullptr;
        if (!szExtraKey)
            nLevel = TRANS_ENC_SECURE;
        const CMessageKey key(static_cast<uint32_t>(m_nUsed), HeaderWord(HDR_OPCODE), szExtraKey);
        CBlowfish2 cipher(key.Bytes(), key.Length());
        if (!cipher.Encrypt(m_pBuffer + HEADER_SIZE, static_cast<int>(m_nUsed - HEADER_SIZE)))
            return ReportUnsendable(conn);  // never sends a body in clear under a cipher's level
    }
    SetHeaderWord(HDR_ENCRYPT, nLevel);
    SetHeaderWord(HDR_SIZE, static_cast<uint32_t>(m_nUsed));
    return WriteMessage(conn);
}

unsigned CUniTrans::WriteMessage(CUniConn &conn)
{
    const int socket = conn.Socket();
    if (conn.QueuesOutput()) {
        // The loop writes it as the peer takes it; this sender never waits.
        if (conn.SendGivenUp())
            errno = ETIMEDOUT;
        else if (conn.Broken())
            errno = conn.Broken();
        else if (!QueueMessage(conn))
            errno = ENOMEM;
        else
            return 1;
        CommsError("Error sending %u bytes to socket %u", unsigned(m_nUsed), unsigned(socket));
        return 0;
    }
    // One deadline for the whole message: a peer that reads too slowly is given up however steadily
    // it takes the bytes, and cannot hold the agent for longer than the message is worth.
    const WaitClock::time_point deadline = WaitClock::now() + SendTimeLimit(m_nUsed);

    size_t nRemaining = m_nUsed;
    size_t nWritten = 0;
    int nZeroWrites = 0;
    while (nRemaining != 0 && nZeroWrites < SEND_ZERO_LIMIT) {
        const size_t nChunk = std::min(nRemaining, SEND_CHUNK);
        const WaitClock::time_point now = WaitClock::now();
        int n = -1;
        if (now < deadline)
            n = conn.Send(reinterpret_cast<const char *>(m_pBuffer) + nWritten, unsigned(nChunk),
                          std::min(deadline, now + TransferTimeLimit()));
        else
            errno = ETIMEDOUT;
        Trace(9, "Sent %d / %d bytes on socket %d", n, int(nRemaining), socket);
        Trace(9, "%s", "");
        if (n < 0 || size_t(n) > nChunk) {
            // A peer that took nothing for the time limit gets nothing more on this connection.
            if (n < 0 && errno == ETIMEDOUT)
                conn.GiveUpSending();
            CommsError("Error sending %u bytes to socket %u", unsigned(m_nUsed), unsigned(socket));
            return 0;
        }
        nRemaining -= size_t(n);
        nWritten += size_t(n);
        nZeroWrites = n == 0 ? nZeroWrites + 1 : 0;
    }
    return nWritten == m_nUsed ? 1 : 0;
}

// A message in a heap block of about its own size hands the block to the queue (a download's reply
// is not copied once more); the header stays here. A small one, and one built inside a much larger
// block (a short reply made in the block of a large request), is copied: the queue must not keep the
// large block resident while the peer does not read.
unsigned CUniTrans::QueueMessage(CUniConn &conn)
{
    const bool bOwnSize = m_nAllocated - m_nUsed <= m_nUsed / QUEUE_BLOCK_SLACK;
    if (!m_pHeapBuffer || m_pBuffer != m_pHeapBuffer.get() || !bOwnSize)
        return conn.Queue(m_pBuffer, m_nUsed) ? 1 : 0;
    const size_t nUsed = m_nUsed;
    std::unique_ptr<unsigned char[]> pBytes = std::move(m_pHeapBuffer);
    UseInlineBuffer();
    std::memcpy(m_szBuffer, pBytes.get(), HEADER_SIZE);
    m_nUsed = HEADER_SIZE;
    m_pBinaryData = nullptr;  // it pointed into the block handed over
    return conn.Queue(std::move(pBytes), nUsed) ? 1 : 0;
}

unsigned CUniTrans::SendQueued(CUniConn &conn, size_t nBudget)
{
    const int socket = conn.Socket();
    // The peer has kept the queue waiting for the time limit without taking anything, or has taken
    // too little of the message for its own limit: it gets nothing more on this connection.
    const auto late = [&conn] { return conn.Unsent() && conn.OutputTimeLeft() <= WaitClock::duration::zero(); };
    // Past its limit the queue goes out as far as the socket takes it now, whatever the budget: what
    // is still left after that is given up. Between looks the queue is taken to have gone on
    // waiting, so only a queue that seems past its limit needs a look at what the peer has taken
    // just now to tell whether it is.
    if (late())
        conn.LookForOutputTaken();
    const bool bLate = late();
    const size_t nLateSize = conn.SendingSize();
    if (bLate)
        nBudget = SIZE_MAX;
    size_t nSent = 0;
    while (conn.Unsent() && nSent < nBudget) {
        const size_t nLeft = conn.SendingLeft();
        const int n = conn.WriteQueued();
        if (n == 0)
            break;  // the socket takes nothing now; the caller waits for it
        Trace(9, "Sent %d / %d bytes on socket %d", n, int(nLeft), socket);
        Trace(9, "%s", "");
        if (n < 0) {
            // The connection is broken: nothing queued can reach the peer whole any more.
            const int nError = errno;
            const size_t nSize = conn.SendingSize();
            conn.Break(nError);
            errno = nError;
            CommsError("Error sending %u bytes to socket %u", unsigned(nSize), unsigned(socket));
            return 0;
        }
        nSent += size_t(n);
    }
    // Only what the peer's end took moves the queue on, not what went into this side's send buffer:
    // a late queue that this pass only emptied into that buffer is given up all the same.
    if (conn.Unsent() || bLate)
        conn.LookForOutputTaken();
    if (!late() && !(bLate && conn.OutputStalled()))
        return 1;
    const size_t nSize = conn.Unsent() ? conn.SendingSize() : nLateSize;
    conn.GiveUpSending();
    errno = ETIMEDOUT;
    CommsError("Error sending %u bytes to socket %u", unsigned(nSize), unsigned(socket));
    return 0;
}

unsigned CUniTrans::WatchUntaken(CUniConn &conn, WaitClock::duration lookSpacing)
{
    if (!conn.OutputInSockets())
        return 1;
    conn.LookIfDue(lookSpacing);
    if (!conn.OutputInSockets() || conn.OutputTimeLeft() > WaitClock::duration::zero())
        return 1;
    const size_t nUntaken = conn.OutputUntaken();
    conn.GiveUpSending();
    errno = ETIMEDOUT;
    CommsError("Error sending %u bytes to socket %u", unsigned(nUntaken), unsigned(conn.Socket()));
    return 0;
}

unsigned CUniTrans::Receive(CUniConn &conn, size_t nMaxSize)
{
    CTransString strError;
    return Receive(conn, strError, nMaxSize);
}

unsigned CUniTrans::SendReceive(CUniConn &conn, CTransString &strError)
{
    strError.Empty();
    if (!Send(conn, strError))
        return 0;
    return Receive(conn, strError) ? 1 : 0;
}

MessageExtent CUniTrans::CheckExtent(const unsigned char *pBytes, size_t nHave, size_t nMaxSize)
{
    nMaxSize = std::min(nMaxSize, TRANS_MAX_MESSAGE_SIZE);
    if (!pBytes || nHave < HEADER_SIZE)
        return {MessageExtent::NEED_MORE, 0, HEADER_SIZE - (pBytes ? nHave : 0), TRANS_FAIL_NONE};
    const BufferHeader header = DecodeHeader(pBytes);
    const size_t nLength = header.nSize;
    if (nLength < 4 || (header.nCompress & FLAGS_MUST_BE_ZERO) || header.nEncrypt > TRANS_ENC_MSK)
        return {MessageExtent::REFUSED, nLength, 0, TRANS_FAIL_MALFORMED};
    if (nLength > nMaxSize)
        return {MessageExtent::REFUSED, nLength, 0, TRANS_FAIL_TOO_LARGE};
    if (nHave < nLength)
        return {MessageExtent::NEED_MORE, nLength, nLength - nHave, TRANS_FAIL_NONE};
    return {MessageExtent::WHOLE, nLength, 0, TRANS_FAIL_NONE};
}

unsigned CUniTrans::Receive(CUniConn &conn, CTransString &strError, size_t nMaxSize)
{
    strError.Empty();
    m_eReceiveFailure = TRANS_FAIL_NONE;
    nMaxSize = std::min(nMaxSize, TRANS_MAX_MESSAGE_SIZE);
    // Everything from the first look at the header to the last byte of the body shares one deadline.
    const WaitClock::time_point deadline = WaitClock::now() + TransferTimeLimit();

    if (!PeekHeader(conn, deadline))
        return 0;
    const MessageExtent extent = CheckExtent(m_pBuffer, HEADER_SIZE, nMaxSize);
    if (extent.eState == MessageExtent::REFUSED)
        return Drain(conn, deadline, nMaxSize,
                     extent.eFailure == TRANS_FAIL_TOO_LARGE ? RS_HEADER_TOO_LARGE : RS_HEADER_MALFORMED);
    if (!ReadBody(conn, extent.nLength, deadline))
        return 0;
    return TakeReceived(conn, nMaxSize);
}

unsigned CUniTrans::TakeMessage(const CUniConn &conn, const unsigned char *pBytes, size_t nBytes, size_t nMaxSize)
{
    m_eReceiveFailure = TRANS_FAIL_NONE;
    nMaxSize = std::min(nMaxSize, TRANS_MAX_MESSAGE_SIZE);
    const MessageExtent extent = CheckExtent(pBytes, nBytes, nMaxSize);
    if (extent.eState != MessageExtent::WHOLE)
        return ReceiveFailed(conn, extent.eFailure == TRANS_FAIL_TOO_LARGE ? RS_HEADER_TOO_LARGE : RS_HEADER_MALFORMED,
                             nBytes);
    m_nUsed = 0;  // nothing of the old contents is kept
    if (!RoomForMessage(conn, extent.nLength))
        return 0;
    // A header is always whole, also that of a message that claims to be shorter.
    std::memcpy(m_pBuffer, pBytes, std::max(extent.nLength, HEADER_SIZE));
    m_nUsed = extent.nLength;
    return TakeReceived(conn, nMaxSize);
}

unsigned CUniTrans::TakeMessage(const CUniConn &conn, std::unique_ptr<unsigned char[]> pStorage, size_t nAllocated,
                                size_t nBytes, size_t nMaxSize)
{
    nMaxSize = std::min(nMaxSize, TRANS_MAX_MESSAGE_SIZE);
    const MessageExtent extent = CheckExtent(pStorage.get(), nBytes, nMaxSize);
    if (extent.eState != MessageExtent::WHOLE || nAllocated < MessageRoom(extent.nLength))
        return TakeMessage(conn, pStorage.get(), nBytes, nMaxSize);
    m_eReceiveFailure = TRANS_FAIL_NONE;
    m_pHeapBuffer = std::move(pStorage);  // releases an older heap block, never the inline one
    m_pBuffer = m_pHeapBuffer.get();
    m_nAllocated = nAllocated;
    m_pBinaryData = nullptr;
    m_nUsed = extent.nLength;
    return TakeReceived(conn, nMaxSize);
}

unsigned CUniTrans::GatherFailed(const CUniConn &conn, TransFailure eFailure, size_t nCount)
{
    switch (eFailure) {
    case TRANS_FAIL_CLOSED: return ReceiveFailed(conn, RS_PEEK_CLOSED, nCount);
    case TRANS_FAIL_TIMED_OUT: return ReceiveFailed(conn, RS_BODY_LATE, nCount);
    case TRANS_FAIL_TOO_LARGE: return ReceiveFailed(conn, RS_HEADER_TOO_LARGE, nCount);
    case TRANS_FAIL_NO_MEMORY: return ReceiveFailed(conn, RS_NO_MEMORY, nCount);
    case TRANS_FAIL_SOCKET: return ReceiveFailed(conn, RS_BODY_FAILED, nCount);
    default: return ReceiveFailed(conn, RS_HEADER_MALFORMED, nCount);
    }
}

unsigned CUniTrans::ReceiveFailed(const CUniConn &conn, ReceiveStep eStep, size_t nCount)
{
    const unsigned socket = unsigned(conn.Socket());
    // Reports below may change errno: the reason is decided on the failed call's.
    const bool bLate = errno == ETIMEDOUT;
    switch (eStep) {
    case RS_PEEK_CLOSED:
    case RS_PEEK_FAILED:
        Trace(4, "Received %d byte message on socket %d", eStep == RS_PEEK_CLOSED ? 0 : -1, conn.Socket());
        Trace(4, "%s", "");
        if (eStep == RS_PEEK_CLOSED) {
            m_eReceiveFailure = TRANS_FAIL_CLOSED;
        } else {
            m_eReceiveFailure = bLate ? TRANS_FAIL_TIMED_OUT : TRANS_FAIL_SOCKET;
            CommsError("Error peeking %u bytes from socket %u", unsigned(HEADER_SIZE), socket);
        }
        break;
    case RS_HEADER_SHORT:
        m_eReceiveFailure = TRANS_FAIL_TIMED_OUT;
        CommsError("Error peeking %u bytes on socket %u", unsigned(HEADER_SIZE), socket);
        break;
    case RS_HEADER_MALFORMED:
    case RS_HEADER_TOO_LARGE:
        m_eReceiveFailure = eStep == RS_HEADER_TOO_LARGE ? TRANS_FAIL_TOO_LARGE : TRANS_FAIL_MALFORMED;
        Print("Error in message on socket %u - dropped %d bytes", socket, int(nCount));
        Print("%s", "");
        break;
    case RS_NO_MEMORY:
        m_eReceiveFailure = TRANS_FAIL_NO_MEMORY;
        Print("Error in message on socket %u - no memory for %u bytes", socket, unsigned(nCount));
        Print("%s", "");
        break;
    case RS_BODY_CLOSED:
        m_eReceiveFailure = TRANS_FAIL_CLOSED;  // the reads have traced it
        break;
    case RS_BODY_LATE:
        m_eReceiveFailure = TRANS_FAIL_TIMED_OUT;
        Print("Message on socket %d not complete within %lld seconds - %u bytes missing", conn.Socket(),
              LimitSeconds(), unsigned(nCount));
        Print("%s", "");
        break;
    case RS_BODY_FAILED:
        m_eReceiveFailure = TRANS_FAIL_SOCKET;
        CommsError("Error reading %u bytes from socket %u", unsigned(nCount), socket);
        break;
    case RS_BLOCK_MALFORMED:
    case RS_BLOCK_TOO_LARGE:
        m_eReceiveFailure = eStep == RS_BLOCK_TOO_LARGE ? TRANS_FAIL_TOO_LARGE : TRANS_FAIL_MALFORMED;
        Print("Error Unzipping (inflating) Received Message");
        Print("  Closing connection %u", socket);
        Print("%s", "");
        break;
    case RS_ITEMS_MALFORMED:
        m_eReceiveFailure = TRANS_FAIL_MALFORMED;  // the analysis has reported the items
        break;
    }
    return 0;
}

unsigned CUniTrans::PeekHeader(CUniConn &conn, WaitClock::time_point deadline)
{
    for (int nAttempt = 0;; ++nAttempt) {
        // Past the deadline a look still takes what has arrived, but waits no more.
        const int n = conn.Peek(reinterpret_cast<char *>(m_pBuffer), HEADER_SIZE, deadline);
        if (n == 0)
            return ReceiveFailed(conn, RS_PEEK_CLOSED, 0);
        if (n < 0)
            return ReceiveFailed(conn, RS_PEEK_FAILED, 0);
        if (size_t(n) >= HEADER_SIZE)
            return 1;
        sleep(PEEK_PAUSE_SECONDS);
        if (nAttempt == 1)
            return ReceiveFailed(conn, RS_HEADER_SHORT, size_t(n));
    }
}

unsigned CUniTrans::Drain(CUniConn &conn, WaitClock::time_point deadline, size_t nByteBound, ReceiveStep eStep)
{
    // Throws the bad message away (its header included) until the peer falls silent, but never for
    // longer than the deadline nor for more bytes than a message may hold. The message buffer serves
    // as scratch: its contents are void after a failed receive.
    size_t nTotal = 0;
    while (nTotal < nByteBound) {
        const WaitClock::time_point now = WaitClock::now();
        if (now >= deadline)
            break;
        const size_t nAsk = std::min(m_nAllocated, nByteBound - nTotal);
        const int n = conn.Recv(reinterpret_cast<char *>(m_pBuffer), unsigned(nAsk), std::min(now + DRAIN_SILENCE, deadline));
        if (n <= 0)
            break;
        nTotal += std::min(size_t(n), nAsk);
    }
    return ReceiveFailed(conn, eStep, nTotal);
}

unsigned CUniTrans::RoomForMessage(const CUniConn &conn, size_t nSize)
{
    const size_t nRoom = MessageRoom(nSize);
    if (nRoom > m_nAllocated && !StretchBuffer(nRoom))
        return ReceiveFailed(conn, RS_NO_MEMORY, nSize);
    return 1;
}

unsigned CUniTrans::ReadBody(CUniConn &conn, size_t nSize, WaitClock::time_point deadline)
{
    const int socket = conn.Socket();
    Trace(4, "Receiving %d byte message on socket %d", int(nSize), socket);
    Trace(4, "%s", "");
    m_nUsed = 0;  // the whole message is read again from the start; nothing to keep
    if (!RoomForMessage(conn, nSize))
        return 0;

    size_t nRemaining = nSize;
    while (nRemaining != 0) {
        // A peer that keeps trickling bytes is given up at the deadline all the same.
        if (WaitClock::now() >= deadline) {
            errno = ETIMEDOUT;
            return ReceiveFailed(conn, RS_BODY_LATE, nRemaining);
        }
        const int n = conn.Recv(reinterpret_cast<char *>(m_pBuffer) + m_nUsed, unsigned(nRemaining), deadline);
        Trace(4, "Receiving %d / %d byte message on socket %d", n, int(nRemaining), socket);
        Trace(4, "%s", "");
        if (n == 0)
            return ReceiveFailed(conn, RS_BODY_CLOSED, nRemaining);
        if (n < 0 && errno == ETIMEDOUT)
            return ReceiveFailed(conn, RS_BODY_LATE, nRemaining);
        if (n < 0 || size_t(n) > nRemaining)
            return ReceiveFailed(conn, RS_BODY_FAILED, nRemaining);
        nRemaining -= size_t(n);
        m_nUsed += size_t(n);
    }
    return 1;
}

unsigned CUniTrans::TakeReceived(const CUniConn &conn, size_t nMaxSize)
{
    const BufferHeader header = Header();
    m_nEncrypt = header.nEncrypt;
    Decipher(conn, header);
    m_nSizeRecvCmp = static_cast<unsigned>(m_nUsed);
    if ((header.nCompress & (FLAG_CMP_USE | FLAG_CMP_MSG)) == (FLAG_CMP_USE | FLAG_CMP_MSG) &&
        !Inflate(conn, nMaxSize))
        return 0;
    m_nSizeRecv = static_cast<unsigned>(m_nUsed);
    if (!Analyse(0, &conn))
        return ReceiveFailed(conn, RS_ITEMS_MALFORMED, 0);
    return 1;
}

void CUniTrans::Decipher(const CUniConn &conn, const BufferHeader &header)
{
    if (header.nSize <= HEADER_SIZE)
        return;  // no body
    unsigned char *pBody = m_pBuffer + HEADER_SIZE;
    const size_t nBody = header.nSize - HEADER_SIZE;
    if (header.nEncrypt == TRANS_ENC_BASIC) {
        for (size_t i = 0; i < nBody; ++i)
            pBody[i] = static_cast<unsigned char>(~pBody[i]);
    } else if (header.nEncrypt >= TRANS_ENC_SECURE) {
        // A body that is not a whole number of blocks is deciphered with zeros after it; the result
        // is garbage that the analysis refuses, as it is for a wrong key.
        const size_t nRounded = RoundUpTo8(nBody);
        CBufWriter(m_pBuffer, m_nAllocated, header.nSize).PutZeros(nRounded - nBody);
        const char *szExtraKey = header.nEncrypt == TRANS_ENC_SECURER ? conn.EncryptRemoteKey() : nullptr;
        const CMessageKey key(header.nSize, header.nOpCode, szExtraKey);
        CBlowfish2 cipher(key.Bytes(), key.Length());
        cipher.Decrypt(pBody, static_cast<int>(nRounded));
    }
}

unsigned CUniTrans::Inflate(const CUniConn &conn, size_t nMaxSize)
{
    const unsigned nBlock = m_nUsed > HEADER_SIZE ? unsigned(m_nUsed - HEADER_SIZE) : 0;
    unsigned char *pOut = nullptr;
    unsigned nOut = 0;
    const size_t nMaxBody = nMaxSize > HEADER_SIZE ? nMaxSize - HEADER_SIZE : 0;
    if (!ZipInflate(m_pBuffer + HEADER_SIZE, nBlock, pOut, nOut, nMaxBody)) {
        // A sound block that only announces too much is refused for its size.
        uint32_t nAnnounced = 0;
        CBufReader(m_pBuffer + HEADER_SIZE, nBlock).GetU32(nAnnounced);
        const bool bTooLarge = nAnnounced > nMaxBody && ZipIsCompressed(m_pBuffer + HEADER_SIZE, nBlock);
        return ReceiveFailed(conn, bTooLarge ? RS_BLOCK_TOO_LARGE : RS_BLOCK_MALFORMED, nBlock);
    }
    const std::unique_ptr<unsigned char, decltype(&ZipFreeBuffer)> inflated(pOut, &ZipFreeBuffer);
    m_nUsed = HEADER_SIZE;  // only the header is kept when the buffer grows
    if (HEADER_SIZE + nOut > m_nAllocated && !StretchBuffer(HEADER_SIZE + nOut))
        return ReceiveFailed(conn, RS_NO_MEMORY, HEADER_SIZE + nOut);
    CBufWriter(m_pBuffer, m_nAllocated, HEADER_SIZE).PutBytes(inflated.get(), nOut);
    m_nUsed = HEADER_SIZE + nOut;
    return 1;
}
