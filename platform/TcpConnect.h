// Opening a TCP connection to an IPv4 address within a deadline.
//
// A plain connect() waits as long as the kernel keeps retrying (minutes for a host that drops the
// opening packet), which would hold the agent's only thread; this one gives up at the deadline.
//
// Rules callers rely on:
//  - ConnectWithin returns a connected socket that the caller owns and closes, or -1 with errno:
//    ETIMEDOUT when the connection did not stand by the deadline, otherwise the error of the
//    socket, the connect or the wait (ECONNREFUSED for a port nobody listens on).
//  - The socket is close-on-exec, so no child program inherits it, and in blocking mode.
//  - The wait is the transfers' own (DescriptorWait.h): on the monotonic clock, resumed after a
//    signal.
//  - A caller that waits on many sockets at once (the server loop) makes the two halves itself:
//    StartConnect puts the caller's socket into non-blocking mode and begins the connect, giving 0
//    when it already stands, EINPROGRESS while it goes on, else the error number; once the socket is
//    writable (or shows an error), ConnectResult gives 0 when the connection stands, else the error
//    number (ECONNREFUSED, ...). Neither ever waits; the socket stays the caller's.
#pragma once

#include "platform/DescriptorWait.h"

#include <netinet/in.h>

int ConnectWithin(const sockaddr_in &address, WaitClock::time_point deadline);
int StartConnect(int socket, const sockaddr_in &address);
int ConnectResult(int socket);
