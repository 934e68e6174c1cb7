// CServerApp: the agent's server object. It owns the listener and one session per channel, and its
// Run is the agent's only event loop (ServerLoop.cpp).
//
// Rules callers rely on:
//  - There is one server object, reached through ServerApp(); main drives it in server mode:
//    ProcessInit, then Start, and only when Start returned 1, Run and Stop; then ProcessTerminate.
//  - Run returns only when the wait itself fails. It never waits on one console: requests are gathered
//    without blocking and handled once whole, replies are queued and written as the console takes
//    them, and op 9's feedback connection is made between waits. A pass serves one request of a
//    channel and writes at most a few hundred KiB of its replies; the rest waits for the next pass,
//    which comes at once. A console that stalls in the middle of a request or of the TLS
//    handshake, or whose replies make no progress, is given the transfer time limit and then closed
//    (a keyless console's reply also has its size at 64 KiB/s on top; a logged-in console's goes out
//    as long as it keeps taking bytes, however slowly), and nothing it does delays the others beyond
//    the time a handler takes. Replies make progress as the console's end takes their bytes, not as
//    they go into the agent's own send buffer; once every reply has gone into the sockets, the loop
//    still looks at what the console's end took, once a second while bytes of them are untaken, and
//    a console whose end took none of them for the limit is given up as one whose reply waits (the
//    feedback connection alone). The time of replies counts only while their socket takes nothing,
//    and that of a logged-in console's request being gathered only while its socket has nothing to
//    read: the loop's waits on it, and the passes between when it stayed full (or
//    empty) across them. A console that takes every byte offered, or sends every byte at once, keeps
//    its replies and requests however long other consoles' handlers hold the loop (a whole request
//    that waits for its turn never runs out of time); one that takes or sends nothing is given up
//    after the limit however busy the loop is. A keyless console's request (at most 64 KiB, which
//    its socket holds whole) has the limit by the clock from its first byte, looked at only after
//    the loop has read what the socket holds. A write that fails on the accepted connection ends
//    the channel at once, and none of the requests its console sent after that reply runs; one that
//    fails on the feedback connection breaks that connection alone, and the replies routed there are
//    lost. So do replies on the feedback connection that make no progress for the limit: that
//    connection is given up alone, and the console's own requests are served again.
//  - Back-pressure: while a channel's replies wait to be taken, or its op 9 waits for the feedback
//    connection, the channel is not read and none of its further requests is served; nothing it sent
//    is dropped, and they are served once the wait is over.
//  - Every way a channel ends (an exception, a failed or refused read, a close request, a time limit,
//    a reply the console did not take in time, a failed write, the stale scan, a drop by request)
//    goes through one routine, which resets the session, closes the listener's slot and lowers the
//    client count exactly once. The events of a wait belong to the connections they were seen on: a
//    channel closed earlier in a pass, or given to a new console in it, acts on none of them.
//  - Handlers may call DropConnection for any client channel, their own included; the loop then stops
//    serving that channel.
//  - Sessions idle for more than 14400 seconds (no message, and none of their replies going out,
//    in their queue or in the sockets) are dropped by the stale scan, which runs when the wait
//    timed out after an hour, after events when an hour has passed since the last scan, and when a
//    console arrives while all 64 channels are in use. Idle time is measured on the agent's clock
//    (AgentClock.h): a clock set back never makes a live session look stale, and the next hourly
//    scan then comes an hour after the new time.
#pragma once

#include "agent/Session.h"
#include "agent/TcpComms.h"

#include <ctime>

class CServerApp
{
public:
    CServerApp();
    ~CServerApp() = default;
    CServerApp(const CServerApp &) = delete;
    CServerApp &operator=(const CServerApp &) = delete;

    int ProcessInit(int argc, char **argv);
    // Listens on the configured port: 1 when listening, else 0.
    int Start();
    int Run();
    int Stop();
    int ProcessTerminate();

    CTcpComms &Comms() { return m_comms; }
    // The session of a channel; the caller keeps the channel within 0 to 64.
    CSession &Session(int nChannel) { return m_session[nChannel]; }
    // Ends a client channel: session reset, slot closed, count lowered (once).
    void DropConnection(int nChannel);

private:
    // How a channel ends; each has its own log lines (EndChannel).
    enum EndWay {
        END_EXCEPTION,   // urgent data or an error on the socket
        END_READ_ERROR,  // the peer closed, or sent what is no message, or a read failed
        END_TIMED_OUT,   // a request or the TLS handshake not complete within the limit
        END_CLOSED,      // a handler ended the session (op 23, op 9 without feedback connection)
        END_NOT_READING, // a reply was given up: the console takes no bytes
        END_BROKEN,      // a write failed: the connection is broken (reset, or closed by the peer)
        END_DROPPED,     // stale, or dropped by request
    };

    friend class CServerAppTestPeer;  // tests turn the loop one wait at a time

    // The steps of Run (ServerLoop.cpp). Turn is one wait and what it brought; false when the wait
    // failed. lastScan is when the stale scan last ran.
    bool Turn(time_t &lastScan);
    int WaitTimeoutMs(time_t now, time_t lastScan);
    void ConnectEvent(const char *szTime);
    void ReadEvent(int nChannel, const char *szTime);
    void ServeNextRequest(int nChannel, const char *szTime);
    bool SendReplies(int nChannel, const char *szTime);
    bool RequestsLeft(int nChannel);
    void Proceed(int nChannel, const char *szTime);
    void ExpireChannels(const char *szTime);
    void EndChannel(int nChannel, EndWay eWay, const char *szTime);
    // Whether the channel is still served: in use and connected (it may have ended earlier in a pass).
    bool Serving(int nChannel);

    // The TLS handshake after op 38, one step at a time (ServerLoop.cpp).
    void HandshakeStep(int nChannel, const char *szTime);

    void StaleConnectionScan(const char *szTime, bool bForRoom);

    int m_nClientCount = 0;
    CSession m_session[MAX_SOCKET_ARRAY];
    CTcpComms m_comms;
};

CServerApp *ServerApp();
