#include "platform/TcpConnect.h"

#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

int StartConnect(int socket, const sockaddr_in &address)
{
    const int nFlags = fcntl(socket, F_GETFL);
    if (nFlags < 0 || fcntl(socket, F_SETFL, nFlags | O_NONBLOCK) != 0)
        return errno;
    if (connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return 0;
    // An interrupted connect goes on in the background, as one in progress does.
    return errno == EINTR ? EINPROGRESS : errno;
}

int ConnectResult(int socket)
{
    int nError = 0;
    socklen_t nLength = sizeof nError;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)
        return errno;
    return nError;
}

int ConnectSocketWithin(int socket, const sockaddr_in &address, WaitClock::time_point deadline)
{
    const int nFlags = fcntl(socket, F_GETFL);
    if (nFlags < 0)
        return errno;
    int nError = StartConnect(socket, address);
    if (nError == EINPROGRESS) {
        switch (WaitForDescriptor(socket, WaitFor::WRITE, deadline)) {
        case WaitResult::TIMED_OUT: return ETIMEDOUT;
        case WaitResult::FAILED: return errno;
        case WaitResult::READY: nError = ConnectResult(socket); break;
        }
    }
    if (nError != 0)
        return nError;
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
