// The limits that keep one peer from holding or exhausting the single-threaded agent.
//
// Size: a received message (and the body a '*Zip' block inflates to) may be at most
// TRANS_MAX_MESSAGE_SIZE bytes; consoles and the Authorization Server keep to the same bound, so a
// message the agent builds never grows past it either. A caller may apply a smaller bound to a peer
// that has not yet authenticated.
//
// Time: every wait for a peer has a deadline (platform/DescriptorWait.h), whatever the socket's
// blocking mode. A message that has started to arrive must be complete within the transfer time
// limit (the server loop, which gathers requests between other work, counts only the peer's time in
// it, PeerTime.h, for a peer that has logged in; a keyless peer's request, small enough for its
// socket to hold whole, has the limit by the clock); the drain of a bad message stops at the same
// deadline. A message being sent has one
// deadline for all its bytes: the limit plus its size at TRANS_SEND_FLOOR_RATE, so a large reply over
// a slow link still goes out, but a peer that reads slower than that is given up however steadily it
// trickles; a peer that makes no room at all for the transfer time limit is given up at once. A
// message queued for the server loop counts its limit from when it is the next to go out (unless the
// loop lifted it for a logged-in console, which may take as long as it keeps taking bytes), and the
// queue is given up once the peer's end has taken none of it for the transfer time limit; both count
// only the time in which the peer's socket took no bytes (PeerTime.h, UniversalConnection.h), never
// the time the loop spent on other peers while it may have had room. (An SSL handshake has the SSL
// context's own limit.) The limit is 30 seconds; tests shorten it with SetTransferTimeLimit so that
// they never wait long.
#pragma once

#include <chrono>
#include <cstddef>

// Shared with consoles and the Authorization Server: the largest message either side accepts.
constexpr size_t TRANS_MAX_MESSAGE_SIZE = 104857600;

constexpr std::chrono::milliseconds TRANS_DEFAULT_TIME_LIMIT{30000};

// The slowest a peer may read a message the agent sends, in bytes a second.
constexpr size_t TRANS_SEND_FLOOR_RATE = 65536;

void SetTransferTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds TransferTimeLimit();

// The time a message of nBytes may take to go out: the transfer time limit plus nBytes at the floor
// rate.
std::chrono::milliseconds SendTimeLimit(size_t nBytes);
