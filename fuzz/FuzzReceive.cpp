// Arbitrary bytes from a peer, through everything a message meets before authentication: the header
// peek and checks, the drain of a bad message, deciphering at every level, inflation of a '*Zip'
// block, the two-pass analysis and the field dump of a console request, with the console message
// class's own limits, titles and failure report. The bytes arrive over a local socket pair whose far
// end is closed after them, as from a peer that sends and hangs up; then the same bytes go the way
// of a server loop that gathers them itself, message after message, under the bound it applies
// before a console has logged in.
#include "common/Config.h"
#include "transport/ServerTransport.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
class CSocketPair
{
public:
    CSocketPair() { m_bOk = socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd) == 0; }
    ~CSocketPair()
    {
        if (m_bOk) {
            close(m_fd[0]);
            close(m_fd[1]);
        }
    }
    CSocketPair(const CSocketPair &) = delete;
    CSocketPair &operator=(const CSocketPair &) = delete;
    bool Ok() const { return m_bOk; }
    int Peer() const { return m_fd[0]; }
    int Agent() const { return m_fd[1]; }

private:
    int m_fd[2] = {-1, -1};
    bool m_bOk = false;
};

// Inputs this long still fit the socket pair's buffer in one write.
constexpr size_t MAX_INPUT = 65536;
// The bound a server loop applies to a console that has not logged in.
constexpr size_t BEFORE_LOGIN = 65536;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    m_nTraceLevel = 9;  // every trace line is formatted as well
    SetTransferTimeLimit(std::chrono::milliseconds(100));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    // A header that has not fully arrived is waited for for two seconds by design; nothing else
    // happens on that path.
    if (nSize < CUniTrans::HEADER_SIZE || nSize > MAX_INPUT)
        return 0;
    CSocketPair pair;
    if (!pair.Ok())
        return 0;
    int nBuffer = int(2 * MAX_INPUT);
    setsockopt(pair.Peer(), SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
    if (send(pair.Peer(), pData, nSize, MSG_NOSIGNAL) != ssize_t(nSize))
        return 0;
    shutdown(pair.Peer(), SHUT_WR);

    CUniConn conn(pair.Agent());
    // The level-3 seeds were sent with "fuzz console key" as the sender's local key.
    conn.StoreExtraKeys("fuzz agent key", "fuzz console key");
    CSvrTrans message;
    if (message.Receive(conn)) {
        CTransStringArray lines;
        message.AnalyseFields(lines);
    }

    const uint8_t *pNext = pData;
    size_t nLeft = nSize;
    for (;;) {
        const MessageExtent extent = CUniTrans::CheckExtent(pNext, nLeft, BEFORE_LOGIN);
        if (extent.eState == MessageExtent::NEED_MORE)
            break;
        CSvrTrans gathered;
        if (!gathered.TakeMessage(conn, pNext, nLeft, BEFORE_LOGIN) && extent.eState == MessageExtent::REFUSED)
            break;
        pNext += extent.nLength;
        nLeft -= extent.nLength;
    }
    return 0;
}
