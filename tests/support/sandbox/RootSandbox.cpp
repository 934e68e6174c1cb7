// jom-sandbox: runs one program as root where nothing it changes reaches the host.
//
//   jom-sandbox [--bind DIR]... [--keep DIR]... [--changes DIR] [--timeout SECONDS] -- PROGRAM [ARG...]
//
// The program runs in private mount, pid, network, uts and ipc namespaces, with an overlay of the
// host's whole root file system (every mount of it), whose writes land in a private tmpfs, as the
// root of its mount namespace (not a chroot: a container made inside, with a root of its own,
// shows its files to the others as a container on a host does), with a fresh /tmp and /run, its
// own /proc, a small /dev (null, zero, full, random, urandom, tty and a private pts), a read-only
// /sys, a loopback interface that is up and the host name "jom-sandbox". So an installer may
// write /etc and /usr, chmod directories, start and kill daemons: the host's files, init scripts
// and processes stay as they were.
//
// Rules callers rely on:
//  - --bind DIR makes the host directory DIR (absolute) appear read-write at the same path inside;
//    that is the only way out for files. Binds are made after the fresh /tmp, so a test's own
//    temporary directory under /tmp can be bound.
//  - --keep DIR makes the host directory DIR (absolute) appear at the same path inside as a
//    copy-on-write view, like the rest of the root, even where it lies below the fresh /tmp or
//    /run (a build tree under /tmp); its changes are handed out with the others.
//  - --changes DIR: after the program and everything it started have ended, the overlay's upper
//    layer (every file, directory and link the run created or changed) is copied into the host
//    directory DIR with modes and owners; a file the run deleted appears there as a character
//    device 0:0 (overlayfs's deletion mark).
//  - The program starts in the caller's working directory (the root when that is missing inside),
//    with the caller's descriptors and environment; it is found through PATH when it holds no '/'.
//  - When the program ends, every other process of the sandbox is killed.
//  - Exit status: the program's; 128 + the signal when a signal ended it; 124 when it ran longer
//    than --timeout (default 300 s) and was killed; 125 when no sandbox can be made here (not
//    root, namespaces or overlayfs not allowed), with the reason on standard error after
//    "jom-sandbox: unavailable: "; 126 when setting it up failed otherwise.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"

namespace {

constexpr int kTimedOut = 124;
constexpr int kUnavailable = 125;
constexpr int kSetupFailed = 126;

struct Options {
    std::vector<std::string> binds;
    std::vector<std::string> keeps;
    std::string strChanges;
    unsigned nTimeout = 300;
    std::vector<std::string> program;
};

[[noreturn]] void Fail(int nStatus, const std::string &strWhat, int nErrno)
{
    std::fprintf(stderr, "jom-sandbox: %s%s%s%s\n", nStatus == kUnavailable ? "unavailable: " : "",
                 strWhat.c_str(), nErrno != 0 ? ": " : "", nErrno != 0 ? std::strerror(nErrno) : "");
    std::exit(nStatus);
}

// Errors that mean "this machine does not let us", as opposed to a fault of the sandbox.
bool NotAllowed(int nErrno)
{
    return nErrno == EPERM || nErrno == EACCES || nErrno == ENOSYS || nErrno == EINVAL || nErrno == ENODEV ||
           nErrno == ENOSPC || nErrno == EUSERS;
}

void Mount(const char *pszSource, const std::string &strTarget, const char *pszType, unsigned long nFlags,
           const std::string &strData, bool bMayBeUnavailable = false)
{
    if (mount(pszSource, strTarget.c_str(), pszType, nFlags, strData.empty() ? nullptr : strData.c_str()) != 0) {
        const int nErrno = errno;
        Fail(bMayBeUnavailable && NotAllowed(nErrno) ? kUnavailable : kSetupFailed,
             std::string("cannot mount ") + (pszType != nullptr ? pszType : "") + " on " + strTarget, nErrno);
    }
}

void MakeDir(const std::string &strPath, mode_t mode = 0755)
{
    if (mkdir(strPath.c_str(), mode) != 0 && errno != EEXIST)
        Fail(kSetupFailed, "cannot make " + strPath, errno);
}

void MakeDirs(const std::string &strPath)
{
    for (size_t nPos = 1; nPos <= strPath.size(); nPos++)
        if (nPos == strPath.size() || strPath[nPos] == '/')
            MakeDir(strPath.substr(0, nPos));
}

bool Below(const std::string &strPath, const std::string &strDir)
{
    return strPath == strDir || (strPath.compare(0, strDir.size(), strDir) == 0 && strPath[strDir.size()] == '/');
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string Unescape(const std::string &strField)
{
    std::string strOut;
    for (size_t i = 0; i < strField.size(); i++) {
        if (strField[i] == '\\' && i + 3 < strField.size()) {
            strOut += static_cast<char>(std::strtol(strField.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            strOut += strField[i];
        }
    }
    return strOut;
}

// The host's mounts below the root whose files the program may need (/usr, /home, a build tree
// on its own file system ...), shallowest first; the pseudo file systems and the places that are
// made fresh inside are left out.
std::vector<std::string> HostMounts(const std::string &strScratch)
{
    std::vector<std::string> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strId, strParent, strDevice, strRoot, strMountPoint;
        fields >> strId >> strParent >> strDevice >> strRoot >> strMountPoint;
        const std::string strPath = Unescape(strMountPoint);
        bool bSkip = strPath == "/" || Below(strPath, strScratch);
        for (const char *pszFresh : {"/proc", "/sys", "/dev", "/run", "/tmp"})
            bSkip = bSkip || Below(strPath, pszFresh);
        for (const std::string &strKnown : mounts)
            bSkip = bSkip || strKnown == strPath;
        if (!bSkip)
            mounts.push_back(strPath);
    }
    return mounts;  // mountinfo lists parents before the mounts on top of them
}

// One host directory as an overlay at the same place below strRoot, its writes into the
// scratch layer nLayer. A directory overlayfs cannot take as a layer is bound read-only instead.
void OverlayAt(const std::string &strScratch, const std::string &strRoot, const std::string &strLower,
               int nLayer)
{
    const std::string strUpper = strScratch + "/upper/" + std::to_string(nLayer);
    const std::string strWork = strScratch + "/work/" + std::to_string(nLayer);
    MakeDir(strUpper);
    MakeDir(strWork);
    const std::string strTarget = strRoot + (strLower == "/" ? "" : strLower);
    const bool bPlainPath = strLower.find_first_of(",:\\") == std::string::npos;
    const std::string strData = "lowerdir=" + strLower + ",upperdir=" + strUpper + ",workdir=" + strWork;
    if (nLayer == 0) {
        Mount("overlay", strTarget, "overlay", 0, strData, true);
        return;
    }
    if (bPlainPath && mount("overlay", strTarget.c_str(), "overlay", 0, strData.c_str()) == 0)
        return;
    Mount(strLower.c_str(), strTarget, nullptr, MS_BIND | MS_REC, "");
    Mount(nullptr, strTarget, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
}

// A minimal /dev: the harmless character devices bound from the host, a private pts instance.
void MakeDev(const std::string &strRoot)
{
    const std::string strDev = strRoot + "/dev";
    Mount("tmpfs", strDev, "tmpfs", MS_NOSUID, "mode=0755,size=1m");
    for (const char *pszNode : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string strNode = strDev + "/" + pszNode;
        const CDescriptor fd(open(strNode.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        if (!fd.Valid())
            Fail(kSetupFailed, "cannot make " + strNode, errno);
        Mount((std::string("/dev/") + pszNode).c_str(), strNode, nullptr, MS_BIND, "");
    }
    MakeDir(strDev + "/pts");
    Mount("devpts", strDev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    MakeDir(strDev + "/shm", 01777);
    Mount("tmpfs", strDev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    const std::pair<const char *, const char *> links[] = {
        {"pts/ptmx", "ptmx"}, {"/proc/self/fd", "fd"}, {"/proc/self/fd/0", "stdin"},
        {"/proc/self/fd/1", "stdout"}, {"/proc/self/fd/2", "stderr"}};
    for (const auto &link : links)
        if (symlink(link.first, (strDev + "/" + link.second).c_str()) != 0)
            Fail(kSetupFailed, std::string("cannot link /dev/") + link.second, errno);
}

void LoopbackUp()
{
    const CDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq request = {};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    if (!fd.Valid() || ioctl(fd.Get(), SIOCGIFFLAGS, &request) != 0)
        Fail(kSetupFailed, "cannot read the loopback interface", errno);
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd.Get(), SIOCSIFFLAGS, &request) != 0)
        Fail(kSetupFailed, "cannot bring the loopback interface up", errno);
}

bool Empty(const std::string &strDir)
{
    const std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir(strDir.c_str()), closedir);
    if (!pDir)
        return true;
    int nEntries = 0;
    while (const struct dirent *pEntry = readdir(pDir.get()))
        nEntries += std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0;
    return nEntries == 0;
}

volatile sig_atomic_t g_bTimedOut = 0;
void OnAlarm(int) { g_bTimedOut = 1; }

// Pid 1 of the sandbox: builds the root, runs the program in a mount namespace whose root it is,
// reaps every process, and hands the changes out. It stays in the host's view of the files itself.
[[noreturn]] void RunInit(const Options &options, const std::string &strScratch, const std::string &strCwd)
{
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    Mount("tmpfs", strScratch, "tmpfs", 0, "mode=0700");
    const std::string strRoot = strScratch + "/root";
    MakeDir(strRoot);
    MakeDir(strScratch + "/upper");
    MakeDir(strScratch + "/work");
    const std::vector<std::string> hostMounts = HostMounts(strScratch);
    // Every layer with its own scratch upper directory, in the order the changes are handed out.
    std::vector<std::string> layers = {"/"};
    layers.insert(layers.end(), hostMounts.begin(), hostMounts.end());
    OverlayAt(strScratch, strRoot, "/", 0);
    for (size_t i = 0; i < hostMounts.size(); i++)
        OverlayAt(strScratch, strRoot, hostMounts[i], static_cast<int>(i) + 1);

    Mount("tmpfs", strRoot + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Mount("tmpfs", strRoot + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    Mount("proc", strRoot + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    Mount("sysfs", strRoot + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    MakeDev(strRoot);
    for (const std::string &strKeep : options.keeps) {
        MakeDirs(strRoot + strKeep);
        OverlayAt(strScratch, strRoot, strKeep, static_cast<int>(layers.size()));
        layers.push_back(strKeep);
    }
    for (const std::string &strBind : options.binds) {
        MakeDirs(strRoot + strBind);
        Mount(strBind.c_str(), strRoot + strBind, nullptr, MS_BIND | MS_REC, "");
    }
    if (sethostname("jom-sandbox", 11) != 0)
        Fail(kSetupFailed, "cannot set the host name", errno);
    LoopbackUp();

    const pid_t pidProgram = fork();
    if (pidProgram == -1)
        Fail(kSetupFailed, "cannot fork", errno);
    if (pidProgram == 0) {
        // The overlay becomes the root mount of the program's own mount namespace; the host's
        // root, stacked beneath it, is let go there.
        if (unshare(CLONE_NEWNS) != 0 || chdir(strRoot.c_str()) != 0 ||
            syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
            Fail(kSetupFailed, "cannot make the overlay the root", errno);
        if (chdir(strCwd.c_str()) != 0 && chdir("/") != 0)
            Fail(kSetupFailed, "cannot change to the working directory", errno);
        std::vector<char *> argv;
        for (const std::string &strArg : options.program)
            argv.push_back(const_cast<char *>(strArg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        Fail(kSetupFailed, "cannot run " + options.program[0], errno);
    }

    struct sigaction action = {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: the wait below returns at the alarm
    sigaction(SIGALRM, &action, nullptr);
    alarm(options.nTimeout);
    int nStatus = kSetupFailed;
    for (;;) {
        int nWaitStatus = 0;
        const pid_t pid = waitpid(-1, &nWaitStatus, 0);
        if (pid == pidProgram) {
            nStatus = WIFEXITED(nWaitStatus) ? WEXITSTATUS(nWaitStatus) : 128 + WTERMSIG(nWaitStatus);
            break;
        }
        if (pid == -1 && g_bTimedOut) {
            std::fprintf(stderr, "jom-sandbox: %s still ran after %u seconds\n", options.program[0].c_str(),
                         options.nTimeout);
            nStatus = kTimedOut;
            break;
        }
        if (pid == -1 && errno != EINTR)
            break;
    }
    alarm(0);
    kill(-1, SIGKILL);  // from pid 1: every other process of the sandbox
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }

    if (!options.strChanges.empty()) {
        for (size_t i = 0; i < layers.size(); i++) {
            const std::string strUpper = strScratch + "/upper/" + std::to_string(i);
            if (Empty(strUpper))
                continue;
            const std::string strInto = options.strChanges + (layers[i] == "/" ? "" : layers[i]);
            MakeDirs(strInto);
            ChildProgram copy;
            copy.argv = {"/bin/cp", "-dR", "--preserve=mode,ownership", "--",
                         strUpper + "/.", strInto};
            ChildResult result;
            if (!RunChild(copy, result))
                Fail(kSetupFailed, "cannot copy the changes to " + strInto, result.nErrno);
        }
    }
    std::exit(nStatus);
}

Options ParseOptions(int argc, char **argv)
{
    Options options;
    int i = 1;
    for (; i < argc; i++) {
        const std::string strArg = argv[i];
        if (strArg == "--") {
            i++;
            break;
        }
        if (i + 1 >= argc)
            Fail(kSetupFailed, "option " + strArg + " needs a value", 0);
        const std::string strValue = argv[++i];
        if (strArg == "--bind" && strValue[0] == '/')
            options.binds.push_back(strValue);
        else if (strArg == "--keep" && strValue[0] == '/')
            options.keeps.push_back(strValue);
        else if (strArg == "--changes" && strValue[0] == '/')
            options.strChanges = strValue;
        else if (strArg == "--timeout" && std::atoi(strValue.c_str()) > 0)
            options.nTimeout = static_cast<unsigned>(std::atoi(strValue.c_str()));
        else
            Fail(kSetupFailed, "bad option " + strArg + " " + strValue, 0);
    }
    for (; i < argc; i++)
        options.program.push_back(argv[i]);
    if (options.program.empty())
        Fail(kSetupFailed,
             "usage: jom-sandbox [--bind DIR]... [--keep DIR]... [--changes DIR] [--timeout SECONDS] -- PROGRAM [ARG...]", 0);
    return options;
}

}  // namespace

int main(int argc, char **argv)
{
    const Options options = ParseOptions(argc, argv);
    if (geteuid() != 0)
        Fail(kUnavailable, "the sandbox needs root", 0);
    char szCwd[4096];
    const std::string strCwd = getcwd(szCwd, sizeof szCwd) != nullptr ? szCwd : "/";

    // The scratch file system's mount point: an empty directory on the host, removed at the end.
    char szScratch[] = "/tmp/jom-sandbox-XXXXXX";
    if (mkdtemp(szScratch) == nullptr)
        Fail(kSetupFailed, "cannot make a scratch directory", errno);
    std::fflush(nullptr);

    const pid_t pid = fork();
    if (pid == -1)
        Fail(kSetupFailed, "cannot fork", errno);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0)
            Fail(NotAllowed(errno) ? kUnavailable : kSetupFailed, "cannot make namespaces", errno);
        const pid_t pidInit = fork();
        if (pidInit == -1)
            Fail(kSetupFailed, "cannot fork pid 1", errno);
        if (pidInit == 0)
            RunInit(options, szScratch, strCwd);
        int nStatus = 0;
        while (waitpid(pidInit, &nStatus, 0) == -1 && errno == EINTR) {
        }
        _exit(WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : kSetupFailed);
    }
    // The signals meant for the program reach it through the terminal or the test; the sandbox
    // itself waits.
    signal(SIGINT, SIG_IGN);
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) == -1 && errno == EINTR) {
    }
    rmdir(szScratch);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : kSetupFailed;
}
