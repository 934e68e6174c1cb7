// The session's life cycle and the entry point of every request: bookkeeping, security gate, dispatch.
#include "agent/Session.h"

#include "agent/AgentClock.h"
#include "agent/SecurityLog.h"
#include "agent/StartUp.h"
#include "common/Log.h"
#include "crypto/SSL.h"
#include "crypto/Secret.h"
#include "platform/Readiness.h"
#include "transport/TransportLimits.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{
// The text the console is shown for a gate refusal; any code other than the two named gets the
// generic upgrade message.
const char *RefusalText(int nCode)
{
    switch (nCode) {
    case REFUSE_UNENCRYPTED:
        return "Security error - please upgrade client and ensure encryption is set to 'Most secure'.";
    case REFUSE_SSL_REQUIRED:
        return "This agent requires the use of SSL.";
    default:
        return "Security error - please upgrade client.";
    }
}

void TraceRefusal(int nCode, unsigned nOpCode)
{
    // Each refusal leaves one level-9 trace naming its cause and the op code, then an empty line
    // that separates it from the next block.
    switch (nCode) {
    case REFUSE_UNENCRYPTED:
        Trace(9, "Unencrypted Message %u", nOpCode);
        break;
    case REFUSE_SSL_REQUIRED:
        Trace(9, "SSL Required for Message %u", nOpCode);
        break;
    default:
        Trace(9, "Unauthenticated Message %u", nOpCode);
        break;
    }
    Trace(9, "%s", "");
}

// The reason in the security log.

const char *RefusalReason(int nCode)
{
    // Every code other than the two named is reported as the console not being logged in.
    switch (nCode) {
    case REFUSE_UNENCRYPTED:
        return "not encrypted";
    case REFUSE_SSL_REQUIRED:
        return "SSL required";
    default:
        return "not logged in";
    }
}

// An empty list with nEntries empty texts, its storage kept.
void EmptyList(CTransStringArray &list, int nEntries)
{
    // Clean then SetSize leaves exactly nEntries empty entries, so indexes 0 to nEntries-1 can be
    // read and set again.
    list.Clean();
    list.SetSize(nEntries);
}
time_t SystemClock()
{
    return time(nullptr);
}
} // namespace

// The agent's time source is a plain global that starts as the system time in whole seconds; any
// code may point it elsewhere.
time_t (*g_pfnAgentClock)() = SystemClock;

void DirCloser::operator()(DIR *pDir) const
{
    // A null holder closes nothing, so an empty level of the search cursor is harmless.
    if (pDir)
        closedir(pDir);
}

CSession::CSession()
{
    // The arrays are sized before Reset runs. With m_nFiles still 0, that first Reset removes no
    // file.
    m_aCache.SetSize(SESSION_CACHE_ENTRIES);
    m_aFiles.SetSize(SESSION_FILE_ENTRIES);
    Reset();
}

// Closes the search's directory streams (through the cursor's holders); removes no file and closes no
// socket.
CSession::~CSession()
{
    ForgetLogin();
}

void CSession::Host(const char *szHost)
{
    // snprintf cuts the host to 128 characters and always terminates it; a null host is stored as
    // an empty text.
    snprintf(m_szHost, sizeof m_szHost, "%s", szHost ? szHost : "");
}

void CSession::ForgetLogin()
{
    // The challenge and key bytes are overwritten rather than left in memory. Clearing
    // m_bChallengePending means a later op 25 finds no challenge. With m_nAuthenticated at 0,
    // LoggedIn holds only through TLS.
    WipeSecret(m_ucQumaChallenge);
    WipeSecret(m_ucQumaBlowfishKey);
    m_bChallengePending = 0;
    m_nAuthenticated = 0;
    m_socket.RemoveExtraKeys();
    m_client.RemoveExtraKeys();
}

void CSession::StoreIdentity(const CSvrTrans &request)
{
    // The cleaned copies are for session lists and logs. The raw copies, cut only by snprintf, are
    // what the script signature check compares.
    CopyPeerText(m_szClientAddress, request.StringAddress());
    CopyPeerText(m_szClientComputer, request.StringComputer());
    CopyPeerText(m_szClientUsername, request.StringUsername());
    snprintf(m_szSentComputer, sizeof m_szSentComputer, "%s", request.StringComputer());
    snprintf(m_szSentUsername, sizeof m_szSentUsername, "%s", request.StringUsername());
}

void CSession::Initialise(const char *szHost, unsigned bInUse, int nChannel, const CUniConn &conn)
{
    Host(szHost);
    m_bInUse = bInUse;
    m_hIndex = nChannel;
    // The previous console's feedback connection is closed before m_socket takes the new slot, so
    // no reply of the new session can be routed to it.
    if (m_client.Connected())
        m_client.Disconnect();
    m_socket = conn;
    // Whatever the channel's previous console left, this one starts logged out and without secrets.
    ForgetLogin();
    m_ClientPort = 0;
    m_szClientAddress[0] = m_szClientComputer[0] = m_szClientUsername[0] = '\0';
    m_szSentComputer[0] = m_szSentUsername[0] = '\0';

    Trace(2, "CSession::Initialise");
    Trace(2, "  Host .....: %s", m_szHost);
    Trace(2, "  In use ...: %d", int(m_bInUse));
    Trace(2, "  Index ....: %u", unsigned(m_hIndex));
    Trace(2, "  Socket ...: %u", unsigned(m_socket.Socket()));
    Trace(2, "%s", "");

    // The connect time is stamped only after every field is set, so it marks a fully prepared
    // session.
    m_dateConnect = AgentNow();
    ConfigureConsoleSocket(m_socket.Socket(), false);
}

void CSession::Reset()
{
    // Releasing the cursor closes every open directory stream through DirCloser.
    m_pFindFiles.reset();

    // Only the first m_nFiles entries are recorded files; empty or null paths are skipped, and a
    // failed remove is not retried. The path is traced cleaned through CPeerText.
    for (int i = 0; i < m_nFiles; ++i) {
        const char *szPath = m_aFiles.GetAt(i).Data();
        if (!szPath || !*szPath)
            continue;
        Trace(2, "Removing %s", CPeerText(szPath).c_str());
        remove(szPath);
    }
    m_nFiles = 0;
    EmptyList(m_aFiles, SESSION_FILE_ENTRIES);
    ForgetPermissionRecords();

    // The pending feedback try is dropped before the connections close, and the login is forgotten
    // last, which also clears the extra keys of both now-closed connections.
    ForgetFeedbackConnect();
    if (m_client.Connected())
        m_client.Disconnect();
    if (m_socket.Connected())
        m_socket.Disconnect();
    ForgetLogin();

    m_szHost[0] = '\0';
    m_bInUse = 0;
    m_hIndex = 0;
    m_ClientPort = 0;
    for (char *szText : {m_szClientAddress, m_szClientComputer, m_szClientUsername, m_szSentComputer,
                         m_szSentUsername, m_szClientWindow, m_szServerTitle, m_szScriptInput, m_szScriptErrors,
                         m_szScriptOutput})
        szText[0] = '\0';
    m_dateConnect = 0;
    m_dateMessage = 0;
    m_dateReplied = 0;
    m_bStartTLS = 0;
    m_input.Clear();
}

void CSession::SendPending(size_t nBudget)
{
    // Computed once, so both connections get the same time-limit mode. A keyless console's replies
    // are each bounded in time; a logged-in console's are not.
    const bool bKeyless = !LoggedIn();
    for (CUniConn *pConn : {&m_socket, &m_client}) {
        pConn->LimitMessageTime(bKeyless);
        const size_t nUnsent = pConn->Unsent();
        if (nUnsent) {
            CSvrTrans sender;  // reports a failure as a reply's own send would
            // The loop's writes raise no signal: a broken pipe gets the handler's line from here.
            if (!sender.SendQueued(*pConn, nBudget) && pConn->Broken() == EPIPE)
                catcher(SIGPIPE);
            // The reply time is renewed only when bytes left and the connection is neither given
            // up nor broken. For example, 1000 unsent bytes dropping to 400 renews it, while no
            // progress does not.
            if (pConn->Unsent() < nUnsent && !pConn->SendGivenUp() && !pConn->Broken())
                m_dateReplied = AgentNow();
        }
    }
}

bool CSession::RepliesInSockets() const
{
    return m_socket.OutputInSockets() || m_client.OutputInSockets();
}

void CSession::WatchRepliesInSockets(WaitClock::duration lookSpacing)
{
    for (CUniConn *pConn : {&m_socket, &m_client}) {
        if (pConn->OutputInSockets()) {
            CSvrTrans sender;  // reports it as a reply's own send given up would
            sender.WatchUntaken(*pConn, lookSpacing);
        }
    }
}

bool CSession::RepliesUnderWay(time_t now)
{
    // Either connection with output under way makes the console count as active at now, and
    // m_dateReplied records that.
    if (!m_socket.OutputUnderWay() && !m_client.OutputUnderWay())
        return false;
    m_dateReplied = now;
    return true;
}

void CSession::RepliesWaited(WaitClock::time_point start, WaitClock::time_point end, bool bAcceptedReady,
                             bool bFeedbackReady)
{
    m_socket.OutputWaited(start, end, bAcceptedReady);
    m_client.OutputWaited(start, end, bFeedbackReady);
}

WaitClock::time_point CSession::WaitDeadline() const
{
    // The earliest of both output deadlines, and of the feedback step's due time only while op 9
    // is waiting for it.
    WaitClock::time_point deadline = std::min(m_socket.OutputDeadline(), m_client.OutputDeadline());
    if (FeedbackWaiting())
        deadline = std::min(deadline, m_feedbackConnect.due);
    return deadline;
}

bool CSession::WaitOver(WaitClock::time_point now) const
{
    const WaitClock::duration left = std::min(m_socket.OutputTimeLeft(), m_client.OutputTimeLeft());
    // A time left of zero or less on either connection ends the wait, as does a due feedback step.
    return left <= WaitClock::duration::zero() || (FeedbackWaiting() && now >= m_feedbackConnect.due);
}

unsigned CSession::AcceptedWants() const
{
    // With nothing queued the accepted socket is not watched. Otherwise it is watched for whatever
    // the pending output waits on: reading when it waits for READ, else writing.
    if (!m_socket.Unsent())
        return READY_NONE;
    return m_socket.OutputWaitsFor() == WaitFor::READ ? READY_READ : READY_WRITE;
}

// Until a console has logged in (or proved itself with a certificate) it has no business sending
// more than the login needs.
size_t CSession::MaxRequestSize() const
{
    return LoggedIn() ? TRANS_MAX_MESSAGE_SIZE : LOGIN_MAX_MESSAGE_SIZE;
}

SSLStep CSession::ContinueHandshake(CTransString &strError)
{
    const SSLStep eStep = m_socket.ContinueSSL(strError);
    // Every step other than WANT_WRITE, including DONE and FAILED, records READY_READ.
    m_nHandshakeWants = eStep == SSL_STEP_WANT_WRITE ? READY_WRITE : READY_READ;
    if (eStep == SSL_STEP_DONE) {
        m_bStartTLS = 0;
        SecurityLog(m_szHost, "SSL started on channel %d", m_hIndex);
    }
    return eStep;
}

void CSession::ProcessMessage(CSvrTrans &request, unsigned &closeChannel)
{
    // closeChannel is cleared, and the times and title are renewed, before the gate, so even a
    // refused request updates them.
    closeChannel = 0;
    m_dateMessage = AgentNow();
    CopyPeerText(m_szClientWindow, request.StringTitle());
    DumpFields(request);

    const unsigned nOpCode = request.OpCode();
    const OpRow &row = DispatchRow(nOpCode);
    // A TLS connection has proved itself with its certificate: the gate is for plain connections.
    if (!m_socket.IsSSL()) {
        const GateRefusal eRefusal = GateDecision(row.eGate, m_nAuthenticated, request.Encrypt(), SSLMode());
        if (eRefusal != GATE_PASS) {
            TraceRefusal(eRefusal, nOpCode);
            SecurityLog(m_szHost, "request %u (%s) refused on channel %d: %s", nOpCode, row.szName, m_hIndex,
                        RefusalReason(eRefusal));
            // The early return skips the handler and leaves closeChannel at 0, so a refused
            // request never ends the channel.
            SecurityError(request, eRefusal);
            return;
        }
    }
    row.pfnHandler(*this, request, closeChannel);
}

void CSession::DumpFields(CSvrTrans &request)
{
    // Trace level 9 shows every field; above 9 nothing is dumped.
    if (m_nTraceLevel != 9)
        return;
    CTransStringArray lines;
    request.AnalyseFields(lines);
    // With no field lines, not even the header is traced.
    if (lines.GetSize() == 0)
        return;
    Trace(9, "Incoming Message %u", request.OpCode());
    for (int i = 0; i < lines.GetSize(); ++i)
        Trace(9, "  %s", CPeerText(lines.GetAt(i).Data()).c_str());
    Trace(9, "%s", "  ");
}

void CSession::SecurityError(CSvrTrans &request, int nCode)
{
    const char *szText = RefusalText(nCode);
    const unsigned nReplySender = request.UIntReplySender();

    CSvrTrans reply;
    // A request without a reply sender gets a MSG_SVR_ERROR carrying the server title and the text
    // as system info. Any other request is answered under its own op code.
    StartReply(reply, request, nReplySender == 0 ? unsigned(MSG_SVR_ERROR) : request.OpCode());
    if (nReplySender == 0) {
        reply.AddSvrTitle(m_szServerTitle);
        CTransStringArray info;
        info.SetAt(0, szText);
        reply.AddSystemInfo(info);
    }
    reply.AddStatus(0);
    reply.AddError(szText);

    // The route chooses between the accepted and the feedback connection from the reply sender,
    // and the trace names whichever socket was chosen.
    CUniConn &conn = ReplyConnection(ROUTE_SENDER_CHOICE, nReplySender);
    if (&conn == &m_client)
        Trace(2, "Sending security error to client %u", unsigned(m_client.Socket()));
    else
        Trace(2, "Sending security error to socket %u", unsigned(m_socket.Socket()));
    reply.Send(conn);
}
