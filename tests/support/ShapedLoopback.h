// A network namespace of the calling thread's own, its loopback up and, when asked, shaped to a slow
// link (tbf, a token bucket on the loopback, so each way is limited to the rate): the sockets this
// thread makes while it lives, and the programs it starts, are in that namespace and reach only each
// other. At the end the thread goes back to the namespace it came from; the namespace goes with the
// last socket in it. It has no name, so tests running side by side never meet.
//
//   CShapedLoopback link(16 * 1024);   // 16 KiB/s
//   if (!link.Entered())
//       GTEST_SKIP() << link.Why();
//   ... listen and connect on 127.0.0.1 as usual ...
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and the iproute2 programs.
#pragma once

#include <string>
#include <vector>

class CShapedLoopback
{
public:
    // nBytesPerSecond 0: not shaped. The loopback's packets are at most nMtu bytes: with its own
    // 64 KiB, one packet alone would take seconds on a slow link.
    explicit CShapedLoopback(unsigned nBytesPerSecond = 0, unsigned nMtu = 1500);
    ~CShapedLoopback();
    CShapedLoopback(const CShapedLoopback &) = delete;
    CShapedLoopback &operator=(const CShapedLoopback &) = delete;

    bool Entered() const { return m_bEntered; }
    // Why the namespace could not be made or set up here.
    const std::string &Why() const { return m_strWhy; }

private:
    bool Run(const std::vector<std::string> &argv);

    int m_fdHome = -1;  // the namespace the thread came from
    bool m_bEntered = false;
    std::string m_strWhy;
};
