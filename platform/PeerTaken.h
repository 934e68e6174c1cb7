// How much of what was written to a connection its peer's end has taken: the one way to tell a peer
// that takes bytes from one whose bytes only sit in this side's own send buffer, which can hold
// megabytes and still take more long after the peer stopped.
//
// Rules callers rely on:
//  - PeerTaken gives in nBytes a count that grows by every byte the peer's end has taken (on TCP: has
//    acknowledged, whether or not the program there has read it yet) and by nothing else: bytes that
//    wait in this side's send buffer or are on their way do not count. Only its growth means
//    anything; the count has a start of its own (on TCP it includes a TLS handshake's bytes).
//  - It returns false, nBytes untouched, where the system cannot tell: a local stream socket (whose
//    written bytes go straight into the peer's queue, so a write there is taken at once), a
//    descriptor that is no socket or is closed. errno then says why.
//  - It never waits and never changes the socket.
#pragma once

#include <cstdint>

bool PeerTaken(int socket, uint64_t &nBytes);
