// Lifting the open-descriptor limit, in a child so the test program keeps its own limits.
#include "platform/OpenFileLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs fn in a child and returns its exit status (fn's result), or -1.
template <typename F> int InChild(F fn)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int nStatus = 0;
    return pid > 0 && waitpid(pid, &nStatus, 0) == pid && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

TEST(OpenFileLimit, ALowSoftLimitIsLiftedAndAHighOneKept)
{
    EXPECT_EQ(InChild([] {
                  rlimit limit{};
                  getrlimit(RLIMIT_NOFILE, &limit);
                  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096)
                      return 2;  // this machine's hard limit is below what the test asks for
                  limit.rlim_cur = 256;
                  setrlimit(RLIMIT_NOFILE, &limit);
                  if (RaiseOpenFileLimit(4096) != 4096)
                      return 1;
                  // Asking for less changes nothing.
                  return RaiseOpenFileLimit(1024) == 4096 ? 0 : 1;
              }),
              0);
}

TEST(OpenFileLimit, WithoutTheRightTheHardLimitIsTheMost)
{
    const int nResult = InChild([] {
        if (geteuid() == 0 && setuid(65534) != 0)
            return 3;
        const rlimit limit{64, 128};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 3;
        return RaiseOpenFileLimit(4096) == 128 ? 0 : 1;
    });
    if (nResult == 3)
        GTEST_SKIP() << "could not give up the right to lift the hard limit";
    EXPECT_EQ(nResult, 0);
}

}  // namespace
