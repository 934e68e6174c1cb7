// The session list (op 29) and dropping idle sessions (op 34): every console the agent serves, read
// and dropped through the server object.
//
// Ages are measured on the agent's clock and never wrap: a session whose last message lies in the
// future (the clock was set back) is 0 seconds old. A console may drop its own session; the server
// object then stops serving that channel.
#include "agent/Session.h"

#include "agent/AgentClock.h"
#include "agent/FileFacts.h"
#include "agent/ServerApp.h"
#include "common/Log.h"

#include <cstdint>
#include <cstdio>

namespace
{
// A session line holds at most 2047 characters: the texts are placed as they are, the last ones cut.
constexpr size_t SESSION_LINE_SIZE = 2048;

// Address, computer, user name, last message (date, seconds ago), connection (date, seconds ago) and
// window title of a session in use, joined by '^'. The texts were cleaned of '^' when they arrived.
void SessionLine(const CSession &session, time_t now, char (&szLine)[SESSION_LINE_SIZE])
{
    CFileDate message, connect;
    snprintf(szLine, sizeof szLine, "%s^%s^%s^%s^%lld^%s^%lld^%s", session.Address(), session.Computer(),
             session.Username(), message.Text(session.DateTimeMessage()),
             static_cast<long long>(AgeSeconds(now, session.DateTimeMessage())),
             connect.Text(session.DateTimeConnect()),
             static_cast<long long>(AgeSeconds(now, session.DateTimeConnect())), session.Window());
}
} // namespace

void CSession::ConnexData(CSvrTrans &request)
{
    Trace(2, "CSession::ConnexData()");
    Trace(2, "%s", "");

    CTransStringArray astrSessions;
    int nSessions = 0;
    for (int nChannel = 1; nChannel <= MAX_CLIENT_CONNECTIONS; ++nChannel) {
        const CSession &session = ServerApp()->Session(nChannel);
        Trace(2, "  Session %u in use ...: %u", unsigned(nChannel), session.InUse());
        if (!session.InUse())
            continue;
        char szLine[SESSION_LINE_SIZE];
        SessionLine(session, AgentNow(), szLine);
        Trace(2, "  Session .............: %s", szLine);
        astrSessions.SetAt(nSessions++, szLine);
    }

    CSvrTrans reply;
    StartReply(reply, request, MSG_CONNEX_DATA);
    reply.AddTime(request.UIntTime());
    reply.AddMillitm(request.UIntMillitm());
    reply.AddComments(astrSessions);
    reply.Send(ReplyConnection(ROUTE_FEEDBACK, request.UIntReplySender()));
}

void CSession::DropConnex(CSvrTrans &request)
{
    const unsigned nHours = request.UIntTime();
    Trace(2, "CSession::DropConnex()");
    Trace(2, "  Hours ...: %u", nHours);
    Trace(2, "%s", "");

    const int64_t nLimit = int64_t(nHours) * 3600;
    for (int nChannel = 1; nChannel <= MAX_CLIENT_CONNECTIONS; ++nChannel) {
        const CSession &session = ServerApp()->Session(nChannel);
        Trace(2, "  Session %u in use ...: %u", unsigned(nChannel), session.InUse());
        if (!session.InUse())
            continue;
        // A console that has sent nothing yet is as old as its connection.
        const time_t then = session.DateTimeMessage() ? session.DateTimeMessage() : session.DateTimeConnect();
        const int64_t nAge = AgeSeconds(AgentNow(), then);
        Trace(2, "  Session age .........: %lld", static_cast<long long>(nAge));
        if (nAge >= nLimit) {
            Trace(2, "  Dropping session");
            ServerApp()->DropConnection(nChannel);
        } else {
            Trace(2, "  Not dropping session");
        }
    }
    Trace(2, "%s", "");
}
