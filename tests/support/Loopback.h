// A TCP listener on 127.0.0.1 at a free port, for tests that need a peer or a port nobody uses.
#pragma once

#include "platform/Descriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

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
