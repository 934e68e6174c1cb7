/*
 * Builds a connected loopback socket pair and drives one CSession with it, one request at a time.
 * The constructor gives the agent's end to the session and the console's end to m_console.
 * Exchange sends from the console's end, runs the session's receive and handler on a worker
 * thread, and drains replies on the calling thread until the worker is done. Collect gathers
 * replies from any other connection.
 */
#include "SessionHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace
{
// A connected loopback pair: {console's end, agent's end}.
std::pair<int, int> LoopbackPair()
{
    // The listener is needed only for the single accept and is closed on every path. Any failure
    // throws rather than returning half a pair.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof addr;
    // Port 0 lets the system choose the port, and getsockname writes the chosen one back into addr
    // for connect. A backlog of 1 is enough for the one connect.
    const bool bListening = listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                            listen(listener, 1) == 0 &&
                            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &nLength) == 0;
    const int console = bListening ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    // A blocking connect to a listening loopback socket completes from the listen queue, so the
    // same thread can connect first and accept afterwards.
    const bool bConnected =
        console >= 0 && connect(console, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    const int agent = bConnected ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (listener >= 0)
        close(listener);
    if (agent < 0) {
        if (console >= 0)
            close(console);
        throw std::runtime_error("loopback pair failed");
    }
    return {console, agent};
}

// Also true on hang-up or error events; the following Receive then fails and ends the caller's
// loop.
bool Readable(int fd, int nWaitMs)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, nWaitMs) > 0;
}
} // namespace

CSessionHarness::CSessionHarness(int nChannel)
{
    const auto [console, agent] = LoopbackPair();
    m_console.Setup(console);
    m_session.Initialise("127.0.0.1", 1, nChannel, CUniConn(agent));
}

CSessionHarness::~CSessionHarness()
{
    m_session.Reset();
    m_console.Disconnect();
}

Replies CSessionHarness::Collect(CUniConn &conn, int nWaitMs)
{
    Replies replies;
    while (conn.Connected() && Readable(conn.Socket(), nWaitMs)) {
        auto reply = std::make_unique<CSvrTrans>();
        if (!reply->Receive(conn))
            break;
        replies.push_back(std::move(reply));
        // After the first reply the wait drops to 200 ms. Collect(conn, 5000) with two replies
        // waits up to 5 s for the first, then at most 200 ms for the second and for the end.
        nWaitMs = 200;
    }
    return replies;
}

Replies CSessionHarness::Exchange(CSvrTrans &request, unsigned *pCloseChannel)
{
    // Cleared on every call, so ReceiveFailed speaks only of this request.
    m_bReceiveFailed = false;
    Replies replies;
    if (!SendAsConsole(request, m_console))
        return replies;

    // Atomic because the worker writes it while this thread polls. closeChannel is plain and is
    // read only after join.
    std::atomic<bool> bDone{false};
    unsigned closeChannel = 0;
    std::thread agent([&] {
        CSvrTrans received;
        if (received.Receive(m_session.Connection())) {
            m_session.ProcessMessage(received, closeChannel);
            // Op 9 makes its feedback connection as the loop would drive it.
            while (m_session.FeedbackWaiting() && !closeChannel) {
                // -1 means there is no descriptor to watch yet, so it sleeps until the due time
                // instead. A nonzero closeChannel ends the loop.
                const SOCKET feedback = m_session.FeedbackWatch();
                if (feedback != -1)
                    WaitForDescriptor(feedback, WaitFor::WRITE, m_session.FeedbackDue());
                else
                    std::this_thread::sleep_until(m_session.FeedbackDue());
                m_session.ContinueHostInit(closeChannel);
            }
        } else {
            m_bReceiveFailed = true;
        }
        bDone = true;
    });
    // Replies are read while the handler runs; once it has returned, whatever it sent is already
    // waiting, so a last look without waiting finds it.
    for (;;) {
        const bool bFinished = bDone;
        // While the handler runs, the poll waits only 5 ms, so its end is noticed within about 5
        // ms.
        if (!Readable(m_console.Socket(), bFinished ? 0 : 5)) {
            if (bFinished)
                break;
            continue;
        }
        auto reply = std::make_unique<CSvrTrans>();
        // A failed receive ends collection even while the handler still runs; join then waits for
        // it.
        if (!reply->Receive(m_console))
            break;
        replies.push_back(std::move(reply));
    }
    agent.join();
    if (pCloseChannel)
        *pCloseChannel = closeChannel;
    return replies;
}

