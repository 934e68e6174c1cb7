// Whether a file is bound onto another path anywhere on the host, asked both ways: through the
// kernel's lists of mount namespaces (where it has them) and through the processes under /proc.
// Each case runs in a child with a mount namespace of its own, so its mounts go with it.
#include "platform/MountedFiles.h"

#include "platform/Descriptor.h"
#include "tests/common/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace
{
void Make(const std::string &strPath)
{
    CDescriptor(open(strPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

bool Bind(const std::string &strFrom, const std::string &strOnto)
{
    return mount(strFrom.c_str(), strOnto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A process that binds strFrom onto strOnto in a mount namespace of its own and holds it there until
// it is killed; 0 when it could not.
pid_t BindElsewhere(const std::string &strFrom, const std::string &strOnto)
{
    int aReady[2];
    if (pipe2(aReady, O_CLOEXEC) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const bool bBound = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && Bind(strFrom, strOnto);
        if (write(aReady[1], bBound ? "y" : "n", 1) != 1 || !bBound)
            _exit(1);
        for (;;)
            pause();
    }
    close(aReady[1]);
    char c = 0;
    const bool bBound = pid > 0 && read(aReady[0], &c, 1) == 1 && c == 'y';
    close(aReady[0]);
    return bBound ? pid : 0;
}

struct MountCase {
    const char *szWhat;
    // Makes the case under strDir and names the file to ask about; false when it could not.
    bool (*pfnMake)(const std::string &strDir, std::string &strAsk, pid_t &helper);
    MountCheck eWanted;
};

const MountCase kCases[] = {
    {"a file bound nowhere",
     [](const std::string &strDir, std::string &strAsk, pid_t &) {
         strAsk = strDir + "/file";
         Make(strAsk);
         return true;
     },
     MOUNTS_NONE},
    {"a file bound onto another here",
     [](const std::string &strDir, std::string &strAsk, pid_t &) {
         strAsk = strDir + "/source";
         Make(strAsk);
         Make(strDir + "/view");
         return Bind(strAsk, strDir + "/view");
     },
     MOUNTS_FOUND},
    {"the view of a bound file",
     [](const std::string &strDir, std::string &strAsk, pid_t &) {
         Make(strDir + "/source");
         strAsk = strDir + "/view";
         Make(strAsk);
         return Bind(strDir + "/source", strAsk);
     },
     MOUNTS_FOUND},
    // The mount tables write a blank, a tab and a backslash as escapes.
    {"a bound file whose name has a blank, a tab and a backslash",
     [](const std::string &strDir, std::string &strAsk, pid_t &) {
         strAsk = strDir + "/so urce\t\\1";
         Make(strAsk);
         Make(strDir + "/view");
         return Bind(strAsk, strDir + "/view");
     },
     MOUNTS_FOUND},
    {"a file bound only in another process's namespace",
     [](const std::string &strDir, std::string &strAsk, pid_t &helper) {
         strAsk = strDir + "/source";
         Make(strAsk);
         Make(strDir + "/view");
         helper = BindElsewhere(strAsk, strDir + "/view");
         return helper != 0;
     },
     MOUNTS_FOUND},
    // A directory bound elsewhere: the file in it is no mount's root.
    {"a file in a bound directory",
     [](const std::string &strDir, std::string &strAsk, pid_t &) {
         mkdir((strDir + "/dir").c_str(), 0755);
         mkdir((strDir + "/other").c_str(), 0755);
         strAsk = strDir + "/dir/file";
         Make(strAsk);
         return Bind(strDir + "/dir", strDir + "/other");
     },
     MOUNTS_NONE},
};

// The case in a child with a mount namespace of its own: 0 when both ways give what it wants, 77
// when it cannot be made here, else 1 plus what each way gave (the second times 3) for the message.
int RunCase(const MountCase &c, const std::string &strDir)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    std::string strAsk;
    pid_t helper = 0;
    if (!c.pfnMake(strDir, strAsk, helper))
        return 77;
    const CDescriptor file(open(strAsk.c_str(), O_WRONLY | O_CLOEXEC));
    const MountCheck eListed = FileMounts(file.Get());
    const MountCheck eProcesses = FileMountsFromProcesses(file.Get());
    if (helper > 0) {
        kill(helper, SIGKILL);
        waitpid(helper, nullptr, 0);
    }
    if (eListed == c.eWanted && eProcesses == c.eWanted)
        return 0;
    return 1 + int(eListed) + 3 * int(eProcesses);
}
} // namespace

TEST(MountedFiles, BothWaysFindWhatIsBoundAnywhereAndNothingElse)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding files needs root";
    for (const MountCase &c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TempDir dir;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(RunCase(c, dir.Path().string()));
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(nStatus));
        const int nCode = WEXITSTATUS(nStatus);
        if (nCode == 77) {
            ADD_FAILURE() << "the case could not be made here";
            continue;
        }
        EXPECT_EQ(nCode, 0) << "wanted " << c.eWanted << "; the kernel's lists gave " << (nCode - 1) % 3
                            << ", the processes " << (nCode - 1) / 3 << " (0 none, 1 found, 2 unknown)";
    }
}
