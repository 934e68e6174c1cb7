// The limits that keep one peer from holding or exhausting the single-threaded agent.
//
// Size: a received message (and the body a '*Zip' block inflates to) may be at most
// TRANS_MAX_MESSAGE_SIZE bytes; consoles and the Authorization Server keep to the same bound, so a
// message the agent builds never grows past it either. A caller may apply a smaller bound to a peer
// that has not yet authenticated.
//
// Time: a message that has started to arrive must be complete within the transfer time limit; the
// drain of a bad message stops at the same limit; a write that makes no progress for that long is
// given up. (An SSL handshake has the SSL context's own limit.) The limit is 30 seconds; tests
// shorten it with SetTransferTimeLimit so that they never wait long.
#pragma once

#include <chrono>
#include <cstddef>
#include <sys/time.h>

// Shared with consoles and the Authorization Server: the largest message either side accepts.
constexpr size_t TRANS_MAX_MESSAGE_SIZE = 104857600;

constexpr std::chrono::milliseconds TRANS_DEFAULT_TIME_LIMIT{30000};

void SetTransferTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds TransferTimeLimit();

// Bounds the blocking socket calls of one transfer: sets the socket's receive or send time-out to
// what is left of a deadline before each call, and puts back the time-outs the socket had when the
// transfer ends. Failures of the socket options are ignored: the socket then keeps its own time-outs.
class CSocketTimeouts
{
public:
    using Clock = std::chrono::steady_clock;

    explicit CSocketTimeouts(int socket);
    ~CSocketTimeouts();
    CSocketTimeouts(const CSocketTimeouts &) = delete;
    CSocketTimeouts &operator=(const CSocketTimeouts &) = delete;

    // Receive and send calls block for at most `limit` (at least one millisecond).
    void LimitReceive(std::chrono::milliseconds limit);
    void LimitSend(std::chrono::milliseconds limit);
    // The same up to a point in time; false when that point has passed (no call may block then).
    bool ReceiveUntil(Clock::time_point deadline);

private:
    void Set(int option, std::chrono::milliseconds limit);

    int m_socket;
    bool m_bSavedRecv = false;
    bool m_bSavedSend = false;
    timeval m_savedRecv{};
    timeval m_savedSend{};
};
