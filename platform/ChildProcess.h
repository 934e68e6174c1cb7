// Starting a child program and waiting for it, never through a shell: the program gets exactly
// the argument vector it is given, so no text of a peer or a file is ever interpreted as a
// command line.
//
// Rules callers rely on:
//  - argv[0] is the program's absolute path; the search path is never consulted. An empty vector
//    or a path that does not begin with '/' starts nothing (bStarted 0, nErrno EINVAL).
//  - The child starts with standard input on /dev/null (or on nInputFd when it is >= 0; the
//    caller keeps its descriptor), every other descriptor it would inherit
//    above 2 closed, every signal at its default disposition but those in keepIgnored, which
//    it starts with ignored, an empty signal mask and the caller's environment. So a child never
//    sees the agent's sockets or key files, and a script gets the default broken-pipe behaviour
//    even though the agent catches it; a caller that was itself started with a signal ignored
//    (nohup, a shell's background job) passes that on through keepIgnored, as a shell does.
//  - Standard output and error: nOutputFd when it is >= 0 (the caller keeps its descriptor);
//    otherwise a pipe into ChildResult::strOutput when bCaptureOutput is set (at most nMaxOutput
//    bytes are kept, the rest is read and dropped, bOutputTruncated tells); otherwise the caller's
//    own descriptors 1 and 2.
//  - When the program cannot be started (fork, a pipe, the working directory, the umask or exec
//    failed), bStarted is 0 and nErrno says why; nothing of the caller is changed.
//  - RunChild waits for the child (an interrupted wait is resumed) and returns true only when it
//    ran and exited with status 0. A child ended by a signal has nExitStatus -1 and nSignal set.
//  - The running child is made known for a signal handler that passes a signal on to it:
//    SignalRunningChild (async-signal-safe) sends the signal to the child RunChild is waiting for,
//    and to nothing when none runs. The number stays known until the child has ended and only
//    while it cannot be given to another process, so the signal never reaches a newcomer. With
//    pnStopSignal, a signal number found there once the child has started (one the handler
//    recorded before the child was known) is sent to it at once. One child runs at a time.
//  - With bOwnProcessGroup the child leads a process group of its own from its start, so what is
//    sent to the caller's group (Ctrl-C or a hang-up at the caller's terminal) does not reach it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct ChildProgram {
    std::vector<std::string> argv;  // argv[0] is the program's absolute path (no PATH search)
    std::string strDir;             // child's working directory; empty: the caller's
    int nInputFd = -1;              // when >= 0: becomes the child's descriptor 0; else /dev/null
    int nOutputFd = -1;             // when >= 0: becomes the child's descriptors 1 and 2
    bool bCaptureOutput = false;    // else: stdout+stderr through a pipe into ChildResult::strOutput
    size_t nMaxOutput = 1 << 20;    // capture bound: the rest is read and dropped, bOutputTruncated set
    int nUmask = -1;                // umask for the child; -1 keeps the caller's
    const volatile sig_atomic_t *pnStopSignal = nullptr;  // a signal to send the child as it starts
    bool bOwnProcessGroup = false;  // the child leads a process group of its own
    std::vector<int> keepIgnored;   // signals the child starts with ignored (SIGKILL, SIGSTOP never)
};

struct ChildResult {
    bool bStarted = false;  // the program was executed
    int nErrno = 0;         // why it could not be started (fork, exec, chdir ...)
    int nExitStatus = -1;   // exit status, -1 when ended by a signal
    int nSignal = 0;        // the signal that ended it
    std::string strOutput;
    bool bOutputTruncated = false;
};

// Runs the program and waits for it; true when it ran and exited 0.
bool RunChild(const ChildProgram &program, ChildResult &result);

// Sends the signal to the child RunChild is waiting for, if there is one. For signal handlers.
void SignalRunningChild(int nSignal);
