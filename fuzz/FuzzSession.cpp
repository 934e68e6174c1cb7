// Hostile request sequences through a console session: each record of the input becomes one request
// that the session gathers and takes as the server loop does, then hands to ProcessMessage, before
// and after login. Every reply is read and thrown away.
//
// Input: records of one control byte, a 16-bit little-endian length and that many bytes of items.
// The control byte picks the op code (from kOps, low six bits), whether the session is logged in for
// this request (0x40) and whether it arrives at level 1 rather than in clear (0x80).
//
// The target must never change the machine it runs on, so requests that write, delete, rename,
// change owners or modes, run programs or set the clock are never sent: scripts (15, 16), the
// file-system browser (26, whose sub-operations include writes), setting the clock (28), and the
// file search (27, which walks the whole file system). Op 9 is sent only without a feedback port, so
// the session connects nowhere. Key files are read from a scratch directory of the target's own.
#include "tests/support/SessionHarness.h"

#include "agent/KeyStore.h"
#include "agent/ProgramDirectory.h"
#include "common/Config.h"
#include "transport/Buffer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
constexpr unsigned kOps[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 17,  18,         19,
                             20, 21, 22, 23, 24, 25, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 200, 0xFFFFFFFF};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];
constexpr uint8_t LOGGED_IN = 0x40;
constexpr uint8_t INVERTED = 0x80;

std::string g_dir;

void RemoveScratch()
{
    std::error_code error;
    std::filesystem::remove_all(g_dir, error);
}

// A session in use over a local socket pair: the far end only reads (and drops) the replies.
class CFuzzChannel
{
public:
    CFuzzChannel()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        m_console = fds[0];
        const int nBuffer = 1 << 20;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof nBuffer);
        m_session.Initialise("127.0.0.1", 1, 1, CUniConn(fds[1]));
    }
    ~CFuzzChannel()
    {
        m_session.Reset();
        if (m_console >= 0)
            close(m_console);
    }
    CFuzzChannel(const CFuzzChannel &) = delete;
    CFuzzChannel &operator=(const CFuzzChannel &) = delete;

    bool Ok() const { return m_console >= 0; }
    CSession &Session() { return m_session; }
    void DropReplies()
    {
        char buffer[65536];
        while (recv(m_console, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

private:
    CSession m_session;
    int m_console = -1;
};

// Whether the request may run here (see the header comment).
bool Harmless(const CSvrTrans &request)
{
    return request.OpCode() != MSG_HOST_INIT || request.UIntPort() == 0;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SetTransferTimeLimit(std::chrono::milliseconds(100));
    char szTemplate[] = "/tmp/jom-fuzz-session-XXXXXX";
    if (!mkdtemp(szTemplate))
        abort();
    g_dir = szTemplate;
    atexit(RemoveScratch);
    snprintf(m_szMACAddress, sizeof m_szMACAddress, "%s", "02:00:5e:10:20:30");
    SetProgramDirectory((g_dir + "/TalvikJOMAgent").c_str(), "/");
    SaveKey(0, 0, 0, "fuzz key zero");
    SaveKey(0, 0, 3, "fuzz key three");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    CFuzzChannel channel;
    if (!channel.Ok())
        return 0;
    CBufReader input(pData, nSize);
    uint8_t control = 0;
    uint8_t length[2] = {};
    while (input.GetBytes(&control, 1) && input.GetBytes(length, 2)) {
        const size_t nItems = std::min<size_t>(size_t(length[0]) | size_t(length[1]) << 8, input.Remaining());
        std::vector<unsigned char> message(CUniTrans::HEADER_SIZE + nItems);
        CBufWriter header(message.data(), message.size());
        header.PutU32(uint32_t(message.size()));
        header.PutU32(control & INVERTED ? TRANS_ENC_BASIC : TRANS_ENC_NONE);
        header.PutU32(0);
        header.PutU32(kOps[(control & 0x3F) % kOpCount]);
        input.GetBytes(message.data() + CUniTrans::HEADER_SIZE, nItems);
        if (control & INVERTED)
            for (size_t i = CUniTrans::HEADER_SIZE; i < message.size(); ++i)
                message[i] = static_cast<unsigned char>(~message[i]);

        CSession &session = channel.Session();
        CSessionTestPeer::SetAuthenticated(session, control & LOGGED_IN ? 3 : 0);
        CSvrTrans request;
        if (!request.TakeMessage(session.Connection(), message.data(), message.size(), session.MaxRequestSize()) ||
            !Harmless(request))
            continue;
        unsigned closeChannel = 0;
        session.ProcessMessage(request, closeChannel);
        m_nTraceLevel = 0;  // op 32 may have raised it
        channel.DropReplies();
        if (closeChannel || !session.InUse())
            break;
    }
    return 0;
}
