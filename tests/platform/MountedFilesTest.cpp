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
#include <cstdio>
#include <memory>
#include <sys/syscall.h>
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
    const MountCheck eProcesses = FileMountsBy(file.Get(), MOUNTS_PROCESSES);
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

namespace
{
// A process in a mount namespace of its own that makes the mounts it is told to: one command a
// line ("bind FROM ONTO", "umount PATH", "shared PATH", "slave PATH", "private PATH"), answered "y"
// when done.
class CNamespaceHolder
{
public:
    CNamespaceHolder()
    {
        int aTo[2], aFrom[2];
        if (pipe2(aTo, O_CLOEXEC) != 0 || pipe2(aFrom, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const bool bOwn =
                unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
            Serve(bOwn, aTo[0], aFrom[1]);
        }
        close(aTo[0]);
        close(aFrom[1]);
        m_to = aTo[1];
        m_from = aFrom[0];
    }
    ~CNamespaceHolder() { End(); }
    CNamespaceHolder(const CNamespaceHolder &) = delete;
    CNamespaceHolder &operator=(const CNamespaceHolder &) = delete;

    bool Do(const std::string &strCommand)
    {
        const std::string strLine = strCommand + "\n";
        char c = 0;
        return m_pid > 0 && write(m_to, strLine.data(), strLine.size()) == ssize_t(strLine.size()) &&
               read(m_from, &c, 1) == 1 && c == 'y';
    }
    void End()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            close(m_to);
            close(m_from);
        }
        m_pid = 0;
    }

private:
    [[noreturn]] static void Serve(bool bOwn, int in, int out)
    {
        std::string strLine;
        for (char c; read(in, &c, 1) == 1;) {
            if (c != '\n') {
                strLine += c;
                continue;
            }
            const size_t nBlank = strLine.find(' ');
            const std::string strVerb = strLine.substr(0, nBlank);
            const std::string strArgs = nBlank == std::string::npos ? "" : strLine.substr(nBlank + 1);
            const size_t nSecond = strArgs.find(' ');
            bool bDone = bOwn;
            if (strVerb == "bind")
                bDone = bDone && Bind(strArgs.substr(0, nSecond), strArgs.substr(nSecond + 1));
            else if (strVerb == "umount")
                bDone = bDone && umount2(strArgs.c_str(), MNT_DETACH) == 0;
            else
                bDone = bDone && mount(nullptr, strArgs.c_str(), nullptr,
                                       strVerb == "shared" ? MS_SHARED : strVerb == "slave" ? MS_SLAVE : MS_PRIVATE,
                                       nullptr) == 0;
            if (write(out, bDone ? "y" : "n", 1) != 1)
                break;
            strLine.clear();
        }
        _exit(0);
    }

    pid_t m_pid = 0;
    int m_to = -1;
    int m_from = -1;
};

// The kept knowledge of one process, asked again after each change: every way gives what is wanted.
struct Sequence {
    std::string strDir;
    std::string strAsk;  // the file asked about
    std::unique_ptr<CNamespaceHolder> pHolder;
    bool abWay[3] = {true, true, true};  // the ways this kernel has

    std::string Path(const char *szName) const { return strDir + "/" + szName; }
    // 0 when every way gives eWanted, else 1 plus what the ways gave (watched, listed, processes
    // in base 3).
    int Ask(MountCheck eWanted) const
    {
        const CDescriptor file(open(strAsk.c_str(), O_WRONLY | O_CLOEXEC));
        const MountCheck aGot[] = {FileMountsBy(file.Get(), MOUNTS_WATCHED), FileMountsBy(file.Get(), MOUNTS_LISTED),
                                   FileMountsBy(file.Get(), MOUNTS_PROCESSES)};
        if ((!abWay[0] || aGot[0] == eWanted) && (!abWay[1] || aGot[1] == eWanted) && aGot[2] == eWanted)
            return 0;
        return 1 + int(aGot[0]) + 3 * int(aGot[1]) + 9 * int(aGot[2]);
    }
};

struct Step {
    const char *szWhat;
    bool (*pfnDo)(Sequence &);
    MountCheck eWanted;
};

// A clone of the file made while the looks knew nothing of it, attached only later.
int g_clone = -1;

bool Unbind(const std::string &strPath)
{
    return umount2(strPath.c_str(), MNT_DETACH) == 0;
}

// Steps that make no mount, made apart from any that does: the looks take the mount ids given out
// as a sign that namespaces may be new, and then go over them all for some seconds; after that,
// only the kernel's reports of the namespaces known tell what changed.
const Step kSteps[] = {
    {"nothing bound", [](Sequence &) { return true; }, MOUNTS_NONE},
    {"bound here", [](Sequence &s) { return Bind(s.strAsk, s.Path("view")); }, MOUNTS_FOUND},
    {"unbound here", [](Sequence &s) { return Unbind(s.Path("view")); }, MOUNTS_NONE},
    {"bound in a namespace made since",
     [](Sequence &s) {
         s.pHolder = std::make_unique<CNamespaceHolder>();
         return s.pHolder->Do("bind " + s.strAsk + " " + s.Path("view"));
     },
     MOUNTS_FOUND},
    {"unbound there", [](Sequence &s) { return s.pHolder->Do("umount " + s.Path("view")); }, MOUNTS_NONE},
    {"bound again in that namespace, known by now",
     [](Sequence &s) { return s.pHolder->Do("bind " + s.strAsk + " " + s.Path("view")); }, MOUNTS_FOUND},
    {"that namespace gone",
     [](Sequence &s) {
         s.pHolder.reset();
         return true;
     },
     MOUNTS_NONE},
    {"bound here, the file renamed after the look found it",
     [](Sequence &s) {
         if (!Bind(s.strAsk, s.Path("view")) || s.Ask(MOUNTS_FOUND) != 0)
             return false;
         const std::string strRenamed = s.Path("renamed");
         if (rename(s.strAsk.c_str(), strRenamed.c_str()) != 0)
             return false;
         s.strAsk = strRenamed;
         return true;
     },
     MOUNTS_FOUND},
    {"unbound", [](Sequence &s) { return Unbind(s.Path("view")); }, MOUNTS_NONE},
    {"a clone of the file made and not attached, another namespace made, another file bound here",
     [](Sequence &s) {
         g_clone = int(syscall(SYS_open_tree, AT_FDCWD, s.strAsk.c_str(), 1 /* clone */ | O_CLOEXEC));
         s.pHolder = std::make_unique<CNamespaceHolder>();
         return g_clone >= 0 && s.pHolder->Do("slave " + s.Path("shared")) && Bind(s.Path("other"), s.Path("view2"));
     },
     MOUNTS_NONE},
    {"nothing changed for a second",
     [](Sequence &) {
         sleep(1);
         return true;
     },
     MOUNTS_NONE},
    // No new mount id, and as many mounts here as before.
    {"the clone attached here while the other file's mount went",
     [](Sequence &s) {
         const bool bMoved =
             syscall(SYS_move_mount, g_clone, "", AT_FDCWD, s.Path("view").c_str(), 4 /* from its descriptor */) == 0;
         close(g_clone);
         return bMoved && Unbind(s.Path("view2"));
     },
     MOUNTS_FOUND},
    {"unbound", [](Sequence &s) { return Unbind(s.Path("view")); }, MOUNTS_NONE},
    // Bound here under a shared mount, the bind reaches the slave copy in the other namespace,
    // reported there with this process as its maker; the shared mount is then made private here, so
    // that copy stays when this one goes.
    {"bound only in another namespace, by propagation",
     [](Sequence &s) {
         const std::string strShared = s.Path("shared");
         return Bind(s.strAsk, strShared + "/view") &&
                mount(nullptr, strShared.c_str(), nullptr, MS_PRIVATE, nullptr) == 0 && Unbind(strShared + "/view");
     },
     MOUNTS_FOUND},
    {"that namespace gone",
     [](Sequence &s) {
         s.pHolder.reset();
         return true;
     },
     MOUNTS_NONE},
    // More than the kernel keeps reports of (16,384 by default): they are lost, and everything is
    // read anew.
    {"16,400 other files bound in a known namespace between two looks, and the file",
     [](Sequence &s) {
         const std::string strMany = s.Path("shared/many");
         if (mkdir(strMany.c_str(), 0755) != 0)
             return false;
         for (int n = 0; n < 16400; ++n) {
             const std::string strOnto = strMany + "/" + std::to_string(n);
             Make(strOnto);
             if (!Bind(s.Path("other"), strOnto))
                 return false;
         }
         return Bind(s.strAsk, s.Path("view"));
     },
     MOUNTS_FOUND},
};

int RunSequence(const std::string &strDir)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    Sequence s;
    s.strDir = strDir;
    s.strAsk = s.Path("source");
    for (const char *szName : {"source", "view", "view2", "other"})
        Make(s.Path(szName));
    mkdir(s.Path("shared").c_str(), 0755);
    if (mount("tmpfs", s.Path("shared").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        mount(nullptr, s.Path("shared").c_str(), nullptr, MS_SHARED, nullptr) != 0)
        return 77;
    Make(s.Path("shared/view"));
    // A kernel before 6.15 has no reports of mounts, one before 6.12 no lists of them.
    const CDescriptor file(open(s.strAsk.c_str(), O_WRONLY | O_CLOEXEC));
    for (const MountWay eWay : {MOUNTS_WATCHED, MOUNTS_LISTED})
        if (FileMountsBy(file.Get(), eWay) == MOUNTS_UNKNOWN) {
            s.abWay[eWay] = false;
            fprintf(stderr, "this kernel cannot look for mounts the %s way\n", eWay == MOUNTS_WATCHED ? "watched" : "listed");
        }
    for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
        if (!kSteps[i].pfnDo(s)) {
            fprintf(stderr, "step %zu (%s) could not be made: %s\n", i, kSteps[i].szWhat, strerror(errno));
            return 1;
        }
        if (const int nGot = s.Ask(kSteps[i].eWanted)) {
            fprintf(stderr, "step %zu (%s): wanted %d; watched %d, listed %d, processes %d (0 none, 1 found, 2 unknown)\n",
                    i, kSteps[i].szWhat, int(kSteps[i].eWanted), (nGot - 1) % 3, (nGot - 1) / 3 % 3, (nGot - 1) / 9);
            return 1;
        }
    }
    return 0;
}
} // namespace

// One process asks again and again while the host's mounts change under it: what it keeps from
// one look to the next never hides a change.
TEST(MountedFiles, WhatIsKeptFollowsEveryChangeOfTheHostsMounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding files needs root";
    TempDir dir;
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(RunSequence(dir.Path().string()));
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    if (WEXITSTATUS(nStatus) == 77)
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "a step failed (above)";
}
