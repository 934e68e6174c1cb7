// How much of what was written to a connection its peer's end has taken, and how long it has kept
// bytes waiting: the one way to tell a peer that takes bytes from one whose bytes only sit in this
// side's own send buffer, which can hold megabytes and still take more long after the peer stopped.
//
// Rules callers rely on:
//  - PeerTaken fills take for a TCP connection. nBytes is a count that grows by every byte the peer's
//    end has taken (acknowledged, whether or not the program there has read it yet) and by nothing
//    else: bytes that wait in this side's send buffer or are on their way do not count. nWaitingUs is
//    the time, in microseconds (to the kernel's tick), in which this side held bytes the peer had not
//    taken yet (on their way, in this side's buffer, or held back by the peer's closed window); it
//    does not grow while the peer has taken all that was written, however long that lasts. Only the
//    growth of either means anything; both have a start of their own (on TCP the count includes a
//    TLS handshake's bytes).
//  - It returns false, take untouched, where the system cannot tell: a local stream socket (whose
//    written bytes go straight into the peer's queue, so a write there is taken at once), a
//    descriptor that is no socket or is closed, a kernel whose TCP_INFO has no such counts. errno
//    then says why.
//  - nUntaken is how many of the bytes written the peer's end has not taken yet: in this side's send
//    buffer or on their way. While it is not 0 and nBytes stays, the peer is taking nothing.
//  - It never waits and never changes the socket.
#pragma once

#include <cstdint>

struct PeerTake {
    uint64_t nBytes = 0;
    uint64_t nWaitingUs = 0;
    uint64_t nUntaken = 0;
};

bool PeerTaken(int socket, PeerTake &take);
