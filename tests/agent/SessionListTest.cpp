// The session list (op 29) and dropping idle sessions (op 34) in this process: the agent's server
// object turned one wait at a time on a clock the test sets, so ages are exact, the clock can be set
// back, and a console can drop itself.
#include "SessionHarness.h"
#include "TestConsole.h"
#include "TestLoop.h"

#include "agent/ServerApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
time_t &g_tNow = CTestLoop::s_tNow;

std::vector<std::string> Fields(const std::string &strLine)
{
    std::vector<std::string> fields;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strLine.find('^', nStart)) != std::string::npos; nStart = nEnd + 1)
        fields.push_back(strLine.substr(nStart, nEnd - nStart));
    fields.push_back(strLine.substr(nStart));
    return fields;
}

class SessionListTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_loop.Started()); }

    // A console the loop has accepted on the next channel, logged in.
    std::unique_ptr<CTestConsole> Accepted()
    {
        auto console = m_loop.Accepted();
        CSessionTestPeer::SetAuthenticated(ServerApp()->Session(++m_nChannels), 3);
        return console;
    }

    // A request served by one turn of the loop; its reply, if any came.
    std::unique_ptr<CSvrTrans> Serve(CTestConsole &console, CSvrTrans &request)
    {
        EXPECT_TRUE(console.Send(request));
        m_loop.Turn();
        auto reply = std::make_unique<CSvrTrans>();
        if (!console.Receive(*reply, 300))
            return nullptr;
        return reply;
    }

    std::vector<std::vector<std::string>> SessionLines(CTestConsole &console)
    {
        CSvrTrans request;
        NewRequest(request, MSG_CONNEX_DATA);
        const auto reply = Serve(console, request);
        std::vector<std::vector<std::string>> lines;
        EXPECT_TRUE(reply);
        for (int i = 0; reply && i < reply->StringArrayComments().GetSize(); ++i)
            lines.push_back(Fields(reply->StringArrayComments().GetAt(i).Data()));
        return lines;
    }

    void Drop(CTestConsole &console, unsigned nHours)
    {
        CSvrTrans request;
        NewRequest(request, MSG_DROP_CONNEX);
        request.AddTime(nHours);
        EXPECT_EQ(Serve(console, request), nullptr);  // no reply
    }

    void KeepAlive(CTestConsole &console)
    {
        CSvrTrans request;
        NewRequest(request, MSG_KEEP_ALIVE);
        EXPECT_EQ(Serve(console, request), nullptr);
    }

    // The process's own server object: the handlers reach the sessions through it.
    CTestLoop m_loop{*ServerApp()};
    int m_nChannels = 0;
};

TEST_F(SessionListTest, LinesShowDatesAndSecondsSinceTheLastMessageAndTheConnection)
{
    auto asking = Accepted();
    auto talking = Accepted();
    auto quiet = Accepted();  // connected, never a message
    KeepAlive(*talking);
    g_tNow += 3600;

    const auto lines = SessionLines(*asking);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto &fields : lines)
        ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(lines[0][4], "0");  // the request itself renewed its time
    EXPECT_EQ(lines[1][4], "3600");
    EXPECT_EQ(lines[1][6], "3600");
    // No message yet: the last message is the epoch, in local time, and idle since then.
    char szEpoch[64];
    const time_t tEpoch = 0;
    strftime(szEpoch, sizeof szEpoch, "%d-%b-%Y %H:%M:%S", localtime(&tEpoch));
    EXPECT_EQ(lines[2][3], szEpoch);
    EXPECT_EQ(lines[2][4], std::to_string(g_tNow));
    EXPECT_EQ(lines[2][6], "3600");
    char szConnect[64];
    const time_t tConnect = g_tNow - 3600;
    strftime(szConnect, sizeof szConnect, "%d-%b-%Y %H:%M:%S", localtime(&tConnect));
    EXPECT_EQ(lines[2][5], szConnect);

    // A clock set back puts the last messages in the future: they are 0 seconds old, not 2^32.
    g_tNow -= 7200;
    const auto back = SessionLines(*asking);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1][4], "0");
    EXPECT_EQ(back[2][6], "0");
}

TEST_F(SessionListTest, AnHourIsThirtySixHundredSecondsOfSilenceAndAConsoleMayDropItself)
{
    auto asking = Accepted();
    auto exact = Accepted();
    auto younger = Accepted();
    auto quiet = Accepted();  // measured from its connection
    KeepAlive(*exact);
    g_tNow += 1;
    KeepAlive(*younger);
    g_tNow += 3599;  // exact: 3600 s, younger: 3599 s, quiet: 3600 s since it connected

    Drop(*asking, 1);
    EXPECT_TRUE(exact->ClosedByAgent(1000));
    EXPECT_TRUE(quiet->ClosedByAgent(1000));
    EXPECT_FALSE(younger->ClosedByAgent(100));
    EXPECT_EQ(ServerApp()->Comms().ClientCount(), 2u);

    // A clock set back makes no session old enough.
    g_tNow -= 100000;
    Drop(*asking, 1);
    EXPECT_EQ(ServerApp()->Comms().ClientCount(), 2u);

    // 0 hours: every session, the asking one too; the loop goes on serving new consoles.
    Drop(*asking, 0);
    EXPECT_TRUE(asking->ClosedByAgent(1000));
    EXPECT_TRUE(younger->ClosedByAgent(1000));
    EXPECT_EQ(ServerApp()->Comms().ClientCount(), 0u);
    m_nChannels = 0;
    auto next = Accepted();
    EXPECT_EQ(SessionLines(*next).size(), 1u);
}
} // namespace
