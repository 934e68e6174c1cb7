/*
 * Points the agent clock at the test-set s_tNow, resets the settings and starts the server on a
 * loopback port the system picks, then reads back the port the listener got. The destructor drops
 * every channel, closes the listener and puts the clock and settings back.
 */
#include "TestLoop.h"

#include "agent/AgentClock.h"
#include "common/Config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

time_t CTestLoop::s_tNow = 1700000000;

namespace
{
time_t LoopClock()
{
    return CTestLoop::s_tNow;
}
} // namespace

CTestLoop::CTestLoop(CServerApp &app) : m_app(app), m_pfnSavedClock(g_pfnAgentClock)
{
    g_pfnAgentClock = LoopClock;
    ResetConfigSettings();
    if (!m_pastrAcceptHosts)
        m_pastrAcceptHosts = std::make_unique<CTransStringArray>();
    // Port 0 lets the system choose, so the actual port is only known through getsockname below.
    m_wPortNo = 0;  // any free port
    m_nLocalBind = 1;
    m_lastScan = s_tNow;
    // When the start fails m_wPort stays 0, which Started() reports as false.
    if (m_app.Start() != 1)
        return;
    sockaddr_in addr{};
    socklen_t nLength = sizeof addr;
    if (getsockname(m_app.Comms().Connection(0).Socket(), reinterpret_cast<sockaddr *>(&addr), &nLength) == 0)
        m_wPort = ntohs(addr.sin_port);
}

CTestLoop::~CTestLoop()
{
    for (int nChannel = 1; nChannel < MAX_SOCKET_ARRAY; ++nChannel)
        m_app.DropConnection(nChannel);
    m_app.Comms().Connection(0).Disconnect();
    g_pfnAgentClock = m_pfnSavedClock;
    ResetConfigSettings();
}

void CTestLoop::Turn()
{
    ASSERT_TRUE(CServerAppTestPeer::Turn(m_app, m_lastScan));
}

std::unique_ptr<CTestConsole> CTestLoop::Accepted(int nReceiveBuffer)
{
    auto console = std::make_unique<CTestConsole>();
    EXPECT_TRUE(console->Connect(m_wPort, nullptr, nReceiveBuffer));
    Turn();
    return console;
}
