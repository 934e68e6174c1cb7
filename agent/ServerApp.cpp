// The server object: its sessions and listener, the stale scan and dropping a channel. The loop
// itself is in ServerLoop.cpp.
#include "agent/ServerApp.h"

#include "agent/AgentClock.h"
#include "agent/SecurityLog.h"
#include "common/Log.h"

#include <algorithm>

namespace
{
// A session silent for longer than this is stale.
constexpr int64_t IDLE_LIMIT_SECONDS = 14400;
// When a console finds every channel taken, a session that has not logged in (nor started TLS) and
// connected longer ago than this may make room for it, whatever it has sent since: keep-alives do
// not buy a stranger a channel.
constexpr int64_t LOGIN_GRACE_SECONDS = 120;

CServerApp theServerApp;
} // namespace

CServerApp *ServerApp()
{
    return &theServerApp;
}

CServerApp::CServerApp() = default;

int CServerApp::ProcessInit(int, char **)
{
    return 1;
}

int CServerApp::Start()
{
    return m_comms.CreateSocket();
}

int CServerApp::Stop()
{
    return 1;
}

int CServerApp::ProcessTerminate()
{
    return 1;
}

void CServerApp::DropConnection(int nChannel)
{
    EndChannel(nChannel, END_DROPPED, "");
}

// bForRoom: a console is waiting for a channel. Then, when no session is stale, the one that connected
// first among those that have not logged in nor started TLS may go, once its login grace time is
// over: a stranger must not keep a console with a key out, however busy it keeps its channel.
void CServerApp::StaleConnectionScan(const char *szTime, bool bForRoom)
{
    const time_t now = AgentNow();
    unsigned nDropped = 0;
    int nOldest = 0;
    int64_t nOldestAge = LOGIN_GRACE_SECONDS;
    for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel) {
        CSession &session = m_session[nChannel];
        Trace(2, "  Session %u in use ...: %u", unsigned(nChannel), session.InUse());
        if (!session.InUse())
            continue;
        // Idle since its last message (or its connect), or since its replies last went out: a console
        // that still takes a long reply over a slow link is not idle, however long ago it asked.
        const time_t message = session.DateTimeMessage() ? session.DateTimeMessage() : session.DateTimeConnect();
        const time_t since = std::max(message, session.DateTimeReplied());
        const int64_t nConnectedFor = AgeSeconds(now, session.DateTimeConnect());
        if (AgeSeconds(now, since) > IDLE_LIMIT_SECONDS && !session.RepliesUnderWay(now)) {
            DropConnection(nChannel);
            ++nDropped;
        } else if (bForRoom && nConnectedFor > nOldestAge && session.Authenticated() != 3 &&
                   !session.Connection().IsSSL() && !session.Handshaking()) {
            nOldest = nChannel;
            nOldestAge = nConnectedFor;
        }
    }
    if (nDropped == 0 && nOldest != 0) {
        SecurityLog(m_session[nOldest].Host(),
                    "connected %lld s ago without logging in on channel %d: dropped to make room",
                    static_cast<long long>(nOldestAge), nOldest);
        DropConnection(nOldest);
        ++nDropped;
    }
    if (nDropped)
        Trace(4, "%s Dropped %u stale connections.", szTime, nDropped);
}
