// Waiting for one descriptor until a deadline: the one way a transfer with a peer (a read, a write,
// the drain of a bad message, an SSL handshake) waits, so that no peer holds the single agent
// thread past the time it was given, whatever blocking mode the descriptor is in.
//
// Rules callers rely on:
//  - Deadlines are points on the monotonic clock (WaitClock): a change of the system clock moves none.
//  - READY: the descriptor can be read (or written) without waiting, or has an error or hang-up
//    pending, which the read or write that follows reports.
//  - TIMED_OUT: the deadline passed first. A deadline already past still takes a look without
//    waiting, so a descriptor that is ready at once is READY, never TIMED_OUT.
//  - FAILED: the wait itself failed (a descriptor that is not open, say); errno tells why.
//  - A wait interrupted by a signal goes on with what is left of the time.
//  - TransferUntil runs a transfer made of tries that never block (a read, a write, a handshake
//    step), waiting in between as each try asks, and ends at the deadline at the latest.
#pragma once

#include <cerrno>
#include <chrono>

using WaitClock = std::chrono::steady_clock;

enum class WaitFor { READ, WRITE };
enum class WaitResult { READY, TIMED_OUT, FAILED };

WaitResult WaitForDescriptor(int fd, WaitFor eWhat, WaitClock::time_point deadline);

// What one try of a transfer gave: a result, or the wish to wait until the descriptor is ready
// for eWait and try again.
struct TransferTry {
    int nResult;
    bool bWait;
    WaitFor eWait;

    static TransferTry Done(int nResult) { return {nResult, false, WaitFor::READ}; }
    static TransferTry Again(WaitFor eWait) { return {-1, true, eWait}; }
};

// Calls attempt() until it gives a result, waiting for the descriptor in between as it asks, and
// returns that result (eEnd READY). When a wait times out or fails first, the result is -1 with
// errno set (ETIMEDOUT for the deadline) and eEnd says which.
template <typename Attempt>
int TransferUntil(int fd, WaitClock::time_point deadline, Attempt attempt, WaitResult &eEnd)
{
    for (;;) {
        const TransferTry result = attempt();
        eEnd = WaitResult::READY;
        if (!result.bWait)
            return result.nResult;
        eEnd = WaitForDescriptor(fd, result.eWait, deadline);
        if (eEnd == WaitResult::TIMED_OUT)
            errno = ETIMEDOUT;
        if (eEnd != WaitResult::READY)
            return -1;
    }
}
