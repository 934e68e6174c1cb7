// A session driven request by request, without the server loop: the session holds the agent's end of
// a loopback TCP connection, the test speaks through the console's end.
//
//   CSessionHarness h;
//   h.LogIn();                                   // as a successful challenge and response would
//   CSvrTrans request;  request.Encrypt(2);  request.Initialise(MSG_GET_SVR_TYPE);
//   auto replies = h.Exchange(request);          // every reply the handler sent
//
// Exchange sends the request from the console's end, lets the session receive it and run
// ProcessMessage on a thread of its own (so a handler may send more than the socket buffers hold),
// and collects the replies until the handler has returned and nothing more is waiting (op 9's
// feedback connection is driven to its end as the loop would drive it). The session's
// globals (trace level, SSL mode) are the test's to set and restore.
#pragma once

#include "ConsoleWire.h"

#include "agent/Session.h"
#include "transport/ServerTransport.h"

#include <memory>
#include <vector>

// Reaches the parts of a session that only a login or the loop would change.
class CSessionTestPeer
{
public:
    static void SetAuthenticated(CSession &session, unsigned nBits) { session.m_nAuthenticated = nBits; }
    static unsigned StartTLSRequested(const CSession &session) { return session.m_bStartTLS; }
    static unsigned ChallengePending(const CSession &session) { return session.m_bChallengePending; }
    static const char *ServerTitle(const CSession &session) { return session.m_szServerTitle; }
    static PORT ClientPort(const CSession &session) { return session.m_ClientPort; }
    static CUniConn &Feedback(CSession &session) { return session.m_client; }
    static int ScriptFiles(const CSession &session) { return session.m_nFiles; }
};

using Replies = std::vector<std::unique_ptr<CSvrTrans>>;

class CSessionHarness
{
public:
    // A session in use on nChannel, as if the listener had accepted a console from 127.0.0.1.
    explicit CSessionHarness(int nChannel = 1);
    ~CSessionHarness();
    CSessionHarness(const CSessionHarness &) = delete;
    CSessionHarness &operator=(const CSessionHarness &) = delete;

    CSession &Session() { return m_session; }
    // The console's end of the accepted connection.
    CUniConn &Console() { return m_console; }
    void LogIn() { CSessionTestPeer::SetAuthenticated(m_session, 3); }

    // Sends request (rebuilt by the caller before every send) and returns the replies that came back
    // on the console's end; the handler's close-channel flag goes to *pCloseChannel. An empty list
    // when the session did not even receive the request (see ReceiveFailed). The request arrives at
    // the level set on it: 0 in clear and 1 with inverted bytes, which the transport itself never
    // sends, or 2 and 3 as the transport sends them.
    Replies Exchange(CSvrTrans &request, unsigned *pCloseChannel = nullptr);
    // Replies that arrive on another connection of the console (a feedback connection), waiting at
    // most nWaitMs for the first.
    static Replies Collect(CUniConn &conn, int nWaitMs);
    bool ReceiveFailed() const { return m_bReceiveFailed; }

private:
    CSession m_session;
    CUniConn m_console;
    bool m_bReceiveFailed = false;
};
