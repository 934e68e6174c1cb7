/*
 * ConnectWithin joins the two halves: it makes a close-on-exec socket, starts the connect with
 * StartConnect, waits for writability until the deadline, takes the outcome from ConnectResult,
 * then turns blocking back on. Error numbers travel as return values and are put into errno once,
 * at the end.
 */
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
    // SO_ERROR holds the finished connect's pending error, 0 once the connection stands; errno
    // counts only when getsockopt itself fails.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)
        return errno;
    return nError;
}

int ConnectWithin(const sockaddr_in &address, WaitClock::time_point deadline)
{
    // CDescriptor closes the socket on every failing return; Release hands it over only on
    // success.
    CDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid())
        return -1;
    int nError = StartConnect(socket.Get(), address);
    if (nError == EINPROGRESS) {
        switch (WaitForDescriptor(socket.Get(), WaitFor::WRITE, deadline)) {
        case WaitResult::TIMED_OUT: nError = ETIMEDOUT; break;
        case WaitResult::FAILED: nError = errno; break;
        case WaitResult::READY: nError = ConnectResult(socket.Get()); break;
        }
    }
    // The caller gets the socket in blocking mode.
    if (nError == 0) {
        const int nFlags = fcntl(socket.Get(), F_GETFL);
        if (nFlags < 0 || fcntl(socket.Get(), F_SETFL, nFlags & ~O_NONBLOCK) != 0)
            nError = errno;
    }
    if (nError != 0) {
        errno = nError;
        return -1;
    }
    return socket.Release();
}
