#include "installer/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/CoreDump.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signals by which job control stops the installer: Ctrl-Z, and a read or (with the terminal's
// tostop mode, or a change of its modes) a write at the terminal from the background.
constexpr int kJobStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void (*g_pfnFailedEnd)() = nullptr;

// Set once a failed end must run: a stop signal is recorded from then on, not obeyed at once.
volatile sig_atomic_t g_bRecordSignals = 0;
// The first stop signal recorded, or 0.
volatile sig_atomic_t g_nStopSignal = 0;
// Set between EchoOff and EchoOn: a hidden prompt reads.
volatile sig_atomic_t g_bHidden = 0;
// Set once the run is on its way out: nothing stops it any more, neither Ctrl-Z nor a read or
// write at the terminal from the background.
volatile sig_atomic_t g_bLeaving = 0;

// The stop signals and SIGPIPE that were ignored when the installer started.
std::vector<int> g_ignoredAtStart;

bool Ignored(int nSignal)
{
    struct sigaction action = {};
    return sigaction(nSignal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

void SetDisposition(int nSignal, void (*pfnHandler)(int))
{
    struct sigaction action = {};
    action.sa_handler = pfnHandler;
    sigemptyset(&action.sa_mask);
    sigaction(nSignal, &action, nullptr);
}

// The job-control signals, SIGCONT among them.
sigset_t JobSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int nSignal : kJobStops)
        sigaddset(&set, nSignal);
    sigaddset(&set, SIGCONT);
    return set;
}

// Whether the modes of the terminal fd may be changed now without stopping the installer: it is in
// the terminal's foreground process group, or the terminal is not its controlling terminal.
bool MayChangeModes(int fd)
{
    const pid_t pidGroup = tcgetpgrp(fd);
    if (pidGroup == -1)
        return errno == ENOTTY;
    return pidGroup == getpgrp();
}

// tcgetattr, tcgetpgrp and tcsetattr are async-signal-safe, so the signal handlers call this too.
// The job-control signals are held back meanwhile, so that the look at the foreground and the
// change belong together; with SIGTTOU held back, should another process take the terminal in
// between, the change is made rather than stopping the installer.
void SetEcho(bool bOn)
{
    const sigset_t hold = JobSignals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &hold, &old);
    struct termios attributes;
    if (tcgetattr(STDIN_FILENO, &attributes) == 0 && bOn != ((attributes.c_lflag & ECHO) != 0) &&
        MayChangeModes(STDIN_FILENO)) {
        if (bOn)
            attributes.c_lflag |= ECHO;
        else
            attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// A hidden prompt begins (echo off) or ends (echo on).
void SetHidden(bool bHidden)
{
    const sigset_t hold = JobSignals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &hold, &old);
    g_bHidden = bHidden ? 1 : 0;
    SetEcho(!bHidden);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// The signal on this process now, let through: its disposition decides what it does.
void RaiseUnblocked(int nSignal)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nSignal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(nSignal);
}

// Ends the process by the signal (its default action), with no core file.
[[noreturn]] void DieBy(int nSignal)
{
    NoCoreDump();
    SetDisposition(nSignal, SIG_DFL);
    RaiseUnblocked(nSignal);
    _exit(128 + nSignal);
}

void OnJobStop(int nSignal);

// Job-control stops are heard (OnJobStop), or ignored once the run is on its way out.
void WatchJobStop(int nSignal)
{
    if (g_bLeaving != 0) {
        SetDisposition(nSignal, SIG_IGN);
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnJobStop;
    // A read that stopped the installer in the background is not resumed when it goes on: the
    // prompt goes back to its wait, where a stop signal sent meanwhile (kill %1) is heard.
    action.sa_flags = nSignal == SIGTTIN ? 0 : SA_RESTART;
    action.sa_mask = JobSignals();
    sigaction(nSignal, &action, nullptr);
}

// Whether a job-control stop is not to be made now: the run is on its way out, a stop signal
// waits to be heard (held back where the stop was asked for), or the shell has continued the run
// already (its SIGCONT waits, held back in the handler: the shell may count the job as stopped
// once its other processes are).
bool NoStopNow()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool bNoStop = g_bLeaving != 0 || sigismember(&pending, SIGCONT) == 1;
    for (const int nStop : kStopSignals)
        bNoStop = bNoStop || sigismember(&pending, nStop) == 1;
    return bNoStop;
}

// Stops the installer as the signal's default would, with the terminal's echo back on while it is
// stopped, and off again when it goes on in the foreground at a hidden prompt. A run that is to end
// (kill %1 right after bg) is not stopped: it would hold back the signal that ends it; nor one that
// was continued before it stopped. The stop signals are let through meanwhile, and one that comes
// before the stop ends the run at once or makes it leave, which ignores the signal raised here.
void OnJobStop(int nSignal)
{
    const int nErrno = errno;
    if (g_bHidden != 0)
        SetEcho(true);
    sigset_t held;
    sigprocmask(SIG_BLOCK, nullptr, &held);
    SetDisposition(nSignal, SIG_DFL);
    if (!NoStopNow()) {
        RaiseUnblocked(nSignal);
        // Continued; or never stopped, as a process group that no shell watches is not.
        sigprocmask(SIG_SETMASK, &held, nullptr);
    }
    WatchJobStop(nSignal);
    if (g_bHidden != 0)
        SetEcho(false);
    errno = nErrno;
}

void OnContinue(int)
{
    const int nErrno = errno;
    if (g_bHidden != 0)
        SetEcho(false);
    errno = nErrno;
}

// The run is on its way out: from now on nothing stops it.
void Leaving()
{
    g_bLeaving = 1;
    for (const int nSignal : kJobStops)
        SetDisposition(nSignal, SIG_IGN);
}

void OnStopSignal(int nSignal)
{
    const int nErrno = errno;
    if (g_bRecordSignals == 0) {
        // Nothing on the host has been changed yet: end as the sender meant.
        SetEcho(true);
        DieBy(nSignal);
    }
    Leaving();
    if (g_nStopSignal == 0)
        g_nStopSignal = nSignal;
    SignalRunningChild(nSignal);
    errno = nErrno;
}

const char *SignalName(int nSignal)
{
    switch (nSignal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "a signal";
    }
}

}  // namespace

void EchoOn()
{
    SetHidden(false);
}

void EchoOff()
{
    SetHidden(true);
}

void InstallSignalHandling()
{
    // A caller that ignores SIGCHLD (the disposition survives exec) would have every wait for a
    // child fail.
    SetDisposition(SIGCHLD, SIG_DFL);
    g_ignoredAtStart.clear();
    if (Ignored(SIGPIPE))
        g_ignoredAtStart.push_back(SIGPIPE);
    SetDisposition(SIGPIPE, SIG_IGN);

    // Restarted calls: an output write interrupted by a signal must not lose its text. The waits
    // that must end at a signal (the prompt's poll, the pauses) are never restarted.
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    action.sa_mask = StopSignals();
    for (const int nSignal : kJobStops)
        sigaddset(&action.sa_mask, nSignal);
    for (const int nSignal : kStopSignals) {
        if (Ignored(nSignal))
            g_ignoredAtStart.push_back(nSignal);
        else
            sigaction(nSignal, &action, nullptr);
    }
    for (const int nSignal : kJobStops)
        if (!Ignored(nSignal))
            WatchJobStop(nSignal);
    struct sigaction onContinue = {};
    onContinue.sa_handler = OnContinue;
    onContinue.sa_flags = SA_RESTART;
    onContinue.sa_mask = JobSignals();
    sigaction(SIGCONT, &onContinue, nullptr);
}

void OnFailedEnd(void (*pfnAction)())
{
    g_pfnFailedEnd = pfnAction;
    g_bRecordSignals = pfnAction != nullptr ? 1 : 0;
}

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int nSignal : kStopSignals)
        sigaddset(&set, nSignal);
    return set;
}

int Interrupted()
{
    return g_nStopSignal;
}

ChildProgram ChildOfTheRun(const std::vector<std::string> &argv)
{
    ChildProgram program;
    program.argv = argv;
    program.pnStopSignal = &g_nStopSignal;
    program.keepIgnored = g_ignoredAtStart;
    return program;
}

void EndRun(int nStatus)
{
    EchoOn();
    int nSignal = 0;
    if (nStatus != 0) {
        const sigset_t stop = StopSignals();
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        Leaving();
        nSignal = g_nStopSignal;
        g_nStopSignal = 0;
        if (nSignal != 0)
            std::printf("\n\nInterrupted by %s.\nInstallation aborting....\n\n", SignalName(nSignal));
        if (g_pfnFailedEnd != nullptr) {
            void (*pfnAction)() = g_pfnFailedEnd;
            g_pfnFailedEnd = nullptr;
            pfnAction();
        }
        // One that came meanwhile, held back so that the action ran whole, ends the run too.
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        for (const int nStop : kStopSignals)
            if (nSignal == 0 && sigismember(&pending, nStop) == 1)
                nSignal = nStop;
    }
    std::fflush(stdout);
    if (nSignal != 0)
        DieBy(nSignal);
    std::exit(nStatus);
}
