#include "installer/Terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

void (*g_pfnFailedEnd)() = nullptr;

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

// Runs with the default action already back in place (SA_RESETHAND) and the signal not blocked
// (SA_NODEFER): raising it again ends the process the way the sender meant.
void RestoreEchoAndDie(int nSignal)
{
    SetEcho(true);
    raise(nSignal);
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

void InstallEchoGuard()
{
    struct sigaction action = {};
    action.sa_handler = RestoreEchoAndDie;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int nSignal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(nSignal, &action, nullptr);
}

void OnFailedEnd(void (*pfnAction)())
{
    g_pfnFailedEnd = pfnAction;
}

void EndRun(int nStatus)
{
    EchoOn();
    if (nStatus != 0 && g_pfnFailedEnd != nullptr) {
        void (*pfnAction)() = g_pfnFailedEnd;
        g_pfnFailedEnd = nullptr;
        pfnAction();
    }
    std::fflush(stdout);
    std::exit(nStatus);
}
