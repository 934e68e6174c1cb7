// A console of the agent's protocol for tests, speaking through the project's own message classes:
// it connects, logs in by challenge and response, sends requests and receives replies, and can
// switch the connection to TLS.
//
//   CTestConsole console;
//   ASSERT_TRUE(console.Connect(agent.Port()));
//   ASSERT_TRUE(console.LogIn("a key").bLoggedIn);       // level 3 from here on
//   CSvrTrans request, reply;
//   NewRequest(request, MSG_GET_SVR_TYPE, 3);
//   ASSERT_TRUE(console.Call(request, reply));
//
// Every wait is bounded: a reply that does not come within the given time is a failure, not a hang.
#pragma once

#include "ConsoleWire.h"

#include "transport/ServerTransport.h"

#include <cstdint>
#include <string>

class CTestConsole
{
public:
    CTestConsole() = default;
    ~CTestConsole() { Close(); }
    CTestConsole(const CTestConsole &) = delete;
    CTestConsole &operator=(const CTestConsole &) = delete;

    // Connects to the agent on 127.0.0.1, from szFrom when given (another loopback address), with a
    // receive buffer of nReceiveBuffer bytes when it is not 0 (set before the connect, so that the
    // agent's side sees that small a window: the console's reading sets the pace).
    bool Connect(uint16_t wPort, const char *szFrom = nullptr, int nReceiveBuffer = 0);
    void Close() { m_conn.Disconnect(); }
    CUniConn &Connection() { return m_conn; }

    // Sends a request so that it arrives at the level set on it (SendAsConsole).
    bool Send(CSvrTrans &request);
    // One message from the agent within nWaitMs; false when none came or the agent closed.
    bool Receive(CSvrTrans &reply, int nWaitMs = 5000);
    bool Call(CSvrTrans &request, CSvrTrans &reply, int nWaitMs = 5000);
    // True when nothing arrives within nWaitMs (the request had no reply).
    bool Silent(int nWaitMs = 300);
    // True when the agent closes the connection within nWaitMs without sending anything.
    bool ClosedByAgent(int nWaitMs = 5000);

    struct LoginResult {
        bool bLoggedIn = false;  // both steps succeeded
        unsigned nChallengeStatus = 0;
        std::string challengeError;
        unsigned nKeys = 0;      // the agent's Count1
        unsigned nPosition = 0;  // our key's place among the agent's proofs, 0 when absent
        unsigned nResponseStatus = 0;
        std::string responseError;
    };
    // The challenge and response with this key; with bExtraKeys the connection goes to level 3.
    // Without a proof of our key the response is still sent (and fails), as a console would learn.
    LoginResult LogIn(const std::string &key, bool bExtraKeys = true, unsigned bUseDomain = 0,
                      unsigned nDomainID = 0);

    // Op 38, then the client side of the TLS handshake with the process's SSL context (SSLCore(),
    // which the test sets up as a client context): the agent's status, and whether TLS is on.
    bool StartTLS(unsigned &nStatus, std::string &error);

private:
    bool WaitReadable(int nWaitMs);

    CUniConn m_conn;
};

// The process's SSL context set up as a console's, for StartTLS: the test CA trusted and its
// whitelisted client certificate presented. A broken pipe no longer ends the process, so a console
// the agent drops does not end the test. False when the library refuses a file.
class CTestCA;
bool UseConsoleTLS(const CTestCA &ca);

// A console's listening socket on a free loopback port, for the feedback connection the agent makes
// back to the console after op 9.
class CFeedbackListener
{
public:
    CFeedbackListener();
    ~CFeedbackListener();
    CFeedbackListener(const CFeedbackListener &) = delete;
    CFeedbackListener &operator=(const CFeedbackListener &) = delete;

    unsigned Port() const { return m_wPort; }
    // The agent's connection once it has made one (waits at most nWaitMs); socket -1 when none came.
    CUniConn Accept(int nWaitMs = 5000);

private:
    int m_fd = -1;
    unsigned m_wPort = 0;
};
