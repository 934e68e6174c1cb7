#include "agent/TcpComms.h"

#include "common/Log.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace
{
bool IsTimeOption(int nOption)
{
    return nOption == SO_RCVTIMEO || nOption == SO_SNDTIMEO;
}

void TraceOptionValue(int socket, int nOption, const char *szName)
{
    unsigned nValue = 0;
    int nStatus;
    if (IsTimeOption(nOption)) {
        timeval tv{};
        socklen_t nLength = sizeof tv;
        nStatus = getsockopt(socket, SOL_SOCKET, nOption, &tv, &nLength);
        nValue = static_cast<unsigned>(tv.tv_sec);
    } else {
        int nInt = 0;
        socklen_t nLength = sizeof nInt;
        nStatus = getsockopt(socket, SOL_SOCKET, nOption, &nInt, &nLength);
        nValue = static_cast<unsigned>(nInt);
    }
    Trace(4, "%s: status = %u, value = %u", szName, static_cast<unsigned>(nStatus), nValue);
}
} // namespace

void SetSocketOption(int socket, int nOption, const char *szName, unsigned nValue)
{
    Trace(4, "Getting socket option %s...", szName);
    TraceOptionValue(socket, nOption, szName);

    Trace(4, "Setting socket option %s to %u ...", szName, nValue);
    int nStatus;
    if (IsTimeOption(nOption)) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(nValue);
        nStatus = setsockopt(socket, SOL_SOCKET, nOption, &tv, sizeof tv);
    } else {
        const int nInt = static_cast<int>(nValue);
        nStatus = setsockopt(socket, SOL_SOCKET, nOption, &nInt, sizeof nInt);
    }
    const int nError = errno;
    Trace(4, "%s: status = %u", szName, static_cast<unsigned>(nStatus));
    if (nStatus != 0) {
        Trace(4, "Error \"%s\" setting socket option %s", nError ? strerror(nError) : "<unknown>", szName);
        return;
    }
    Trace(4, "Getting socket option %s...", szName);
    TraceOptionValue(socket, nOption, szName);
}

void ConfigureConsoleSocket(int socket, bool bFeedback)
{
    if (bFeedback)
        SetSocketOption(socket, SO_REUSEADDR, "SO_REUSEADDR", 1);
    SetSocketOption(socket, SO_RCVTIMEO, "SO_RCVTIMEO", 1000);
    SetSocketOption(socket, SO_SNDTIMEO, "SO_SNDTIMEO", 500);
    SetSocketOption(socket, SO_RCVLOWAT, "SO_RCVLOWAT", 16);
    SetSocketOption(socket, SO_SNDLOWAT, "SO_SNDLOWAT", 16);
    const int nOn = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn) != 0)
        Trace(4, "Error \"%s\" setting socket option TCP_NODELAY", strerror(errno));
}
