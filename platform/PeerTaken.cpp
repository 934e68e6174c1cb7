#include "platform/PeerTaken.h"

#include <linux/tcp.h>
#include <netinet/in.h>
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
        nLength < offsetof(tcp_info, tcpi_busy_time) + sizeof info.tcpi_busy_time ||
        nLength < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) {
        errno = ENOPROTOOPT;
        return false;
    }
    // The time with bytes outstanding: sent and waiting for the peer, held back by its window, or
    // held back as this side's buffer is full.
    take.nBytes = info.tcpi_bytes_acked;
    take.nWaitingUs = info.tcpi_busy_time;
    // Sent once (retransmissions counted apart) and not acknowledged, and not sent yet.
    const uint64_t nSent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
    take.nUntaken = (nSent > info.tcpi_bytes_acked ? nSent - info.tcpi_bytes_acked : 0) + info.tcpi_notsent_bytes;
    return true;
}
