#include "platform/PeerTaken.h"

#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

bool PeerTaken(int socket, PeerTake &take)
{
    tcp_info info{};
    socklen_t nLength = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &nLength) != 0)
        return false;
    // A kernel whose TCP_INFO ends before the counts cannot tell.
    if (nLength < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
        nLength < offsetof(tcp_info, tcpi_busy_time) + sizeof info.tcpi_busy_time) {
        errno = ENOPROTOOPT;
        return false;
    }
    // The time with bytes outstanding: sent and waiting for the peer, held back by its window, or
    // held back as this side's buffer is full.
    take.nBytes = info.tcpi_bytes_acked;
    take.nWaitingUs = info.tcpi_busy_time;
    return true;
}

bool PeerUntaken(int socket, size_t &nBytes)
{
    // TCP's count is what was written and not yet acknowledged, sent or not.
    int nQueued = 0;
    if (ioctl(socket, SIOCOUTQ, &nQueued) != 0)
        return false;
    nBytes = nQueued > 0 ? size_t(nQueued) : 0;
    return true;
}
