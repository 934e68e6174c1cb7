// The links browser tests send their requests through.
#include "BrowserTestKit.h"

#include "TestAgent.h"
#include "TestConsole.h"

#include <csignal>

namespace
{
constexpr const char *kBrowserKey = "browser test key";

// The real agent program in a program directory of its own, and a console logged in with a key at
// level 3. The agent's umask is 027, which the tests of new files' modes count on.
class CAgentLink : public CBrowseLink
{
public:
    bool Start()
    {
        signal(SIGPIPE, SIG_IGN);  // an agent that drops the console must not end the test
        m_agent.Configure({"UMASK 027"});
        if (!m_agent.InstallKey(0, kBrowserKey) || !m_agent.Start() || !m_console.Connect(m_agent.Port()))
            return false;
        return m_console.LogIn(kBrowserKey).bLoggedIn;
    }
    std::unique_ptr<CSvrTrans> Call(CSvrTrans &request) override
    {
        auto reply = std::make_unique<CSvrTrans>();
        if (!m_console.Call(request, *reply, 60000)) {
            ADD_FAILURE() << "no reply from the agent:\n" << m_agent.Output();
            return nullptr;
        }
        return reply;
    }
    unsigned Level() const override { return 3; }
    std::string WorkingDir() const override { return m_agent.Dir(); }

private:
    CTestAgent m_agent;
    CTestConsole m_console;
};
} // namespace

std::unique_ptr<CBrowseLink> MakeLink(LinkKind eKind)
{
    switch (eKind) {
    case LINK_SESSION:
        return std::make_unique<CSessionLink>();
    case LINK_AGENT: {
        auto pLink = std::make_unique<CAgentLink>();
        if (pLink->Start())
            return pLink;
        break;
    }
    }
    return nullptr;
}
