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

// One wait and everything it brought: accepts, requests, time limits, the stale scan when due.
bool CServerApp::Turn(time_t &lastScan)
{
    CommsContext context;
    context.m_nTimeoutMs = WaitTimeoutMs(AgentNow(), lastScan);
    m_comms.Select(context);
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
        // Bytes the TLS layer already holds make the channel readable without the socket saying so.
        if (Serving(nChannel) && m_session[nChannel].Connection().Pending())
            nEvent |= COMMS_EVENT_READ;
        if (nEvent & COMMS_EVENT_EXCEPTION)
            EndChannel(nChannel, END_EXCEPTION, szTime);
        else if (nChannel == 0 && (nEvent & COMMS_EVENT_READ))
            ConnectEvent(szTime);
        else if (nEvent && Serving(nChannel))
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

// The wait ends when the stale scan is due, when a request or a handshake reaches its time limit,
// or when the listener comes back after running out of descriptors, whichever is first.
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
        if (session.Connection().Pending())
            nTimeout = 0;
        if (session.Handshaking()) {
            m_comms.Want(nChannel, session.HandshakeWants());
            nTimeout = std::min(nTimeout, MillisecondsUntil(session.HandshakeDeadline()));
        } else if (session.Input().Partial()) {
            nTimeout = std::min(nTimeout, MillisecondsUntil(session.Input().Started() + TransferTimeLimit()));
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
    ServeRequests(nChannel, szTime);
    if (Serving(nChannel) && !session.Handshaking() &&
        (eGathered == CConsoleInput::CLOSED || eGathered == CConsoleInput::FAILED)) {
        CSvrTrans failed;
        failed.GatherFailed(session.Connection(),
                            eGathered == CConsoleInput::CLOSED ? TRANS_FAIL_CLOSED : TRANS_FAIL_SOCKET,
                            session.Input().Size());
        EndChannel(nChannel, END_READ_ERROR, szTime);
    }
}

// Every whole request gathered so far, in order; each lives in its own message.
void CServerApp::ServeRequests(int nChannel, const char *szTime)
{
    CSession &session = m_session[nChannel];
    CConsoleInput &input = session.Input();
    while (Serving(nChannel) && !session.Handshaking()) {
        const size_t nMaxSize = session.MaxRequestSize();
        const MessageExtent extent = input.Extent(nMaxSize);
        if (extent.eState == MessageExtent::NEED_MORE)
            return;
        CSvrTrans request;
        const unsigned bTaken = extent.eState == MessageExtent::WHOLE
                                    ? request.TakeMessage(session.Connection(), input.Data(), extent.nLength, nMaxSize)
                                    : request.GatherFailed(session.Connection(), extent.eFailure, input.Size());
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
        // A console that takes no replies would otherwise cost every other console a full time
        // limit for each further request it sends.
        if (Serving(nChannel) && session.RepliesGivenUp()) {
            EndChannel(nChannel, END_NOT_READING, szTime);
            return;
        }
        if (Serving(nChannel) && session.Handshaking()) {
            // The console waits for the clear reply before its handshake: bytes after op 38 are no
            // part of any message this channel can still carry.
            if (input.Partial()) {
                EndChannel(nChannel, END_READ_ERROR, szTime);
                return;
            }
            HandshakeStep(nChannel, szTime);
        }
    }
}

// A request or a handshake that has not completed within its time limit ends its channel only.
void CServerApp::ExpireChannels(const char *szTime)
{
    const WaitClock::time_point now = WaitClock::now();
    for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel) {
        if (!Serving(nChannel))
            continue;
        CSession &session = m_session[nChannel];
        if (session.Handshaking() && now >= session.HandshakeDeadline()) {
            Print("Cannot start SSL connection: %s", "The SSL handshake did not complete in time.");
            EndChannel(nChannel, END_TIMED_OUT, szTime);
        } else if (!session.Handshaking() && session.Input().Partial() &&
                   now >= session.Input().Started() + TransferTimeLimit()) {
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
