// The server object: its sessions and listener, the stale scan and dropping a channel. The loop
// itself is in ServerLoop.cpp.
#include "agent/ServerApp.h"

#include "agent/AgentClock.h"
#include "agent/SecurityLog.h"
#include "common/Log.h"

namespace
{
// A session silent for longer than this is stale.
constexpr int64_t IDLE_LIMIT_SECONDS = 14400;
// When a console finds every channel taken, a session that has not logged in (nor started TLS) and
// has been silent this long may make room for it.
constexpr int64_t ROOM_IDLE_SECONDS = 120;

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

// bForRoom: a console is waiting for a channel. Then, when no session is stale, the one that has been
// silent longest among those that have not logged in may go, once silent for ROOM_IDLE_SECONDS: an
// idle stranger must not keep a console with a key out.
void CServerApp::StaleConnectionScan(const char *szTime, bool bForRoom)
{
    const time_t now = AgentNow();
    unsigned nDropped = 0;
    int nIdlest = 0;
    int64_t nIdlestAge = ROOM_IDLE_SECONDS;
    for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel) {
        CSession &session = m_session[nChannel];
        Trace(2, "  Session %u in use ...: %u", unsigned(nChannel), session.InUse());
        if (!session.InUse())
            continue;
        const time_t since = session.DateTimeMessage() ? session.DateTimeMessage() : session.DateTimeConnect();
        const int64_t nAge = AgeSeconds(now, since);
        if (nAge > IDLE_LIMIT_SECONDS) {
            DropConnection(nChannel);
            ++nDropped;
        } else if (bForRoom && nAge > nIdlestAge && session.Authenticated() != 3 && !session.Connection().IsSSL()) {
            nIdlest = nChannel;
            nIdlestAge = nAge;
        }
    }
    if (nDropped == 0 && nIdlest != 0) {
        SecurityLog(m_session[nIdlest].Host(), "idle for %lld s without logging in on channel %d: dropped to make room",
                    static_cast<long long>(nIdlestAge), nIdlest);
        DropConnection(nIdlest);
        ++nDropped;
    }
    if (nDropped)
        Trace(4, "%s Dropped %u stale connections.", szTime, nDropped);
}
