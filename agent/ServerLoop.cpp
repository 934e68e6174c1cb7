// The agent's one event loop: wait, accept or reject consoles, gather and serve whole requests, drive
// TLS handshakes, close channels, drop stale sessions.
#include "agent/ServerApp.h"

#include "agent/AgentClock.h"
#include "agent/HostInfo.h"
#include "common/Log.h"
#include "transport/TransportLimits.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace
{
// The loop wakes at least this often, and the stale scan runs when this much time has passed since
// the last one.
constexpr int64_t SCAN_INTERVAL_SECONDS = 3600;
// The most of a channel's replies written in one pass, so that one large reply does not hold the
// others' turn (a pass serves one request of a channel, so a flood of small ones does not either).
constexpr size_t REPLY_PASS_BYTES = 256 * 1024;
// While replies wait for their consoles, the loop looks at least this often at what the consoles have
// taken of them: a reply's time counts from the last look that found it moved, so a look only at the
// end of a long wait would give a console that stopped early in it that whole wait once more.
constexpr std::chrono::milliseconds REPLY_LOOK_INTERVAL{1000};

void TimeText(time_t now, char (&szTime)[64])
{
    tm local{};
    localtime_r(&now, &local);
    snprintf(szTime, sizeof szTime, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

int MillisecondsUntil(WaitClock::time_point deadline)
{
    const auto nLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
    return int(std::clamp<long long>(nLeft, 0, INT_MAX));
}
} // namespace

int CServerApp::Run()
{
    NetworkInfo(m_comms.Port(), m_comms.LocalBind());
    time_t lastScan = AgentNow();
    while (Turn(lastScan)) {
    }
    return 1;
}

// One wait and everything it brought: accepts, requests, replies, time limits, the stale scan when
// due.
bool CServerApp::Turn(time_t &lastScan)
{
    CommsContext context;
    context.m_nTimeoutMs = WaitTimeoutMs(AgentNow(), lastScan);
    const WaitClock::time_point waitStart = WaitClock::now();
    m_comms.Select(context);
    // Replies that wait, and requests that lack bytes, are charged with the wait (their sockets were
    // watched all through it). The pass before counts only where a socket had nothing to move in it
    // (full for replies, empty for a request) and still has not now: the console moved nothing all
    // that time. Time in which a socket may have been ready never counts.
    const WaitClock::time_point waitEnd = WaitClock::now();
    for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel) {
        if (!Serving(nChannel))
            continue;
        CSession &session = m_session[nChannel];
        if (session.OutputPending())
            session.RepliesWaited(waitStart, waitEnd, m_comms.Event(nChannel) != 0,
                                  m_comms.FeedbackEvent(nChannel) != 0);
        else if (!session.Waiting() && session.Input().Partial() && !RequestsLeft(nChannel))
            session.Input().Waited(waitStart, waitEnd,
                                   m_comms.Event(nChannel) != 0 || session.Connection().Pending());
    }
    const time_t now = AgentNow();
    // A clock set back would put the last scan in the future and the next one off by as much: the
    // hour is counted from the new time instead.
    if (now < lastScan)
        lastScan = now;
    char szTime[64];
    TimeText(now, szTime);
    if (m_comms.EventCount() < 0) {
        Trace(4, "%s Socket error - %d", szTime, errno);
        Trace(4, "%s", "");
        return false;
    }

    for (int nChannel = 0; nChannel < MAX_SOCKET_ARRAY; ++nChannel) {
        unsigned nEvent = m_comms.Event(nChannel);
        // Bytes the TLS layer already holds, and requests gathered that a pass left, make the channel
        // readable without the socket saying so (a channel that waits reads nothing until it is done).
        if (Serving(nChannel) && !m_session[nChannel].Waiting() &&
            (m_session[nChannel].Connection().Pending() || RequestsLeft(nChannel)))
            nEvent |= COMMS_EVENT_READ;
        if (nEvent & COMMS_EVENT_EXCEPTION)
            EndChannel(nChannel, END_EXCEPTION, szTime);
        else if (nChannel == 0 && (nEvent & COMMS_EVENT_READ))
            ConnectEvent(szTime);
        else if (Serving(nChannel) && m_session[nChannel].Waiting()) {
            if (nEvent || m_comms.FeedbackEvent(nChannel))
                Proceed(nChannel, szTime);
        } else if (nEvent && Serving(nChannel))
            ReadEvent(nChannel, szTime);
    }
    ExpireChannels(szTime);

    if (AgeSeconds(now, lastScan) >= SCAN_INTERVAL_SECONDS) {
        Trace(4, m_comms.EventCount() == 0 ? "%s No event (timeout)" : "%s Clearing stale connections (periodic)",
              szTime);
        StaleConnectionScan(szTime, false);
        lastScan = now;
        Trace(4, "%s", "");
    }
    return true;
}

// The wait ends when the stale scan is due, when a request, a handshake or a channel's replies reach
// their time limit, when op 9's feedback connection is to be tried again, when replies that wait are
// due for a look at what their consoles took (in the queues, or gone into the sockets and not taken
// yet), or when the listener comes back after running out of descriptors, whichever is first. A channel that waits is watched only for what it waits on: the
// accepted socket for its replies, the feedback socket for its connect or its replies.
int CServerApp::WaitTimeoutMs(time_t now, time_t lastScan)
{
    const int64_t nScanIn = SCAN_INTERVAL_SECONDS - AgeSeconds(now, lastScan);
    int nTimeout = int(std::max<int64_t>(nScanIn, 0) * 1000);
    if (const int nPaused = m_comms.AcceptPausedForMs())
        nTimeout = std::min(nTimeout, nPaused);
    for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel) {
        if (!Serving(nChannel))
            continue;
        CSession &session = m_session[nChannel];
        if (session.Waiting()) {
            m_comms.Want(nChannel, session.AcceptedWants());
            const SOCKET feedback = session.FeedbackWatch();
            if (feedback != -1)
                m_comms.WantFeedback(nChannel, feedback, READY_WRITE);
            nTimeout = std::min(nTimeout, MillisecondsUntil(session.WaitDeadline()));
            if (session.OutputPending())
                nTimeout = std::min(nTimeout, int(REPLY_LOOK_INTERVAL.count()));
            if (session.Handshaking())
                nTimeout = std::min(nTimeout, MillisecondsUntil(session.HandshakeDeadline()));
            continue;
        }
        if (session.Connection().Pending() || RequestsLeft(nChannel))
            nTimeout = 0;
        if (session.RepliesInSockets())
            nTimeout = std::min({nTimeout, int(REPLY_LOOK_INTERVAL.count()), MillisecondsUntil(session.WaitDeadline())});
        if (session.Handshaking()) {
            m_comms.Want(nChannel, session.HandshakeWants());
            nTimeout = std::min(nTimeout, MillisecondsUntil(session.HandshakeDeadline()));
        } else if (session.Input().Partial()) {
            const WaitClock::duration left = std::max(session.RequestTimeLeft(), WaitClock::duration::zero());
            nTimeout = std::min(nTimeout, MillisecondsUntil(WaitClock::now() + left));
        }
    }
    return nTimeout;
}

// Admit before any work: a console beyond the 64 channels is accepted and closed at once, with no
// read, handshake or session.
void CServerApp::ConnectEvent(const char *szTime)
{
    Trace(4, "%s Client connect event from host: %s", szTime, "");
    Trace(4, "%s Current client count = %d, maximum = %d", szTime, m_nClientCount, MAX_CLIENT_CONNECTIONS);
    Trace(4, "%s", "");
    Print("%s Connection request.", szTime);
    Print("%s Current client count ...: %d / %d", szTime, m_nClientCount, MAX_CLIENT_CONNECTIONS);
    if (m_comms.ClientCount() >= MAX_CLIENT_CONNECTIONS) {
        Trace(4, "%s Looking for stale connections to free.", szTime);
        StaleConnectionScan(szTime, true);
        Trace(4, "%s", "");
    }
    if (m_comms.ClientCount() >= MAX_CLIENT_CONNECTIONS) {
        m_comms.Reject();
        Print("%s Rejected, all sessions in use (%d).", szTime, MAX_CLIENT_CONNECTIONS);
        Print("%s", "");
        return;
    }
    char szHost[HOSTNAME_LEN + 1] = {};
    int nChannel = 0;
    if (!m_comms.Accept(nChannel, szHost))
        return;
    m_session[nChannel].Initialise(szHost, 1, nChannel, m_comms.Connection(nChannel));
    Print("%s Accepted, host .........: %s", szTime, szHost);
    Print("%s Channel allocated ......: %d", szTime, nChannel);
    Print("%s", "");
    ++m_nClientCount;
}

void CServerApp::ReadEvent(int nChannel, const char *szTime)
{
    CSession &session = m_session[nChannel];
    if (session.Handshaking()) {
        HandshakeStep(nChannel, szTime);
        return;
    }
    Trace(4, "%s Read event on channel %d", szTime, nChannel);
    Trace(4, "%s", "");
    const CConsoleInput::Gathered eGathered = session.Input().Gather(session.Connection(), session.MaxRequestSize());
    ServeNextRequest(nChannel, szTime);
    if (Serving(nChannel) && !session.Handshaking() &&
        (eGathered == CConsoleInput::CLOSED || eGathered == CConsoleInput::FAILED)) {
        CSvrTrans failed;
        failed.GatherFailed(session.Connection(),
                            eGathered == CConsoleInput::CLOSED ? TRANS_FAIL_CLOSED : TRANS_FAIL_SOCKET,
                            session.Input().Size());
        EndChannel(nChannel, END_READ_ERROR, szTime);
    }
}

// The next whole request gathered (a pass serves one of a channel; the next pass comes at once), in a
// message of its own, unless the channel waits: for replies the console has not taken yet, or for op
// 9's feedback connection.
void CServerApp::ServeNextRequest(int nChannel, const char *szTime)
{
    CSession &session = m_session[nChannel];
    CConsoleInput &input = session.Input();
    if (!Serving(nChannel) || session.Handshaking() || session.Waiting())
        return;
    const size_t nMaxSize = session.MaxRequestSize();
    const MessageExtent extent = input.Extent(nMaxSize);
    if (extent.eState == MessageExtent::NEED_MORE)
        return;
    CSvrTrans request;
    // A large request alone in the storage is taken over with it rather than copied out.
    size_t nAllocated = 0;
    std::unique_ptr<unsigned char[]> pStorage;
    if (extent.eState == MessageExtent::WHOLE)
        pStorage = input.HandOver(extent.nLength, nAllocated);
    const unsigned bTaken =
        extent.eState != MessageExtent::WHOLE
            ? request.GatherFailed(session.Connection(), extent.eFailure, input.Size())
        : pStorage ? request.TakeMessage(session.Connection(), std::move(pStorage), nAllocated, extent.nLength,
                                         nMaxSize)
                   : request.TakeMessage(session.Connection(), input.Data(), extent.nLength, nMaxSize);
    if (!bTaken) {
        EndChannel(nChannel, END_READ_ERROR, szTime);
        return;
    }
    input.Consume(extent.nLength);
    unsigned closeChannel = 0;
    session.ProcessMessage(request, closeChannel);
    if (closeChannel) {
        EndChannel(nChannel, END_CLOSED, szTime);
        return;
    }
    // The replies go out as far as the sockets take them now; the rest as the console reads.
    if (!SendReplies(nChannel, szTime))
        return;
    if (Serving(nChannel) && session.Handshaking()) {
        // The console waits for the clear reply before its handshake: bytes after op 38 are no
        // part of any message this channel can still carry.
        if (input.Partial()) {
            EndChannel(nChannel, END_READ_ERROR, szTime);
            return;
        }
        // The handshake starts once the clear reply is out whole.
        if (!session.Waiting())
            HandshakeStep(nChannel, szTime);
    }
}

// A whole request (or one to refuse) is gathered and waits for its turn: the pass that gathered it
// had served one already.
bool CServerApp::RequestsLeft(int nChannel)
{
    CSession &session = m_session[nChannel];
    return !session.Handshaking() && !session.Waiting() &&
           session.Input().Extent(session.MaxRequestSize()).eState != MessageExtent::NEED_MORE;
}

// Writes what the channel's sockets take of its replies; false when the channel ended because a write
// on the accepted connection failed or the console took too little of them within the time limit.
bool CServerApp::SendReplies(int nChannel, const char *szTime)
{
    if (!Serving(nChannel))
        return false;
    CSession &session = m_session[nChannel];
    session.SendPending(REPLY_PASS_BYTES);
    // A broken accepted connection ends at once: nothing the console sent after it runs. A broken
    // feedback connection only loses the replies routed to it.
    if (session.ConnectionBroken()) {
        EndChannel(nChannel, END_BROKEN, szTime);
        return false;
    }
    // A console that takes no replies holds nothing but its own channel, and that only until the
    // time limit. Replies its feedback connection did not take were given up with that connection
    // alone.
    if (session.RepliesGivenUp()) {
        EndChannel(nChannel, END_NOT_READING, szTime);
        return false;
    }
    return true;
}

// A channel that waits goes on as far as it can: op 9's feedback connection a step further, its
// replies as far as the sockets take them. Once nothing is left to wait for, the requests it sent
// meanwhile are served (or the TLS handshake after op 38 starts).
void CServerApp::Proceed(int nChannel, const char *szTime)
{
    CSession &session = m_session[nChannel];
    if (session.FeedbackWaiting()) {
        unsigned closeChannel = 0;
        session.ContinueHostInit(closeChannel);
        if (closeChannel) {
            EndChannel(nChannel, END_CLOSED, szTime);
            return;
        }
    }
    if (!SendReplies(nChannel, szTime) || session.Waiting())
        return;
    // Nothing was read while the channel waited: a request begun before counts its time from now.
    session.Input().Resume();
    if (session.Handshaking())
        HandshakeStep(nChannel, szTime);
    else
        ServeNextRequest(nChannel, szTime);
}

// A request, a handshake or replies that have not completed within their time limit end their
// channel only; a channel that waits goes on when its time comes (op 9's next try, say).
void CServerApp::ExpireChannels(const char *szTime)
{
    const WaitClock::time_point now = WaitClock::now();
    for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel) {
        if (!Serving(nChannel))
            continue;
        CSession &session = m_session[nChannel];
        // Replies that have all gone into the sockets hold no queue, yet a console whose end stopped
        // taking them is given up at the limit all the same (the feedback connection alone).
        if (!session.Waiting() && session.RepliesInSockets()) {
            session.WatchRepliesInSockets(REPLY_LOOK_INTERVAL);
            if (session.RepliesGivenUp()) {
                EndChannel(nChannel, END_NOT_READING, szTime);
                continue;
            }
        }
        if (session.Handshaking() && now >= session.HandshakeDeadline()) {
            Print("Cannot start SSL connection: %s", "The SSL handshake did not complete in time.");
            EndChannel(nChannel, END_TIMED_OUT, szTime);
        } else if (session.Waiting()) {
            if (session.WaitOver(now))
                Proceed(nChannel, szTime);
        } else if (!session.Handshaking() && session.Input().Partial() &&
                   session.RequestTimeLeft() <= WaitClock::duration::zero() && !RequestsLeft(nChannel)) {
            // A keyless request's limit runs by the clock, also while the loop served others: what
            // came meanwhile is read first, and a request it made whole is served.
            if (!session.LoggedIn()) {
                session.Input().Gather(session.Connection(), session.MaxRequestSize());
                if (RequestsLeft(nChannel))
                    continue;
            }
            const MessageExtent extent = session.Input().Extent(session.MaxRequestSize());
            CSvrTrans late;
            late.GatherFailed(session.Connection(), TRANS_FAIL_TIMED_OUT, extent.nMissing);
            EndChannel(nChannel, END_TIMED_OUT, szTime);
        }
    }
}

bool CServerApp::Serving(int nChannel)
{
    return nChannel > 0 && nChannel < MAX_SOCKET_ARRAY && m_session[nChannel].InUse() &&
           m_comms.Connection(nChannel).Connected();
}

// The one way out of a channel.
void CServerApp::EndChannel(int nChannel, EndWay eWay, const char *szTime)
{
    if (nChannel <= 0 || nChannel >= MAX_SOCKET_ARRAY || !m_comms.Connection(nChannel).Connected())
        return;
    if (eWay == END_DROPPED) {
        Trace(4, "DropConnection(%d)", nChannel);
        Trace(4, "%s", "");
    } else if (eWay == END_BROKEN) {
        // The failed write has reported its error (and a broken pipe the handler's line).
        Trace(4, "%s Disconnecting channel %d", szTime, nChannel);
        Trace(4, "%s", "");
    } else if (eWay != END_CLOSED) {
        if (eWay == END_EXCEPTION)
            Trace(4, "%s (Unexpected) Exception (error) event on channel %d", szTime, nChannel);
        else if (eWay == END_NOT_READING)
            Trace(4, "%s Reply not taken on channel %d", szTime, nChannel);
        else
            Trace(4, "%s Read error on channel %d", szTime, nChannel);
        Trace(4, "%s Disconnecting channel %d", szTime, nChannel);
        Trace(4, "%s", "");
    }
    m_session[nChannel].Reset();
    m_comms.CloseSession(nChannel);
    m_nClientCount = std::max(m_nClientCount - 1, 0);
    if (eWay != END_EXCEPTION && eWay != END_DROPPED) {
        Print("%s Disconnection.", szTime);
        Print("%s Channel ...........: %d", szTime, nChannel);
        Print("%s Client count now ..: %d / %d", szTime, m_nClientCount, MAX_CLIENT_CONNECTIONS);
        Print("%s", "");
    }
}

// One step of the server handshake, whenever the socket is ready for it; the console's clear reply
// (Status 1) is already out, so a handshake that fails ends the session rather than going on in clear.
void CServerApp::HandshakeStep(int nChannel, const char *szTime)
{
    CTransString strError;
    if (m_session[nChannel].ContinueHandshake(strError) != SSL_STEP_FAILED)
        return;
    Print("Cannot start SSL connection: %s", strError.Data() ? strError.Data() : "");
    EndChannel(nChannel, END_READ_ERROR, szTime);
}
