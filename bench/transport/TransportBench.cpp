// Round trips of a typical 1 KiB console request over loopback TCP: built, sent at level 3 (the
// connection's extra keys mixed into every per-message key), received, deciphered and analysed on
// the far side, answered with a message of the same size, and that received and analysed in turn.
// Beside it the same number of bytes through a bare TCP echo, the floor any transport stands on.
// Each benchmark counts round trips (one request and one answer) per second.
//
// Reading the numbers: every message at level 2 or 3 has a key of its own, so each round trip pays
// for four Blowfish key schedules (sender and receiver, both ways) of 521 block encryptions each.
// The level 4 runs (sent in clear) show the transport's own cost apart from that, and with
// compression what the '*Zip' block costs on its own: each side compresses its message and inflates
// the other's, with zlib streams kept from one message to the next.
#include "transport/ServerTransport.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
const char kConsoleKey[] = "1A2B-3C4D-5E6F-7A8B-9C0D-1E2F-3A4B-5C6D";
const char kAgentKey[] = "9999-8888-7777-6666-5555-4444-3333-2222";

// A script request as a console sends it: routing numbers, names, and lines of script input,
// about 1 KiB in all.
void BuildRequest(CSvrTrans &m, unsigned bCompress, unsigned nLevel = TRANS_ENC_SECURER)
{
    m.Initialise(MSG_RUN_SCRIPT);
    m.Encrypt(nLevel);
    m.CmpUse(bCompress);
    m.AddWindow(0x00010203);
    m.AddMessage(42);
    m.AddConnection(7);
    m.AddInstance(1);
    m.AddComputer("CONSOLE-HOST");
    m.AddUsername("operator");
    m.AddTitle("JOM Console - script editor");
    CTransStringArray lines;
    for (int i = 0; i < 20; ++i)
        lines.SetAt(i, ("echo \"step " + std::to_string(i) + " of the nightly check\"").c_str());
    m.AddScriptInput(lines);
}

struct Loopback {
    int client = -1;
    int server = -1;
    Loopback()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof addr;
        bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &n);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        server = accept(listener, nullptr, nullptr);
        close(listener);
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Loopback()
    {
        close(client);
        close(server);
    }
};

bool ReadExactly(int fd, char *p, size_t n)
{
    while (n) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool WriteExactly(int fd, const char *p, size_t n)
{
    while (n) {
        const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

// The size of the request as it travels, so that the echo moves the same bytes.
size_t WireSize()
{
    Loopback link;
    CUniConn conn(link.client);
    conn.StoreExtraKeys(kConsoleKey, kAgentKey);
    CSvrTrans m;
    BuildRequest(m, 0);
    m.Send(conn);
    return m.Used();
}

void BM_BareTcpEcho(benchmark::State &state)
{
    const size_t nBytes = WireSize();
    Loopback link;
    std::thread echo([fd = link.server, nBytes] {
        std::vector<char> buffer(nBytes);
        while (ReadExactly(fd, buffer.data(), nBytes) && WriteExactly(fd, buffer.data(), nBytes)) {
        }
    });
    std::vector<char> out(nBytes, 'x'), in(nBytes);
    for (auto _ : state) {
        WriteExactly(link.client, out.data(), nBytes);
        ReadExactly(link.client, in.data(), nBytes);
    }
    shutdown(link.client, SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(nBytes) + " bytes each way");
}

void BM_MessageRoundTrip(benchmark::State &state)
{
    const unsigned bCompress = unsigned(state.range(0));
    const unsigned nLevel = unsigned(state.range(1));
    Loopback link;
    std::thread agent([fd = link.server, bCompress, nLevel] {
        CUniConn conn(fd);
        conn.StoreExtraKeys(kAgentKey, kConsoleKey);
        CSvrTrans m;
        while (m.Receive(conn)) {
            BuildRequest(m, bCompress, nLevel);
            if (!m.Send(conn))
                break;
        }
    });
    CUniConn conn(link.client);
    conn.StoreExtraKeys(kConsoleKey, kAgentKey);
    CSvrTrans m;
    size_t nWire = 0;
    for (auto _ : state) {
        BuildRequest(m, bCompress, nLevel);
        if (!m.Send(conn)) {
            state.SkipWithError("send failed");
            break;
        }
        nWire = m.Used();
        if (!m.Receive(conn) || m.StringArrayScriptInput().GetSize() != 20) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    shutdown(link.client, SHUT_RDWR);
    agent.join();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(nWire) + " bytes each way");
}
// One message per iteration, on the bare echo's own footing: the console builds and sends the
// request, the agent receives, deciphers and analyses it and answers with the same number of bare
// bytes. The difference from BM_BareTcpEcho is what one message costs end to end (two key
// schedules: the sender's and the receiver's).
void BM_MessageThenBareEcho(benchmark::State &state)
{
    const size_t nBytes = WireSize();
    Loopback link;
    std::thread agent([fd = link.server, nBytes] {
        CUniConn conn(fd);
        conn.StoreExtraKeys(kAgentKey, kConsoleKey);
        CSvrTrans m;
        const std::vector<char> answer(nBytes, 'x');
        while (m.Receive(conn) && m.StringArrayScriptInput().GetSize() == 20 &&
               WriteExactly(fd, answer.data(), nBytes)) {
        }
    });
    CUniConn conn(link.client);
    conn.StoreExtraKeys(kConsoleKey, kAgentKey);
    CSvrTrans m;
    std::vector<char> in(nBytes);
    for (auto _ : state) {
        BuildRequest(m, 0);
        if (!m.Send(conn) || !ReadExactly(link.client, in.data(), nBytes)) {
            state.SkipWithError("the agent did not take the message");
            break;
        }
    }
    shutdown(link.client, SHUT_RDWR);
    agent.join();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(nBytes) + " bytes each way, level 3");
}
} // namespace

BENCHMARK(BM_BareTcpEcho)->UseRealTime();
BENCHMARK(BM_MessageThenBareEcho)->UseRealTime();
BENCHMARK(BM_MessageRoundTrip)->Args({0, 3})->ArgNames({"compressed", "level"})->UseRealTime();
BENCHMARK(BM_MessageRoundTrip)->Args({1, 3})->ArgNames({"compressed", "level"})->UseRealTime();
BENCHMARK(BM_MessageRoundTrip)->Args({0, 4})->ArgNames({"compressed", "level"})->UseRealTime();
BENCHMARK(BM_MessageRoundTrip)->Args({1, 4})->ArgNames({"compressed", "level"})->UseRealTime();
