#include "agent/ConsoleInput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace
{
// A read asks for at least this much, so a request's header and a small body come in one go.
constexpr size_t READ_CHUNK = 64 * 1024;
// Storage up to this size is kept for the next request; larger storage goes back once empty.
constexpr size_t KEEP_STORAGE = 1024 * 1024;
} // namespace

void CConsoleInput::Compact()
{
    if (m_nStart == 0)
        return;
    if (m_nUsed > 0)
        std::memmove(m_pData.get(), m_pData.get() + m_nStart, m_nUsed);
    m_nStart = 0;
}

// Called with the bytes at the front of the storage (Compact).
bool CConsoleInput::Reserve(size_t nBytes)
{
    if (nBytes <= m_nAllocated)
        return true;
    const size_t nNew = std::max(nBytes, std::min(2 * m_nAllocated, nBytes + KEEP_STORAGE));
    std::unique_ptr<unsigned char[]> pNew(new (std::nothrow) unsigned char[nNew]);
    if (!pNew)
        return false;
    if (m_nUsed)
        std::memcpy(pNew.get(), m_pData.get(), m_nUsed);
    m_pData = std::move(pNew);
    m_nAllocated = nNew;
    return true;
}

CConsoleInput::Gathered CConsoleInput::Gather(CUniConn &conn, size_t nMaxSize)
{
    size_t nTaken = 0;
    while (nTaken < GATHER_EVENT_BYTES) {
        const MessageExtent extent = Extent(nMaxSize);
        // A whole (or refused) request is dealt with before anything further is read.
        if (extent.eState != MessageExtent::NEED_MORE)
            break;
        const size_t nAsk = std::min(std::max(extent.nMissing, READ_CHUNK), GATHER_EVENT_BYTES - nTaken);
        Compact();
        // Room for the whole request and one further read, taken at once: a request's size is only
        // known, and then within what the channel allows, once its header has passed the check
        // above. A large request is thus never moved as the rest of it comes.
        if (!Reserve(m_nUsed + extent.nMissing + READ_CHUNK)) {
            errno = ENOMEM;
            return FAILED;
        }
        // A deadline of now: take what is there, never wait.
        const int n = conn.Recv(reinterpret_cast<char *>(m_pData.get()) + m_nUsed, unsigned(nAsk), WaitClock::now());
        if (n <= 0) {
            const bool bNothing = n < 0 && (errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK);
            if (bNothing)
                m_time.NotReady(WaitClock::now());
            if (nTaken > 0)
                break;  // the close or the error shows again at the next look
            if (n == 0)
                return CLOSED;
            return bNothing ? NOTHING : FAILED;
        }
        m_time.Moved();
        if (m_nUsed == 0) {
            m_countedAtStart = m_time.Total();
            m_begun = WaitClock::now();
        }
        m_nUsed += std::min(size_t(n), nAsk);
        nTaken += std::min(size_t(n), nAsk);
    }
    return nTaken > 0 ? GATHERED : NOTHING;
}

void CConsoleInput::Consume(size_t nBytes)
{
    nBytes = std::min(nBytes, m_nUsed);
    m_nUsed -= nBytes;
    m_nStart += nBytes;
    if (m_nUsed > 0) {
        // What is left begins the next request, whose time counts from now.
        m_countedAtStart = m_time.Total();
        m_begun = WaitClock::now();
    } else if (m_nAllocated > KEEP_STORAGE) {
        Clear();
    } else {
        m_nStart = 0;
    }
}

std::unique_ptr<unsigned char[]> CConsoleInput::HandOver(size_t nLength, size_t &nAllocated)
{
    nAllocated = 0;
    if (m_nStart != 0 || m_nUsed != nLength || m_nAllocated <= KEEP_STORAGE)
        return nullptr;
    nAllocated = m_nAllocated;
    m_nAllocated = 0;
    m_nUsed = 0;
    return std::move(m_pData);
}

void CConsoleInput::Clear()
{
    m_pData.reset();
    m_nAllocated = 0;
    m_nStart = 0;
    m_nUsed = 0;
    m_time = CPeerTime();
    m_countedAtStart = {};
    m_begun = {};
}
