#include "installer/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void (*g_pfnFailedEnd)() = nullptr;

// Set once a failed end must run: a stop signal is recorded from then on, not obeyed at once.
volatile sig_atomic_t g_bRecordSignals = 0;
// The first stop signal recorded, or 0.
volatile sig_atomic_t g_nStopSignal = 0;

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

// tcgetattr and tcsetattr are async-signal-safe, so the signal handler may call this too.
void SetEcho(bool bOn)
{
    struct termios attributes;
    if (tcgetattr(STDIN_FILENO, &attributes) != 0)
        return;
    if (bOn == ((attributes.c_lflag & ECHO) != 0))
        return;
    if (bOn)
        attributes.c_lflag |= ECHO;
    else
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
}

// Ends the process by the signal: its default action, not blocked.
[[noreturn]] void DieBy(int nSignal)
{
    SetDisposition(nSignal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nSignal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(nSignal);
    _exit(128 + nSignal);
}

void OnStopSignal(int nSignal)
{
    const int nErrno = errno;
    if (g_bRecordSignals == 0) {
        // Nothing on the host has been changed yet: end as the sender meant.
        SetEcho(true);
        DieBy(nSignal);
    }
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
    default:
        return "a signal";
    }
}

}  // namespace

void EchoOn()
{
    SetEcho(true);
}

void EchoOff()
{
    SetEcho(false);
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
    for (const int nSignal : kStopSignals) {
        if (Ignored(nSignal))
            g_ignoredAtStart.push_back(nSignal);
        else
            sigaction(nSignal, &action, nullptr);
    }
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
