// Requests per second of 1, 8 and 64 logged-in consoles against the real agent program, each console
// with one small request outstanding at a time (the server type, op 22, and the session list, op 29,
// at level 3), beside a bare TCP echo server that moves the same bytes the same way: one thread, one
// wait over all its connections, every message answered as soon as it is whole.
//
// Each iteration sends one request on every console, then takes every reply; items are requests.
// Reading the numbers: the echo is the floor of one thread serving many sockets; the agent adds the
// per-message Blowfish keys (four key schedules a round trip at level 3), the analysis and the
// handler.
#include "TestAgent.h"
#include "TestConsole.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr const char *kKey = "benchmark key";

// The agent every agent benchmark of the run talks to, started at first use.
CTestAgent &Agent()
{
    static std::unique_ptr<CTestAgent> agent = [] {
        auto started = std::make_unique<CTestAgent>();
        if (!started->InstallKey(0, kKey) || !started->Start())
            started.reset();
        return started;
    }();
    if (!agent)
        abort();
    return *agent;
}

// The consoles of the previous benchmark may still hold their channels for a moment after they
// closed (the agent turns to new consoles first), so a console the agent turns away tries again.
std::vector<std::unique_ptr<CTestConsole>> LoggedInConsoles(int nConsoles)
{
    std::vector<std::unique_ptr<CTestConsole>> consoles;
    for (int i = 0; i < nConsoles; ++i) {
        auto console = std::make_unique<CTestConsole>();
        for (int nTry = 0; nTry < 100; ++nTry) {
            if (console->Connect(Agent().Port()) && console->LogIn(kKey).bLoggedIn)
                break;
            console->Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!console->Connection().Connected())
            return {};
        consoles.push_back(std::move(console));
    }
    return consoles;
}

void BM_AgentRequests(benchmark::State &state)
{
    const unsigned nOpCode = unsigned(state.range(0));
    const auto consoles = LoggedInConsoles(int(state.range(1)));
    if (consoles.empty()) {
        state.SkipWithError("the consoles could not log in");
        return;
    }
    size_t nRequestBytes = 0;
    CSvrTrans request;
    CSvrTrans reply;
    for (auto _ : state) {
        for (const auto &console : consoles) {
            NewRequest(request, nOpCode, 3);
            request.AddWindow(1);
            request.AddMessage(2);
            console->Send(request);
            nRequestBytes = request.Used();
        }
        for (const auto &console : consoles) {
            if (!console->Receive(reply)) {
                state.SkipWithError("a reply did not come");
                return;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(consoles.size()));
    state.SetLabel(std::to_string(nRequestBytes) + " byte requests");
}

// A one-thread echo server over many connections: what the agent's loop does, without the message.
class CEchoServer
{
public:
    CEchoServer()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof addr;
        bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(m_listener, 64);
        getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &nLength);
        m_wPort = ntohs(addr.sin_port);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            m_stopRead = fds[0];
            m_stopWrite = fds[1];
        }
        m_thread = std::thread([this] { Serve(); });
    }
    ~CEchoServer()
    {
        const char byte = 0;
        if (write(m_stopWrite, &byte, 1) != 1)
            abort();
        m_thread.join();
        close(m_listener);
        close(m_stopRead);
        close(m_stopWrite);
    }
    uint16_t Port() const { return m_wPort; }

private:
    void Serve()
    {
        std::vector<pollfd> watched{{m_stopRead, POLLIN, 0}, {m_listener, POLLIN, 0}};
        std::vector<char> buffer(65536);
        for (;;) {
            if (poll(watched.data(), watched.size(), -1) < 0)
                continue;
            if (watched[0].revents)
                break;
            if (watched[1].revents & POLLIN) {
                const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int nOn = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
                watched.push_back({fd, POLLIN, 0});
            }
            for (size_t i = 2; i < watched.size(); ++i) {
                if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = recv(watched[i].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0 || send(watched[i].fd, buffer.data(), size_t(n), MSG_NOSIGNAL) != n) {
                    close(watched[i].fd);
                    watched.erase(watched.begin() + long(i--));
                }
            }
        }
        for (size_t i = 2; i < watched.size(); ++i)
            close(watched[i].fd);
    }

    int m_listener = -1;
    int m_stopRead = -1;
    int m_stopWrite = -1;
    uint16_t m_wPort = 0;
    std::thread m_thread;
};

// The bytes of an op 22 request at level 3 as a console sends it, echoed back whole.
void BM_BareTcpEcho(benchmark::State &state)
{
    CEchoServer server;
    std::vector<std::unique_ptr<CTestConsole>> consoles;
    for (int i = 0; i < state.range(0); ++i) {
        consoles.push_back(std::make_unique<CTestConsole>());
        consoles.back()->Connect(server.Port());
    }
    CSvrTrans request;
    NewRequest(request, MSG_GET_SVR_TYPE, 2);
    request.AddWindow(1);
    request.AddMessage(2);
    CSvrTrans echoed;
    for (auto _ : state) {
        for (const auto &console : consoles) {
            NewRequest(request, MSG_GET_SVR_TYPE, 2);
            request.AddWindow(1);
            request.AddMessage(2);
            console->Send(request);
        }
        for (const auto &console : consoles) {
            if (!console->Receive(echoed)) {
                state.SkipWithError("an echo did not come");
                return;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(consoles.size()));
}
} // namespace

BENCHMARK(BM_BareTcpEcho)->ArgName("consoles")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_AgentRequests)
    ->ArgNames({"op", "consoles"})
    ->ArgsProduct({{MSG_GET_SVR_TYPE, MSG_CONNEX_DATA}, {1, 8, 64}})
    ->UseRealTime();
