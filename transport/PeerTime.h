// CPeerTime: how long a peer has kept one direction of a socket waiting, for the time limits that
// count only the peer's time (TransportLimits.h), never the time the caller spent on other peers.
//
// Rules callers rely on:
//  - The caller tells it when a read or write found the socket with nothing to move (NotReady),
//    when bytes moved (Moved), and after each wait on the socket whether the wait found it ready
//    (Waited).
//  - Counted (Total) is every wait, and, when a wait finds the socket still not ready, also the time
//    since it was last found so before that wait: the socket had nothing to move all that time,
//    however long the caller was busy elsewhere in it. Time in which the socket may have been ready
//    is never counted, so a peer that moves every byte as soon as it can costs nothing.
//  - Total only grows; a caller measures a stretch by the difference of two readings.
#pragma once

#include "platform/DescriptorWait.h"

class CPeerTime
{
public:
    void NotReady(WaitClock::time_point now)
    {
        if (!m_bNotReady) {
            m_bNotReady = true;
            m_since = now;
        }
    }
    void Moved() { m_bNotReady = false; }
    void Waited(WaitClock::time_point start, WaitClock::time_point end, bool bReady)
    {
        WaitClock::time_point from = start;
        if (bReady) {
            m_bNotReady = false;
        } else {
            // Not ready before the wait and still not ready after it: nothing moved in between.
            if (m_bNotReady && m_since < from)
                from = m_since;
            m_bNotReady = true;
            m_since = end;
        }
        if (end > from)
            m_total += end - from;
    }
    WaitClock::duration Total() const { return m_total; }

private:
    WaitClock::duration m_total{};
    bool m_bNotReady = false;        // the socket was found not ready at m_since, nothing moved since
    WaitClock::time_point m_since{};  // (counted up to there already)
};
