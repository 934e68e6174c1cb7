#include "ShapedLoopback.h"

#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
constexpr const char *kIp = "/usr/sbin/ip";
constexpr const char *kTc = "/usr/sbin/tc";
} // namespace

CShapedLoopback::CShapedLoopback(unsigned nBytesPerSecond, unsigned nMtu)
{
    if (geteuid() != 0) {
        m_strWhy = "needs root for a network namespace of its own";
        return;
    }
    if (access(kIp, X_OK) != 0 || access(kTc, X_OK) != 0) {
        m_strWhy = "needs the iproute2 programs (ip, tc)";
        return;
    }
    m_fdHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_fdHome < 0 || unshare(CLONE_NEWNET) != 0) {
        m_strWhy = std::string("no network namespace of its own: ") + strerror(errno);
        return;
    }
    m_bEntered = true;
    if (!Run({kIp, "link", "set", "lo", "up", "mtu", std::to_string(nMtu)})) {
        m_bEntered = false;
        return;
    }
    if (nBytesPerSecond == 0)
        return;
    // The bucket holds two packets, and the queue before it two more: the rate holds over any
    // stretch longer than a few packets.
    const std::string strPackets = std::to_string(2 * (nMtu + 14)) + "b";
    if (!Run({kTc, "qdisc", "add", "dev", "lo", "root", "tbf", "rate", std::to_string(8ull * nBytesPerSecond) + "bit",
              "burst", strPackets, "limit", strPackets}))
        m_bEntered = false;
}

CShapedLoopback::~CShapedLoopback()
{
    if (m_fdHome >= 0) {
        // Back to where the thread came from; nothing else would undo the unshare for this thread.
        if (setns(m_fdHome, CLONE_NEWNET) != 0)
            abort();
        close(m_fdHome);
    }
}

bool CShapedLoopback::Run(const std::vector<std::string> &argv)
{
    ChildProgram program;
    program.argv = argv;
    program.bCaptureOutput = true;
    ChildResult result;
    if (RunChild(program, result))
        return true;
    m_strWhy = argv[0] + " " + argv[1] + " failed: " + result.strOutput;
    return false;
}
