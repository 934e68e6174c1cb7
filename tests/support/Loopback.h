// A TCP listener on 127.0.0.1 at a free port, for tests that need a peer or a port nobody uses.
#pragma once

#include "platform/Descriptor.h"
#include "platform/TcpConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <vector>

// Listens with the given queue length; an invalid holder when that fails. The address, port
// included, goes into address.
inline CDescriptor ListenOnLoopback(sockaddr_in &address, int nBacklog = 4)
{
    CDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    if (!listener.Valid() || bind(listener.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener.Get(), nBacklog) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr *>(&address), &nLength) != 0)
        listener.Reset();
    return listener;
}

// A loopback port that nothing listens on (it was free a moment ago).
inline uint16_t ClosedLoopbackPort()
{
    sockaddr_in address;
    ListenOnLoopback(address);
    return ntohs(address.sin_port);
}

// A loopback listener that never answers a connect: its accept queue is full, so the kernel drops
// further opening packets and a connect to it ends only at its own deadline. It holds the few
// connections that filled the queue; Ready() is false when the queue never filled.
class CBlackHole
{
public:
    CBlackHole() : m_listener(ListenOnLoopback(m_address, 0))
    {
        for (int i = 0; m_listener.Valid() && i < 8; ++i) {
            CDescriptor conn(ConnectWithin(m_address, WaitClock::now() + std::chrono::milliseconds(300)));
            if (!conn.Valid()) {
                m_bReady = errno == ETIMEDOUT;
                return;
            }
            m_held.push_back(std::move(conn));
        }
    }

    bool Ready() const { return m_bReady; }
    const sockaddr_in &Address() const { return m_address; }
    uint16_t Port() const { return ntohs(m_address.sin_port); }

private:
    sockaddr_in m_address{};
    CDescriptor m_listener;
    std::vector<CDescriptor> m_held;
    bool m_bReady = false;
};
