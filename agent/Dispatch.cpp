/*
 * Builds the op-code table inside CDispatch, a friend of CSession, so that rows can name its
 * private handlers. Template wrappers fit each handler to the single function-pointer type in
 * OpRow. A compile-time check proves that row i holds op code i, so DispatchRow finds a row by
 * index without searching. GateDecision then applies each row's gate class to the connection's
 * login, encryption level and TLS mode.
 */
#include "agent/Dispatch.h"

#include "agent/Session.h"

// The friend of CSession that may name its private handlers.
struct CDispatch {
    // Wraps a handler that takes only the request; closeChannel is ignored, so a handler reached
    // through Call can never end the session.
    template <void (CSession::*Handler)(CSvrTrans &)>
    static void Call(CSession &session, CSvrTrans &request, unsigned &)
    {
        (session.*Handler)(request);
    }
    // Passes closeChannel through; the table uses it only for HostInit and CloseConnection.
    template <void (CSession::*Handler)(CSvrTrans &, unsigned &)>
    static void CallMayClose(CSession &session, CSvrTrans &request, unsigned &closeChannel)
    {
        (session.*Handler)(request, closeChannel);
    }

    // One shared wrapper for every row without a handler of its own, including unknownRow.
    static constexpr auto NotSupported = &Call<&CSession::NotSupported>;

    // Rows must stand at the index equal to their op code, so the MSG_ constants must run 0 to 38
    // without gaps. A new op needs a higher DISPATCH_OP_MAX and its row at that index.
    // MSG_MACHINE_DATA and MSG_MACHINE_DATA_SET_TIME share one handler.
    static constexpr OpRow aRows[DISPATCH_OP_MAX + 1] = {
        {0, GATE_PROTECTED, NotSupported, "(none)"},
        {1, GATE_PROTECTED, NotSupported, "(none)"},
        {MSG_EVENTS_DATA, GATE_PROTECTED, NotSupported, "MSG_EVENTS_DATA"},
        {MSG_GET_COMPUTER, GATE_PROTECTED, NotSupported, "MSG_GET_COMPUTER"},
        {MSG_GET_NT_ACCOUNTS, GATE_PROTECTED, NotSupported, "MSG_GET_NT_ACCOUNTS"},
        {MSG_GET_NT_GLOBAL_GROUPS, GATE_PROTECTED, NotSupported, "MSG_GET_NT_GLOBAL_GROUPS"},
        {MSG_GET_NT_LOCAL_GROUPS, GATE_PROTECTED, NotSupported, "MSG_GET_NT_LOCAL_GROUPS"},
        {MSG_GET_NT_POLICY, GATE_PROTECTED, NotSupported, "MSG_GET_NT_POLICY"},
        {MSG_GET_NT_USER_RIGHTS, GATE_PROTECTED, NotSupported, "MSG_GET_NT_USER_RIGHTS"},
        {MSG_HOST_INIT, GATE_OPEN, &CallMayClose<&CSession::HostInit>, "MSG_HOST_INIT"},
        {10, GATE_PROTECTED, NotSupported, "(none)"},
        {MSG_MACHINE_DATA, GATE_PROTECTED, &Call<&CSession::MachineData>, "MSG_MACHINE_DATA"},
        {12, GATE_PROTECTED, NotSupported, "(none)"},
        {13, GATE_PROTECTED, NotSupported, "(none)"},
        {14, GATE_PROTECTED, NotSupported, "(none)"},
        {MSG_RUN_SCRIPT, GATE_PROTECTED, &Call<&CSession::RunScript>, "MSG_RUN_SCRIPT"},
        {MSG_SEND_SCRIPT, GATE_PROTECTED, &Call<&CSession::CreateScript>, "MSG_SEND_SCRIPT"},
        {MSG_SVR_ERROR, GATE_PROTECTED, NotSupported, "MSG_SVR_ERROR"},
        {MSG_SVR_INFO, GATE_PROTECTED, NotSupported, "MSG_SVR_INFO"},
        {MSG_ADD_EVENT, GATE_PROTECTED, &Call<&CSession::AddEvent>, "MSG_ADD_EVENT"},
        {MSG_EVENT_LOG_INFO, GATE_PROTECTED, NotSupported, "MSG_EVENT_LOG_INFO"},
        {MSG_GET_EVENT, GATE_PROTECTED, NotSupported, "MSG_GET_EVENT"},
        {MSG_GET_SVR_TYPE, GATE_OPEN, &Call<&CSession::ServerType>, "MSG_GET_SVR_TYPE"},
        {MSG_CLOSE_CONNECTION, GATE_PROTECTED, &CallMayClose<&CSession::CloseConnection>, "MSG_CLOSE_CONNECTION"},
        {MSG_SVR_CHALLENGE, GATE_ENCRYPTED, &Call<&CSession::SvrChallenge>, "MSG_SVR_CHALLENGE"},
        {MSG_SVR_RESPONSE, GATE_ENCRYPTED, &Call<&CSession::SvrResponse>, "MSG_SVR_RESPONSE"},
        {MSG_SVR_BROWSER, GATE_PROTECTED, &Call<&CSession::ServerBrowser>, "MSG_SVR_BROWSER"},
        {MSG_SVR_FIND_FILE, GATE_PROTECTED, &Call<&CSession::FindFiles>, "MSG_SVR_FIND_FILE"},
        {MSG_MACHINE_DATA_SET_TIME, GATE_PROTECTED, &Call<&CSession::MachineData>, "MSG_MACHINE_DATA_SET_TIME"},
        {MSG_CONNEX_DATA, GATE_PROTECTED, &Call<&CSession::ConnexData>, "MSG_CONNEX_DATA"},
        {MSG_KEEP_ALIVE, GATE_OPEN, &Call<&CSession::KeepAlive>, "MSG_KEEP_ALIVE"},
        {MSG_HOST_INFO, GATE_OPEN, &Call<&CSession::ClientHostInfo>, "MSG_HOST_INFO"},
        {MSG_SET_TRACE, GATE_PROTECTED, &Call<&CSession::SetTrace>, "MSG_SET_TRACE"},
        {MSG_PING, GATE_PROTECTED, NotSupported, "MSG_PING"},
        {MSG_DROP_CONNEX, GATE_PROTECTED, &Call<&CSession::DropConnex>, "MSG_DROP_CONNEX"},
        {MSG_REG_EX, GATE_PROTECTED, NotSupported, "MSG_REG_EX"},
        {MSG_CHECK_DOMAIN_MEMBER, GATE_ENCRYPTED, &Call<&CSession::CheckDomainMember>, "MSG_CHECK_DOMAIN_MEMBER"},
        {MSG_PROXY_CONNECT, GATE_PROTECTED, NotSupported, "MSG_PROXY_CONNECT"},
        {MSG_START_TLS, GATE_OPEN, &Call<&CSession::StartTLS>, "MSG_START_TLS"},
    };

    // Every code above the table is an unknown request.
    static constexpr OpRow unknownRow{DISPATCH_OP_MAX + 1, GATE_PROTECTED, NotSupported, "(none)"};

    // Runs at compile time through the static_assert below: two swapped rows stop the build
    // instead of sending an op to the wrong handler.
    static constexpr bool RowsInOrder()
    {
        for (unsigned i = 0; i <= DISPATCH_OP_MAX; ++i)
            if (aRows[i].nOpCode != i)
                return false;
        return true;
    }
};
static_assert(CDispatch::RowsInOrder(), "row i of the table serves op code i");

// For example, op 39 or 0xFFFFFFFF gets unknownRow: protected, NotSupported, traced as "(none)".
const OpRow &DispatchRow(unsigned nOpCode)
{
    return nOpCode <= DISPATCH_OP_MAX ? CDispatch::aRows[nOpCode] : CDispatch::unknownRow;
}

// The table is static, so the pointer stays valid for the whole run; nRows is 39.
const OpRow *DispatchTable(size_t &nRows)
{
    nRows = DISPATCH_OP_MAX + 1;
    return CDispatch::aRows;
}

// A logged-in connection at level 1 asking for a protected op gets REFUSE_UNENCRYPTED (1), while a
// connection at level 2 that has not logged in gets REFUSE_UNAUTHENTICATED (0), because the login
// is tested first.
GateRefusal GateDecision(GateClass eGate, unsigned nAuthenticated, unsigned nEncrypt, SSL_SETTING eMode)
{
    switch (eGate) {
    case GATE_OPEN:
        return GATE_PASS;
    case GATE_ENCRYPTED:
        return nEncrypt >= 2 ? GATE_PASS : REFUSE_UNENCRYPTED;
    case GATE_PROTECTED:
        // Only GATE_PROTECTED falls out of the switch to the checks below.
        break;
    }
    // Only the value 3 counts as logged in; any other value is refused.
    if (nAuthenticated != 3)
        return REFUSE_UNAUTHENTICATED;
    if (nEncrypt < 2)
        return REFUSE_UNENCRYPTED;
    // Even a logged-in, encrypted request is refused here when the mode requires TLS.
    if (eMode == SSL_REQUIRED)
        return REFUSE_SSL_REQUIRED;
    return GATE_PASS;
}
