// The small requests: unsupported ops, the server type, events, closing, keep-alive, the console's
// identity, the trace switch, the domain check and the switch to TLS.
#include "agent/Session.h"

#include "agent/KeyStore.h"
#include "agent/HostInfo.h"
#include "common/Log.h"
#include "crypto/SSL.h"
#include "platform/Readiness.h"

#include <sys/utsname.h>

namespace
{
// Consoles recognise this agent's kind by it.
constexpr unsigned SERVER_TYPE = 0x60001004;

// The host's node name ("" when the system cannot tell).
void NodeName(char (&szNode)[sizeof(utsname::nodename)])
{
    // szNode is as large as utsname::nodename, so the copy is whole. On failure the buffer is
    // emptied rather than left holding the caller's old text.
    utsname name{};
    if (uname(&name) == 0)
        snprintf(szNode, sizeof szNode, "%s", name.nodename);
    else
        szNode[0] = '\0';
}
// Wraps the text in a CTransString and answers on conn through request.Reply. StartTLS refuses
// this way with status 0.
void ReplyStatus(CSvrTrans &request, CUniConn &conn, unsigned bStatus, const char *szError)
{
    CTransString strError;
    strError = szError;
    request.Reply(conn, bStatus, strError);
}
} // namespace

// Logs the request's opcode and each field (through CPeerText), but only when it has fields. It
// then answers with MSG_SVR_ERROR carrying the server title and host information, sent over the
// feedback route with reply sender 0.
void CSession::NotSupported(CSvrTrans &request)
{
    Print("Invalid Request Received.");
    CTransStringArray fields;
    request.AnalyseFields(fields);
    if (fields.GetSize() > 0) {
        Print("Message opcode %u", request.OpCode());
        for (int i = 0; i < fields.GetSize(); ++i)
            Print("  %s", CPeerText(fields.GetAt(i).Data()).c_str());
    }
    Print("%s", "");

    CTransStringArray info;
    HostInfo(info);
    CUniConn &conn = ReplyConnection(ROUTE_FEEDBACK, 0);
    // The request object itself is reset and reused as the error reply. All logging of its fields
    // is done by this point.
    request.Reset();
    request.OpCode(MSG_SVR_ERROR);
    request.AddSvrTitle(m_szServerTitle);
    request.AddSystemInfo(info);
    request.Send(conn);
}

void CSession::ServerType(CSvrTrans &request)
{
    Trace(2, "CSession::ServerType()");
    Trace(2, "%s", "");
    char szNode[sizeof(utsname::nodename)];
    // uname's failure leaves the node name empty, and the reply is still sent.
    NodeName(szNode);

    CSvrTrans reply;
    StartReply(reply, request, MSG_GET_SVR_TYPE, false);
    reply.AddType(SERVER_TYPE);
    reply.AddComputer(szNode);
    reply.Send(ReplyConnection(ROUTE_SENDER_CHOICE, request.UIntReplySender()));
}

// Takes the request and does nothing; no reply is sent.
void CSession::AddEvent(CSvrTrans &) {}

void CSession::CloseConnection(CSvrTrans &, unsigned &closeChannel)
{
    Trace(2, "CSession::CloseConnection()");
    Trace(2, "  Client socket ...: %d", m_client.Socket());
    Trace(2, "  Server socket ...: %d", m_socket.Socket());
    Trace(2, "%s", "");
    // The request is not read. closeChannel is set to 1 only after the session has been reset.
    Reset();
    closeChannel = 1;
}

void CSession::KeepAlive(CSvrTrans &)
{
    // Only traces; no reply is sent.
    Trace(2, "KeepAlive()");
    Trace(2, "%s", "");
}

void CSession::ClientHostInfo(CSvrTrans &request)
{
    // The identity is stored first, so the trace below shows the stored user, computer and
    // address.
    StoreIdentity(request);
    CopyPeerText(m_szClientWindow, request.StringTitle());
    Trace(2, "HostInfo()");
    Trace(2, "  User .......: %s", m_szClientUsername);
    Trace(2, "  Computer ...: %s", m_szClientComputer);
    Trace(2, "  Address ....: %s", m_szClientAddress);
    Trace(2, "  Window .....: %s", m_szClientWindow);
    Trace(2, "%s", "");
}

void CSession::SetTrace(CSvrTrans &request)
{
    const unsigned bEnable = request.UIntCount1();
    Trace(2, "SetTrace()");
    Trace(2, "  Enable ...: %u", bEnable);
    Trace(2, "%s", "");
    // Any nonzero count turns tracing fully on at level 9, and zero turns it off. For example, a
    // count of 5 gives 9, so levels in between cannot be set from here.
    m_nTraceLevel = bEnable ? 9 : 0;
}

void CSession::CheckDomainMember(CSvrTrans &request)
{
    const unsigned nDomainID = request.UIntDomainID();
    Trace(4, "CheckDomainMember()");
    Trace(4, "  Domain ID...: %08x", nDomainID);
    Trace(4, "%s", "");

    unsigned bMember = 0;
    // Every listed domain is traced, even after a match. bMember ends at 1 when any entry equals
    // the requested ID.
    for (const uint32_t nMember : GetDomainList()) {
        Trace(4, "  Member of ...: %08x", nMember);
        if (nMember == nDomainID)
            bMember = 1;
    }
    Trace(4, "  Member ......: %s", bMember ? "Yes" : "No");

    // The reply reuses the request and goes straight out on m_socket, with status 1 whether or not
    // a match was found.
    request.Reset();
    request.AddUseDomain(bMember);
    request.AddStatus(1);
    request.Send(m_socket);
}

void CSession::StartTLS(CSvrTrans &request)
{
    // Both refusals answer on m_socket with status 0 and a text, and leave the session in clear.
    if (m_socket.IsSSL()) {
        ReplyStatus(request, m_socket, 0, "Cannot start SSL: already active.");
        return;
    }
    if (!SSLCore().Available()) {
        ReplyStatus(request, m_socket, 0, "Cannot start SSL: not available at agent.");
        return;
    }
    // The console reads this reply in clear, then starts its side of the handshake; the loop drives
    // the agent's side without waiting on this one console. The go-ahead is the status alone.
    request.Reset();
    request.AddStatus(1);
    request.Send(m_socket);
    // The flags are set only after the clear go-ahead has been sent. The handshake first waits for
    // the console's data (READY_READ), against a deadline HandshakeTimeout seconds from now on the
    // wait clock.
    m_bStartTLS = 1;
    m_nHandshakeWants = READY_READ;
    m_handshakeDeadline = WaitClock::now() + std::chrono::seconds(SSLCore().HandshakeTimeout());
}
