#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Descriptor.h"
#include "tests/common/TempDir.h"

namespace {

ChildProgram Shell(const std::string &strScript)
{
    ChildProgram program;
    program.argv = {"/bin/sh", "-c", strScript};
    program.bCaptureOutput = true;
    return program;
}

}  // namespace

TEST(ChildProcess, ExitStatusAndCapturedOutput)
{
    ChildResult result;
    ChildProgram program;
    program.argv = {"/bin/true"};
    EXPECT_TRUE(RunChild(program, result));
    EXPECT_TRUE(result.bStarted);
    EXPECT_EQ(result.nExitStatus, 0);

    // Both output streams arrive, and a non-zero status is a failure that still ran.
    EXPECT_FALSE(RunChild(Shell("echo out; echo err >&2; exit 3"), result));
    EXPECT_TRUE(result.bStarted);
    EXPECT_EQ(result.nExitStatus, 3);
    EXPECT_EQ(result.nSignal, 0);
    EXPECT_EQ(result.strOutput, "out\nerr\n");
    EXPECT_FALSE(result.bOutputTruncated);
}

TEST(ChildProcess, ArgumentsReachTheProgramUninterpreted)
{
    ChildResult result;
    ChildProgram program = Shell("printf '[%s]' \"$@\"");
    program.argv.insert(program.argv.end(), {"sh", "a b", "$(id)", "; rm -rf /", "*"});
    ASSERT_TRUE(RunChild(program, result));
    EXPECT_EQ(result.strOutput, "[a b][$(id)][; rm -rf /][*]");
}

TEST(ChildProcess, ProgramsThatCannotStart)
{
    TempDir dir;
    WriteWholeFile(dir / "plain.txt", "#!/bin/sh\n");  // mode 0644: no execute bit
    struct Case {
        const char *szName;
        std::vector<std::string> argv;
        std::string strDir;
        int nErrno;
    } const aCases[] = {
        {"missing program", {"/nonexistent/program"}, "", ENOENT},
        {"not executable", {dir / "plain.txt"}, "", EACCES},
        {"relative path", {"true"}, "", EINVAL},
        {"empty vector", {}, "", EINVAL},
        {"missing working directory", {"/bin/true"}, dir / "gone", ENOENT},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        ChildProgram program;
        program.argv = c.argv;
        program.strDir = c.strDir;
        ChildResult result;
        EXPECT_FALSE(RunChild(program, result));
        EXPECT_FALSE(result.bStarted);
        EXPECT_EQ(result.nErrno, c.nErrno);
    }
}

TEST(ChildProcess, InheritedDescriptorsDoNotReachTheChild)
{
    TempDir dir;
    // Opened without close-on-exec, as a careless caller would.
    const CDescriptor fdOpen(open((dir / "secret").c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_TRUE(fdOpen.Valid());
    const std::string strFd = std::to_string(fdOpen.Get());

    ChildResult result;
    ASSERT_TRUE(RunChild(Shell("test -e /proc/$$/fd/" + strFd + " && echo LEAKED; exit 0"), result));
    EXPECT_EQ(result.strOutput.find("LEAKED"), std::string::npos) << result.strOutput;
    // Standard input reads as empty: a child waiting for input ends at once.
    ASSERT_TRUE(RunChild(Shell("cat; echo done"), result));
    EXPECT_EQ(result.strOutput, "done\n");
}

TEST(ChildProcess, OutputOverTheBoundIsDrainedAndDropped)
{
    ChildProgram program = Shell("head -c 100000 /dev/zero; echo tail");
    program.nMaxOutput = 10;
    ChildResult result;
    // The child is never stopped by a full pipe or a broken one: everything is read.
    ASSERT_TRUE(RunChild(program, result));
    EXPECT_EQ(result.strOutput, std::string(10, '\0'));
    EXPECT_TRUE(result.bOutputTruncated);
}

TEST(ChildProcess, OutputDescriptorDirectoryAndUmask)
{
    TempDir dir;
    const std::string strLog = dir / "output.log";
    const CDescriptor fdLog(open(strLog.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fdLog.Valid());

    ChildProgram program;
    program.argv = {"/bin/sh", "-c", "pwd; umask; echo err >&2"};
    program.strDir = dir.Path().string();
    program.nUmask = 027;
    program.nOutputFd = fdLog.Get();
    ChildResult result;
    ASSERT_TRUE(RunChild(program, result));
    EXPECT_EQ(ReadWholeFile(strLog), dir.Path().string() + "\n0027\nerr\n");
    EXPECT_TRUE(result.strOutput.empty());
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndEmptyMask)
{
    // The agent ignores broken pipes and may block signals; a script must not inherit either.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    sigset_t setTerm, setOld;
    sigemptyset(&setTerm);
    sigaddset(&setTerm, SIGTERM);
    sigprocmask(SIG_BLOCK, &setTerm, &setOld);

    ChildResult resultPipe, resultTerm, resultKept;
    RunChild(Shell("kill -PIPE $$; exit 0"), resultPipe);
    RunChild(Shell("kill -TERM $$; exit 0"), resultTerm);
    // Only what the caller names stays ignored: the hang-up, not the broken pipe.
    ChildProgram kept = Shell("kill -HUP $$; kill -PIPE $$; exit 0");
    kept.keepIgnored = {SIGHUP};
    RunChild(kept, resultKept);

    sigprocmask(SIG_SETMASK, &setOld, nullptr);
    sigaction(SIGPIPE, &old, nullptr);

    EXPECT_TRUE(resultPipe.bStarted);
    EXPECT_EQ(resultPipe.nSignal, SIGPIPE);
    EXPECT_EQ(resultPipe.nExitStatus, -1);
    EXPECT_EQ(resultTerm.nSignal, SIGTERM);
    EXPECT_EQ(resultKept.nSignal, SIGPIPE);
}

TEST(ChildProcess, InputDescriptorBecomesStandardInput)
{
    TempDir dir;
    WriteWholeFile(dir / "answers", "first\nsecond\n");
    const CDescriptor fdAnswers(open((dir / "answers").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fdAnswers.Valid());

    ChildProgram program = Shell("read a; read b; echo \"$b $a\"");
    program.nInputFd = fdAnswers.Get();
    ChildResult result;
    ASSERT_TRUE(RunChild(program, result));
    EXPECT_EQ(result.strOutput, "second first\n");
}

namespace {

// A handler that passes a stop request on to the running child as SIGTERM.
void PassOnAsTerm(int)
{
    SignalRunningChild(SIGTERM);
}

}  // namespace

TEST(ChildProcess, ASignalIsPassedOnToTheRunningChild)
{
    struct sigaction action = {}, old = {};
    action.sa_handler = PassOnAsTerm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);

    // The child asks its parent to stop it and then sleeps: only a signal passed on ends it early.
    // A signal recorded before the start ends the child as it starts.
    ChildResult resultRunning, resultRecorded;
    RunChild(Shell("kill -USR1 $PPID; exec sleep 100"), resultRunning);
    volatile sig_atomic_t nRecorded = SIGTERM;
    ChildProgram program = Shell("exec sleep 100");
    program.pnStopSignal = &nRecorded;
    RunChild(program, resultRecorded);

    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(resultRunning.bStarted);
    EXPECT_EQ(resultRunning.nSignal, SIGTERM);
    EXPECT_EQ(resultRecorded.nSignal, SIGTERM);
}

// Ctrl-C at a terminal goes to the caller's whole process group. The caller here leads a group of
// its own in a process of the test and ignores the signal; the child sends it to that group.
TEST(ChildProcess, AChildOfAGroupOfItsOwnIsNotReachedThroughTheCallersGroup)
{
    for (const bool bOwnGroup : {false, true}) {
        SCOPED_TRACE(bOwnGroup ? "a group of its own" : "the caller's group");
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            if (setpgid(0, 0) != 0)
                _exit(4);
            signal(SIGINT, SIG_IGN);
            ChildProgram program = Shell("kill -INT -\"$1\"; exit 7");
            program.argv.insert(program.argv.end(), {"sh", std::to_string(getpgrp())});
            program.bOwnProcessGroup = bOwnGroup;
            ChildResult result;
            RunChild(program, result);
            _exit(result.nSignal == SIGINT ? 1 : result.nExitStatus == 7 ? 2 : 3);
        }
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(nStatus));
        EXPECT_EQ(WEXITSTATUS(nStatus), bOwnGroup ? 2 : 1);
    }
}
