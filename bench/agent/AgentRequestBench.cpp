// Requests per second of 1, 8 and 64 logged-in consoles against the real agent program, each console
// with one small request outstanding at a time (the server type, op 22, and the session list, op 29,
// at level 3), beside a bare TCP echo server that moves the same bytes the same way: one thread, one
// wait over all its connections, every message answered as soon as it is whole.
//
// Each iteration sends one request on every console, then takes every reply; items are requests.
// Reading the numbers: the echo is the floor of one thread serving many sockets; the agent adds the
// per-message Blowfish keys (four key schedules a round trip at level 3), the analysis and the
// handler.
//
// Under attack: the round trips of one logged-in console (op 22 at level 3) while 4 or 32 peers
// without a key flood challenge requests (op 24) and never read their replies, for three seconds from
// the start of the flood. Counters p50, p90, p99 and max are those percentiles as multiples of the
// console's median round trip without the attack, measured just before.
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

#include <algorithm>
#include <atomic>
#include <chrono>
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

// One round trip of op 22 at level 3, in seconds; negative when no reply came.
double RoundTrip(CTestConsole &console)
{
    CSvrTrans request;
    CSvrTrans reply;
    NewRequest(request, MSG_GET_SVR_TYPE, 3);
    const auto start = std::chrono::steady_clock::now();
    if (!console.Call(request, reply, 60000))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Percentile(std::vector<double> values, double dPercent)
{
    std::sort(values.begin(), values.end());
    const size_t nAt = std::min(values.size() - 1, size_t(dPercent / 100 * double(values.size())));
    return values[nAt];
}

// A peer without a key that sends challenge requests as fast as the agent takes them and never reads
// a reply (a small receive window); it stops when told to, when the agent stops taking its requests
// for a second, or after 30000 requests.
class CFlooder
{
public:
    CFlooder(uint16_t wPort, const ByteString &request)
    {
        m_peer.Setup(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int nWindow = 4096;
        setsockopt(m_peer.Socket(), SOL_SOCKET, SO_RCVBUF, &nWindow, sizeof nWindow);
        sockaddr_in agent{};
        agent.sin_family = AF_INET;
        agent.sin_port = htons(wPort);
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_peer.Socket(), reinterpret_cast<const sockaddr *>(&agent), sizeof agent) != 0)
            return;
        for (int i = 0; i < 30000; ++i)
            m_flood.insert(m_flood.end(), request.begin(), request.end());
        m_thread = std::thread([this] { Run(); });
    }
    ~CFlooder()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        m_peer.Disconnect();
    }
    CFlooder(const CFlooder &) = delete;
    CFlooder &operator=(const CFlooder &) = delete;

private:
    void Run()
    {
        for (size_t nSent = 0; nSent < m_flood.size() && !m_bStop;) {
            const int n =
                m_peer.Send(reinterpret_cast<const char *>(m_flood.data()) + nSent, unsigned(m_flood.size() - nSent),
                            WaitClock::now() + std::chrono::seconds(1));
            if (n <= 0)
                return;
            nSent += size_t(n);
        }
    }

    CUniConn m_peer;
    ByteString m_flood;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

void BM_RoundTripUnderFlood(benchmark::State &state)
{
    const auto consoles = LoggedInConsoles(1);
    if (consoles.empty()) {
        state.SkipWithError("the console could not log in");
        return;
    }
    CTestConsole &console = *consoles[0];
    std::vector<double> quiet;
    for (int i = 0; i < 1000; ++i)
        quiet.push_back(RoundTrip(console));
    const double dQuiet = Percentile(quiet, 50);

    CSvrTrans request;
    CConsoleLogin stranger("a key the agent does not hold");
    stranger.BuildChallenge(request);
    const ByteString challenge = ConsoleBytes(request);
    std::vector<double> attacked;
    for (auto _ : state) {
        std::vector<std::unique_ptr<CFlooder>> flooders;
        for (int i = 0; i < state.range(0); ++i)
            flooders.push_back(std::make_unique<CFlooder>(Agent().Port(), challenge));
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
            const double dSeconds = RoundTrip(console);
            if (dSeconds < 0) {
                state.SkipWithError("a reply did not come");
                return;
            }
            attacked.push_back(dSeconds);
        }
    }
    state.counters["quiet_us"] = dQuiet * 1e6;
    state.counters["p50"] = Percentile(attacked, 50) / dQuiet;
    state.counters["p90"] = Percentile(attacked, 90) / dQuiet;
    state.counters["p99"] = Percentile(attacked, 99) / dQuiet;
    state.counters["max"] = Percentile(attacked, 100) / dQuiet;
    state.SetLabel(std::to_string(attacked.size()) + " round trips");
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
BENCHMARK(BM_RoundTripUnderFlood)->ArgName("peers")->Arg(4)->Arg(32)->Iterations(1)->UseRealTime();
