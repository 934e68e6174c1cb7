// The wall clock of the agent's session bookkeeping: connect and message times, the age of a session
// and the due time of the stale scan.
//
// Rules callers rely on:
//  - AgentNow() is time(nullptr) unless a test has put another function into g_pfnAgentClock, so
//    tests cross hours (or set the clock back) without waiting.
//  - Ages are differences of two readings of this clock in 64 bits; a reading in the future (the clock
//    was set back) gives an age of 0, never a huge one.
#pragma once

#include <cstdint>
#include <ctime>

extern time_t (*g_pfnAgentClock)();

inline time_t AgentNow()
{
    return g_pfnAgentClock();
}

// Seconds from then to now; 0 when then lies in the future.
inline int64_t AgeSeconds(time_t now, time_t then)
{
    const int64_t nAge = static_cast<int64_t>(now) - static_cast<int64_t>(then);
    return nAge > 0 ? nAge : 0;
}
