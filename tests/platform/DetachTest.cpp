#include "platform/Detach.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/common/TempDir.h"

namespace {

std::string Target(int fd)
{
    char szLink[64], szTarget[256];
    snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(szLink, szTarget, sizeof szTarget - 1);
    return n < 0 ? "closed" : std::string(szTarget, static_cast<size_t>(n));
}

}  // namespace

TEST(Detach, DaemonHasItsOwnSessionAndNullStreams)
{
    TempDir dir;
    const std::string strReport = dir / "report";
    const pid_t pidTest = getpid();

    // The test process must go on: a child of it plays the program that detaches.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Buffered but unwritten output must not be written again by the daemon.
        FILE *fp = fopen((dir / "buffered").c_str(), "w");
        fputs("once\n", fp);
        close(STDIN_FILENO);  // a closed standard descriptor must not stay closed
        const DetachRole role = DetachFromTerminal();
        if (role == DETACH_PARENT)
            _exit(0);
        if (role == DETACH_FAILED)
            _exit(1);
        const bool bNull = NullStandardStreams() == 1;
        std::ofstream out(strReport + ".tmp");
        out << (getpid() != getsid(0)) << ' ' << (getsid(0) != getsid(pidTest)) << ' ' << bNull
            << ' ' << Target(0) << ' ' << Target(1) << ' ' << Target(2) << ' '
            << (fcntl(0, F_GETFD) & FD_CLOEXEC) << '\n';
        out.close();
        rename((strReport + ".tmp").c_str(), strReport.c_str());
        _exit(0);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);

    std::string strLine;
    for (int i = 0; i < 500 && strLine.empty(); i++) {
        std::ifstream in(strReport);
        std::getline(in, strLine);
        if (strLine.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not the session leader, not in the test's session, and 0-2 on /dev/null (inheritable).
    EXPECT_EQ(strLine, "1 1 1 /dev/null /dev/null /dev/null 0");
    EXPECT_EQ(ReadWholeFile(dir / "buffered"), "once\n");
}
