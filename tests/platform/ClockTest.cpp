// The clock setter: the stand-in tests use, and the real setter's refusals. No test moves the real
// clock: the only real call is made by a child that has given up every privilege first.
#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace {

int64_t g_nSet = -1;
int RecordingSetter(int64_t nSeconds)
{
    g_nSet = nSeconds;
    return 0;
}

TEST(Clock, AStandInReceivesEverySettingUntilItIsReplaced)
{
    const SystemClockSetter pfnReal = ReplaceSystemClockSetter(RecordingSetter);
    EXPECT_EQ(SetSystemClock(int64_t(1) << 33), 0);  // past 2106: no 32-bit wrap on the way
    EXPECT_EQ(g_nSet, int64_t(1) << 33);
    EXPECT_EQ(ReplaceSystemClockSetter(pfnReal), &RecordingSetter);

    // Back with the real setter, a time the system cannot hold is refused before any call.
    g_nSet = -1;
    EXPECT_EQ(SetSystemClock(-1), EINVAL);
    EXPECT_EQ(g_nSet, -1);
}

TEST(Clock, WithoutTheRightTheRealSetterReportsEPERM)
{
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // A root child becomes nobody, which drops every capability, before it may try.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        _exit(SetSystemClock(time(nullptr)) == EPERM ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    if (WEXITSTATUS(nStatus) == 2)
        GTEST_SKIP() << "could not drop root's privileges";
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

}  // namespace
