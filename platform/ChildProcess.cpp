#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Descriptor.h"

namespace {

// The child RunChild is waiting for, or 0; read by signal handlers.
static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a process number fits the handler's record");
volatile sig_atomic_t g_pidRunning = 0;

// A close-on-exec copy at 3 or above. The child moves its descriptors onto 0-2 itself; a copy up
// here can never be overwritten by one of those moves, whatever the caller's 0-2 are.
CDescriptor HighCopy(int fd)
{
    return CDescriptor(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Everything the child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are made.
struct ChildPlan {
    char *const *argv = nullptr;
    const char *szDir = nullptr;  // null: stay where the caller is
    int nUmask = -1;
    int fdInput = -1;   // becomes descriptor 0
    int fdOutput = -1;  // becomes descriptors 1 and 2 when >= 0
    int fdError = -1;   // write end of the exec-error pipe
    int nMaxFd = 0;     // highest descriptor to close when close_range is unavailable
    bool bOwnGroup = false;
    sigset_t ignored;   // signals the child starts with ignored
};

[[noreturn]] void StartInChild(const ChildPlan &plan, const sigset_t &setEmpty)
{
    // The parent makes the same move, so the group is the child's whichever of them runs first.
    if (plan.bOwnGroup)
        setpgid(0, 0);
    // The caller's handlers must not run in the child: back to the defaults (or ignored, as
    // asked) while every signal is still blocked, then unblock everything.
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (int nSignal = 1; nSignal < NSIG; nSignal++) {
        action.sa_handler = sigismember(&plan.ignored, nSignal) == 1 ? SIG_IGN : SIG_DFL;
        sigaction(nSignal, &action, nullptr);
    }

    int nError = 0;
    if (plan.nUmask >= 0)
        umask(static_cast<mode_t>(plan.nUmask));
    if (plan.szDir != nullptr && chdir(plan.szDir) == -1)
        nError = errno;
    if (nError == 0 && dup2(plan.fdInput, STDIN_FILENO) == -1)
        nError = errno;
    if (nError == 0 && plan.fdOutput >= 0 &&
        (dup2(plan.fdOutput, STDOUT_FILENO) == -1 || dup2(plan.fdOutput, STDERR_FILENO) == -1))
        nError = errno;
    if (nError == 0) {
        // Every inherited descriptor above 2 goes at exec; the error pipe stays open until then.
        if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == -1) {
            for (int fd = 3; fd <= plan.nMaxFd; fd++)
                if (fd != plan.fdError)
                    close(fd);
        }
        sigprocmask(SIG_SETMASK, &setEmpty, nullptr);
        execv(plan.argv[0], plan.argv);
        nError = errno;
    }
    // Tell the parent why; it sees end of file on the pipe when exec succeeded.
    ssize_t nWritten;
    do
        nWritten = write(plan.fdError, &nError, sizeof nError);
    while (nWritten == -1 && errno == EINTR);
    _exit(127);
}

// Reads the pipe to its end, keeping at most nMax bytes.
void ReadOutput(int fd, size_t nMax, ChildResult &result)
{
    char buffer[16384];
    for (;;) {
        const ssize_t nRead = read(fd, buffer, sizeof buffer);
        if (nRead == -1 && errno == EINTR)
            continue;
        if (nRead <= 0)
            return;
        const size_t nRoom = nMax - result.strOutput.size();
        const size_t nKeep = static_cast<size_t>(nRead) < nRoom ? static_cast<size_t>(nRead) : nRoom;
        result.strOutput.append(buffer, nKeep);
        if (nKeep < static_cast<size_t>(nRead))
            result.bOutputTruncated = true;
    }
}

// The errno the child sent before it gave up, or 0 when the pipe closed at a successful exec.
int ReadExecError(int fd)
{
    int nError = 0;
    ssize_t nRead;
    do
        nRead = read(fd, &nError, sizeof nError);
    while (nRead == -1 && errno == EINTR);
    return nRead == static_cast<ssize_t>(sizeof nError) ? nError : 0;
}

// Waits for the child to end. Until it is reaped its number cannot be given to another process,
// so it is forgotten as the running child first: a signal passed on meanwhile reaches the child
// itself or nobody.
int WaitForChild(pid_t pid, int &nStatus)
{
    siginfo_t info;
    int nError = 0;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && (nError = errno) == EINTR)
        nError = 0;
    g_pidRunning = 0;
    if (nError != 0)
        return nError;
    for (;;) {
        if (waitpid(pid, &nStatus, 0) == pid)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

}  // namespace

bool RunChild(const ChildProgram &program, ChildResult &result)
{
    result = ChildResult();
    if (program.argv.empty() || program.argv[0].empty() || program.argv[0][0] != '/') {
        result.nErrno = EINVAL;
        return false;
    }

    std::vector<char *> argv;
    for (const std::string &strArg : program.argv)
        argv.push_back(const_cast<char *>(strArg.c_str()));
    argv.push_back(nullptr);

    CDescriptor fdInput;
    if (program.nInputFd >= 0) {
        fdInput = HighCopy(program.nInputFd);
    } else {
        const CDescriptor fdNull(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (fdNull.Valid())
            fdInput = HighCopy(fdNull.Get());
    }
    CDescriptor fdOutput, fdCaptureRead;
    if (program.nOutputFd >= 0) {
        fdOutput = HighCopy(program.nOutputFd);
    } else if (program.bCaptureOutput) {
        int aPipe[2];
        if (pipe2(aPipe, O_CLOEXEC) == 0) {
            fdCaptureRead.Reset(aPipe[0]);
            const CDescriptor fdWrite(aPipe[1]);
            fdOutput = HighCopy(fdWrite.Get());
        }
    }
    int aErrorPipe[2] = {-1, -1};
    const bool bErrorPipe = pipe2(aErrorPipe, O_CLOEXEC) == 0;
    CDescriptor fdErrorRead(bErrorPipe ? aErrorPipe[0] : -1);
    CDescriptor fdErrorWrite(bErrorPipe ? aErrorPipe[1] : -1);
    if (bErrorPipe)
        fdErrorWrite = HighCopy(fdErrorWrite.Get());
    const bool bOutputReady = fdOutput.Valid() || (program.nOutputFd < 0 && !program.bCaptureOutput);
    if (!fdInput.Valid() || !bOutputReady || !fdErrorRead.Valid() || !fdErrorWrite.Valid()) {
        result.nErrno = errno != 0 ? errno : EMFILE;
        return false;
    }

    ChildPlan plan;
    plan.argv = argv.data();
    plan.szDir = program.strDir.empty() ? nullptr : program.strDir.c_str();
    plan.nUmask = program.nUmask;
    plan.fdInput = fdInput.Get();
    plan.fdOutput = fdOutput.Get();
    plan.fdError = fdErrorWrite.Get();
    plan.bOwnGroup = program.bOwnProcessGroup;
    sigemptyset(&plan.ignored);
    for (const int nSignal : program.keepIgnored)
        if (nSignal != SIGKILL && nSignal != SIGSTOP)
            sigaddset(&plan.ignored, nSignal);
    const long nOpenMax = sysconf(_SC_OPEN_MAX);
    plan.nMaxFd = nOpenMax > 0 && nOpenMax < 65536 ? static_cast<int>(nOpenMax) : 65536;

    // No signal may be delivered to the child before it has reset the caller's handlers.
    sigset_t setAll, setEmpty, setOld;
    sigfillset(&setAll);
    sigemptyset(&setEmpty);
    sigprocmask(SIG_BLOCK, &setAll, &setOld);
    const pid_t pid = fork();
    if (pid == 0)
        StartInChild(plan, setEmpty);
    const int nForkErrno = errno;
    // Known before any signal can reach this process again: a handler that runs from now on
    // passes its signal on to the child.
    if (pid > 0)
        g_pidRunning = pid;
    if (pid > 0 && program.bOwnProcessGroup)
        setpgid(pid, pid);
    sigprocmask(SIG_SETMASK, &setOld, nullptr);
    if (pid == -1) {
        result.nErrno = nForkErrno;
        return false;
    }
    if (program.pnStopSignal != nullptr) {
        const int nStop = *program.pnStopSignal;
        if (nStop != 0)
            kill(pid, nStop);
    }

    // Only the child holds the write ends now, so each pipe ends when the child does (or execs).
    fdErrorWrite.Reset();
    fdOutput.Reset();
    fdInput.Reset();

    const int nExecError = ReadExecError(fdErrorRead.Get());
    if (fdCaptureRead.Valid())
        ReadOutput(fdCaptureRead.Get(), program.nMaxOutput, result);

    int nStatus = 0;
    const int nWaitError = WaitForChild(pid, nStatus);
    if (nExecError != 0) {
        result.nErrno = nExecError;
        return false;
    }
    result.bStarted = true;
    if (nWaitError != 0) {
        result.nErrno = nWaitError;
        return false;
    }
    if (WIFEXITED(nStatus))
        result.nExitStatus = WEXITSTATUS(nStatus);
    else if (WIFSIGNALED(nStatus))
        result.nSignal = WTERMSIG(nStatus);
    return result.nExitStatus == 0;
}

void SignalRunningChild(int nSignal)
{
    const pid_t pid = g_pidRunning;
    if (pid > 0)
        kill(pid, nSignal);
}
