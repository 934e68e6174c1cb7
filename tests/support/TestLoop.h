// A server object turned in this process one wait at a time, on an agent clock the test sets: it
// listens on a free loopback port from construction, and at the end every channel is dropped, the
// listener closed and the settings and clock put back.
//
//   CTestLoop loop(*ServerApp());        // the process's own (handlers reach it), or a test's own
//   auto console = loop.Accepted();      // a console the loop has accepted
//   CTestLoop::s_tNow += 3600;           // the agent's clock, while a loop lives
//   loop.Turn();                         // one wait and what it brought
#pragma once

#include "TestConsole.h"

#include "agent/ServerApp.h"

#include <cstdint>
#include <ctime>
#include <memory>

// Reaches the loop's single steps.
class CServerAppTestPeer
{
public:
    static bool Turn(CServerApp &app, time_t &lastScan) { return app.Turn(lastScan); }
    static void Scan(CServerApp &app) { app.StaleConnectionScan("", false); }
};

class CTestLoop
{
public:
    explicit CTestLoop(CServerApp &app);
    ~CTestLoop();
    CTestLoop(const CTestLoop &) = delete;
    CTestLoop &operator=(const CTestLoop &) = delete;

    bool Started() const { return m_wPort != 0; }
    uint16_t Port() const { return m_wPort; }
    CServerApp &App() { return m_app; }
    void Turn();
    // A console the loop has accepted (with a receive buffer of nReceiveBuffer bytes, CTestConsole).
    std::unique_ptr<CTestConsole> Accepted(int nReceiveBuffer = 0);

    static time_t s_tNow;

private:
    CServerApp &m_app;
    uint16_t m_wPort = 0;
    time_t m_lastScan = 0;
    time_t (*m_pfnSavedClock)() = nullptr;
};
