// The bytes a console has sent that do not yet make a whole request, gathered without waiting.
//
// Rules callers rely on:
//  - Gather takes what the connection has at once, never waiting for more: up to what the request
//    being gathered still lacks and never more than GATHER_EVENT_BYTES in one call. Bytes already
//    inside the TLS layer are taken as well, so none lie there unseen while the loop sleeps.
//  - The storage never holds more than the request being gathered (at most the size the caller allows)
//    and one further read. Once the request's header has passed that size check, the storage has room
//    for the whole request at once: its bytes are never moved while the rest of it comes. No room for
//    it fails the gather (FAILED, errno ENOMEM).
//  - A request being gathered has the transfer time limit from its first byte, counting only the
//    console's time (PeerTime.h): the loop's waits on the socket (Waited), and the time between a
//    read that found nothing and a wait that still finds nothing. Time in which the request's bytes
//    were there while the loop served others never counts. TimeLeft() is what is left of it;
//    ClockTimeLeft() is what is left of the limit by the clock from the same first byte.
//  - Consume drops a whole request from the front without moving what follows it: the rest (never
//    more than one partial request by then) moves to the front of the storage only when more is
//    read, so a burst of small requests is not shifted once for each. Clear drops everything and
//    gives back large storage.
//  - Resume, after the loop has not read the channel for a while (its replies were going out), gives
//    the request being gathered its time limit afresh, by either count.
#pragma once

#include "platform/DescriptorWait.h"
#include "transport/PeerTime.h"
#include "transport/TransportLimits.h"
#include "transport/UniversalConnection.h"
#include "transport/UniversalTransport.h"

#include <cstddef>
#include <memory>

class CConsoleInput
{
public:
    enum Gathered {
        GATHERED,  // new bytes came
        NOTHING,   // none were there (a wake-up without data)
        CLOSED,    // the peer has closed its side
        FAILED,    // the read failed (errno tells why)
    };

    // The most one Gather takes, so one busy console does not hold the loop.
    static constexpr size_t GATHER_EVENT_BYTES = 256 * 1024;

    Gathered Gather(CUniConn &conn, size_t nMaxSize);
    MessageExtent Extent(size_t nMaxSize) const { return CUniTrans::CheckExtent(Data(), m_nUsed, nMaxSize); }
    const unsigned char *Data() const { return m_pData.get() + m_nStart; }
    size_t Size() const { return m_nUsed; }
    // The room the storage has, filled or not.
    size_t Capacity() const { return m_nAllocated; }
    bool Partial() const { return m_nUsed > 0; }
    // The loop waited on the socket from start to end and found it readable at the end (bReady) or
    // not; what is left of the request's time limit (zero or less: past it).
    void Waited(WaitClock::time_point start, WaitClock::time_point end, bool bReady)
    {
        m_time.Waited(start, end, bReady);
    }
    WaitClock::duration TimeLeft() const
    {
        return TransferTimeLimit() - (m_time.Total() - m_countedAtStart);
    }
    WaitClock::duration ClockTimeLeft() const { return TransferTimeLimit() - (WaitClock::now() - m_begun); }
    void Consume(size_t nBytes);
    // The storage itself, when it holds just the one request of nLength bytes and is too large to be
    // kept for the next one (null otherwise, nothing changed): the caller takes it over with its room
    // (nAllocated), and the input is empty.
    std::unique_ptr<unsigned char[]> HandOver(size_t nLength, size_t &nAllocated);
    void Clear();
    void Resume()
    {
        m_countedAtStart = m_time.Total();
        m_begun = WaitClock::now();
        m_time.Moved();  // the socket was not watched for reading meanwhile
    }

private:
    bool Reserve(size_t nBytes);
    // Moves the bytes not yet consumed to the front of the storage.
    void Compact();

    std::unique_ptr<unsigned char[]> m_pData;
    size_t m_nAllocated = 0;
    size_t m_nStart = 0;  // where the bytes not yet consumed begin in the storage
    size_t m_nUsed = 0;   // how many there are
    CPeerTime m_time;
    WaitClock::duration m_countedAtStart{};  // m_time's total when the request being gathered began
    WaitClock::time_point m_begun{};         // and when that was by the clock
};
