#include "platform/PeerTaken.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

bool PeerTaken(int socket, uint64_t &nBytes)
{
    tcp_info info{};
    socklen_t nLength = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &nLength) != 0)
        return false;
    // A kernel whose TCP_INFO ends before the count cannot tell.
    if (nLength < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        errno = ENOPROTOOPT;
        return false;
    }
    nBytes = info.tcpi_bytes_acked;
    return true;
}
