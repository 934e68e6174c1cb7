// CUniConn: one connection as the message transport sees it.
//
// A socket, the two extra key texts the key handshake derives for the connection, and optionally an
// SSL connection over the socket. Every byte a message sends, peeks or reads goes through Send, Peek
// and Recv, which use the SSL connection when one is attached and the socket otherwise, so the message
// code does not care whether SSL is in force.
//
// Rules callers rely on:
//  - Copies (copy construction and assignment) share the socket and the SSL connection and have their
//    own copies of the key texts; an assignment from a connection without keys leaves none.
//  - Only Disconnect closes the socket, and a socket is closed exactly once however many copies of the
//    connection call Disconnect; a second Disconnect does nothing. Destroying a connection closes
//    nothing; the SSL connection is freed when the last copy holding it lets go (Disconnect drops it).
//  - Peek, Recv and Send wait for the peer at most until their deadline (the forms without one: the
//    transfer time limit, TransportLimits.h). They never block past it, whatever the socket's
//    blocking mode, and never change the socket's mode or options: the server loop's non-blocking
//    sockets and a client's blocking one behave the same.
//  - Results of Peek, Recv and Send: a positive count of bytes, 0 when the peer has closed (for Send:
//    nothing written), -1 on an error, with errno ETIMEDOUT when the deadline passed first and EBADF
//    when the connection has no socket or another copy closed it. Calls interrupted by a signal are
//    retried. A plain Recv asks for at most 32768 bytes. Writes never raise SIGPIPE.
//  - A copy whose socket another copy closed never touches the descriptor number again (the system
//    may have given it to a new connection): every use of the descriptor goes through one check.
//  - Once a message's send has been given up at its deadline (GiveUpSending: the peer took no bytes
//    in time), the connection sends nothing more, in every copy: Send fails at once with ETIMEDOUT.
//    The message may have gone out in part, so the peer could read nothing after it as a message,
//    and a peer that does not read must not cost the agent a full time limit for every later reply.
//    SendGivenUp() tells the server loop to end the channel. The same holds once a write of queued
//    output has failed (Break: the connection is broken, reset or closed by the peer): Send fails at
//    once with that write's error, and Broken() gives it. A new socket (Setup) starts afresh.
//  - The key texts are secret: they are never logged or shown, and they are wiped when dropped
//    (replaced, removed, or with the connection object).
//  - ContinueSSL starts TLS without ever waiting: each call runs the server handshake as far as the
//    socket allows. IsSSL() is 1 only once a step has completed the handshake; until then (and after
//    a failed step) the connection is in clear.
//  - Queued output (the server loop's connections, which must never wait on one peer): once
//    QueueOutput() was called on any copy, a message sent on the socket (CUniTrans::Send) goes into
//    the socket's output queue, which owns a copy of its bytes, instead of being written while the
//    sender waits; Send here stays the raw write and bypasses the queue.
//    WriteQueued writes from the queue without ever waiting, whole messages in the order queued (TLS
//    included: the retry after a wish to wait repeats the same bytes).
//  - The time limits of queued output count only the peer's time (PeerTime.h): the time in which the
//    socket would take no bytes of the queue, which the caller tells with OutputWaited after each
//    wait on it. That is the wait, and, when the socket is still not ready at its end, also the time
//    since a write or an earlier wait last found it full: it had no room all along. The time the
//    caller spent elsewhere while the socket may have had room (other peers' requests) never counts,
//    however long. OutputTimeLeft() is how much more of that time the queue may take before it is
//    given up: the transfer time limit from when it last moved (or began to wait, where the socket
//    cannot tell what the peer's end took; where it can, that time goes on across queues), or the
//    message being written not out within its send time limit (TransportLimits.h) from when it
//    became the next to go out; OutputDeadline() is that point if the caller waits from now on.
//    The caller may lift the send time limit of queued messages for a peer it trusts
//    (LimitMessageTime): their messages then go out as long as the peer keeps taking bytes,
//    however slowly, and only the time without progress gives them up. A message the sender waits
//    on (Send without a queue) keeps its send time limit whatever is set.
//    Disconnect, GiveUpSending and Break drop what is queued; a new socket (Setup) starts without a
//    queue.
//  - The queue moves when the peer's end takes bytes (platform/PeerTaken.h), not when a write only
//    puts them into this side's own send buffer, which may take more long after the peer stopped:
//    OutputWaited, LookForOutputTaken (before and after the writes of a send) and a queue that begins
//    to wait (at most every tenth of a second) look at what the peer has taken, and a move counts
//    from the look that finds it. Where the socket tells that, the time without progress is the
//    kernel's own count of the time in which the peer kept bytes of this side waiting since then:
//    it goes on while this side's buffer still takes replies the peer does not take, and stops while
//    the peer has taken all that was written, however long the caller is busy elsewhere; between
//    looks it is taken to go on, so a deadline is never late, and a look decides. Where the socket
//    cannot tell (a local stream socket), a write is taken at once and moves the queue, and the time
//    is the count above.
#pragma once

#include "crypto/SSLStep.h"
#include "platform/DescriptorWait.h"
#include "transport/PeerTime.h"

#include <memory>

class CSSLConnection;
class CTransString;

using SOCKET = int;  // a socket descriptor; -1 for none

class CUniConn
{
public:
    explicit CUniConn(SOCKET socket = -1);
    CUniConn(const CUniConn &other);
    CUniConn &operator=(const CUniConn &other);
    ~CUniConn();

    // Takes a new socket (a descriptor of its own: earlier copies keep the old one).
    void Setup(SOCKET socket);
    // The descriptor number, for naming the connection in the log (and for waiting on it).
    SOCKET Socket() const { return m_socket; }
    // 1 when there is a socket (descriptor 0 counts).
    unsigned Connected() const { return m_socket != -1 ? 1 : 0; }
    unsigned IsSSL() const { return m_pSSL ? 1 : 0; }
    CSSLConnection *GetSSL() { return m_pSSL.get(); }

    // Runs the SSL server handshake on the socket and attaches the SSL connection: 1, or 0 with the
    // reason (possibly empty) in strError and the connection still usable in clear.
    unsigned MakeSSL(CTransString &strError);
    // One step of the TLS handshake for a caller that waits on the socket itself (the server loop);
    // the first step binds an SSL connection of the process's context to the socket. FAILED with the
    // reason in strError.
    SSLStep ContinueSSL(CTransString &strError);
    // Bytes the TLS layer holds that no Recv has taken yet; 0 without TLS.
    unsigned Pending() const;
    // Drops the SSL connection, shuts the socket down both ways and closes it; the key texts stay.
    void Disconnect();
    // Marks that a message could not be sent within its deadline: later Sends fail at once, and
    // nothing queued goes out.
    void GiveUpSending();
    unsigned SendGivenUp() const;
    // Marks that a write failed with nError (EPIPE when 0): the connection is broken; later Sends fail
    // at once, and nothing queued goes out. Broken() is that error, 0 while no write has failed.
    void Break(int nError);
    int Broken() const;

    // From now on messages sent on this socket (in every copy) are queued.
    void QueueOutput();
    unsigned QueuesOutput() const;
    // Appends a copy of nCount bytes, one message, to the queue (or the block itself, which the queue
    // then owns); false (nothing queued) when there is no room for it.
    bool Queue(const unsigned char *pData, size_t nCount);
    bool Queue(std::unique_ptr<unsigned char[]> pBytes, size_t nCount);
    // Whether each queued message must be out whole within its send time limit (the default), or
    // may take as long as the peer keeps taking bytes (false: a peer the caller trusts). Shared by
    // every copy.
    void LimitMessageTime(bool bLimit);
    // Bytes of what was sent that the peer's end has not taken yet: queued, or written and still in
    // this side's send buffer or on their way (a look tells).
    bool OutputUnderWay();
    // Nothing is queued, but bytes written may not have been taken by the peer's end yet: written
    // since the last look, or untaken at it (never where the socket cannot tell). Their time limit
    // is the queue's time without progress (OutputTimeLeft, OutputDeadline), and only looks move it
    // on: LookIfDue looks when the last look is older than spacing or the limit seems reached.
    // OutputUntaken is what the last look found untaken.
    bool OutputInSockets() const;
    void LookIfDue(WaitClock::duration spacing);
    size_t OutputUntaken() const;
    // Bytes queued and not yet written; the size of the message being written, and what is left of it.
    size_t Unsent() const;
    size_t SendingSize() const;
    size_t SendingLeft() const;
    // One write of queued bytes that never waits: the count written (the queue moves on), 0 when the
    // socket takes nothing now (OutputWaitsFor says for what TLS waits: READ when it must first read
    // from the peer), -1 with errno when the write failed. One write takes at most 32768 bytes.
    int WriteQueued();
    WaitFor OutputWaitsFor() const;
    // The caller waited on the socket for the queue from start to end (as OutputWaitsFor says), and
    // found it ready at the end (bReady) or not. Counted against the queue: the wait, and when the
    // socket is not ready, also the time since it was last found full before the wait.
    void OutputWaited(WaitClock::time_point start, WaitClock::time_point end, bool bReady);
    // Whether the peer's end has taken more since the last look (OutputWaited looks too): if so, the
    // queue has moved. OutputStalled: it has not moved for the transfer time limit of the queue's
    // time, though what it held may since have gone into this side's send buffer.
    void LookForOutputTaken();
    bool OutputStalled() const;
    // How much more of such time the queue may take before it is given up (zero or less: it is
    // late; the largest duration when nothing is queued), and when that is if the caller waits from
    // now on (the largest time point when nothing is queued).
    WaitClock::duration OutputTimeLeft() const;
    WaitClock::time_point OutputDeadline() const;

    void StoreExtraKeys(const char *szLocal, const char *szRemote);
    void RemoveExtraKeys();
    // Mixed into the per-message key of messages sent (local) and received (remote) at level 3; null
    // when there is none.
    const char *EncryptLocalKey() const { return m_szExtraKeyLocal.get(); }
    const char *EncryptRemoteKey() const { return m_szExtraKeyRemote.get(); }

    int Peek(char *pBuffer, unsigned nCount, WaitClock::time_point deadline);
    int Recv(char *pBuffer, unsigned nCount, WaitClock::time_point deadline);
    int Send(const char *pData, unsigned nCount, WaitClock::time_point deadline);
    int Peek(char *pBuffer, unsigned nCount);
    int Recv(char *pBuffer, unsigned nCount);
    int Send(const char *pData, unsigned nCount);

    // "Host socket = <socket>" into the caller's buffer of nSize bytes (at least 30 hold any socket).
    void Description(char *pBuffer, size_t nSize = 30) const;

private:
    struct CSocketShare;  // what copies of one socket share: whether it has been closed

    void Clone(const CUniConn &other);
    // The socket to read, write or start SSL on; -1 (errno EBADF) when there is none or another
    // copy has closed it.
    SOCKET Descriptor() const;
    // A transfer on the plain socket: tries of call() that never block, waiting for eWait in between.
    template <typename Call>
    int PlainTransfer(SOCKET socket, WaitFor eWait, WaitClock::time_point deadline, Call call);

    struct WipeText {
        void operator()(char *szText) const;
    };
    using SecretText = std::unique_ptr<char[], WipeText>;
    static SecretText CopySecret(const char *szText);

    SOCKET m_socket;
    SecretText m_szExtraKeyLocal;
    SecretText m_szExtraKeyRemote;
    std::shared_ptr<CSSLConnection> m_pSSL;
    std::shared_ptr<CSSLConnection> m_pHandshake;  // TLS being started by ContinueSSL
    std::shared_ptr<CSocketShare> m_pShare;
};
