// CTcpComms: the agent's TCP listener.
#pragma once

#include "transport/UniversalConnection.h"

#include <cstdint>

using PORT = uint16_t;         // a TCP port number
using TCPSessionHandle = int;  // a channel number: 0 the listener, 1 to 64 the consoles

// Sets one socket-level option with its traces: the current value, the new one, and the read-back or
// why it failed. SO_RCVTIMEO and SO_SNDTIMEO take nValue as whole seconds. A failure is only traced.
void SetSocketOption(int socket, int nOption, const char *szName, unsigned nValue);

// The options of a console's socket, accepted (bFeedback false) or the client feedback connection
// (bFeedback true, which also gets SO_REUSEADDR first). Consoles wait for each reply before the next
// request, so replies go out without Nagle's delay (TCP_NODELAY).
void ConfigureConsoleSocket(int socket, bool bFeedback);
