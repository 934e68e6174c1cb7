#include "platform/TcpConnect.h"

#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace
{
// The outcome of a connect that did not stand at once: 0 once it stands, else the error number.
int FinishConnect(int fd, WaitClock::time_point deadline)
{
    switch (WaitForDescriptor(fd, WaitFor::WRITE, deadline)) {
    case WaitResult::TIMED_OUT: return ETIMEDOUT;
    case WaitResult::FAILED: return errno;
    case WaitResult::READY: break;
    }
    int nError = 0;
    socklen_t nLength = sizeof nError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)
        return errno;
    return nError;
}
} // namespace

int ConnectSocketWithin(int socket, const sockaddr_in &address, WaitClock::time_point deadline)
{
    const int nFlags = fcntl(socket, F_GETFL);
    if (nFlags < 0 || fcntl(socket, F_SETFL, nFlags | O_NONBLOCK) != 0)
        return errno;
    if (connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // An interrupted connect goes on in the background, as one in progress does.
        if (errno != EINPROGRESS && errno != EINTR)
            return errno;
        if (const int nError = FinishConnect(socket, deadline))
            return nError;
    }
    if (fcntl(socket, F_SETFL, nFlags & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

int ConnectWithin(const sockaddr_in &address, WaitClock::time_point deadline)
{
    CDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid())
        return -1;
    if (const int nError = ConnectSocketWithin(socket.Get(), address, deadline)) {
        errno = nError;
        return -1;
    }
    return socket.Release();
}
