// Runs the real installer as root inside jom-sandbox: private namespaces and a copy-on-write view
// of the whole root file system, so the installer may write /etc and /opt, stop and start agents,
// and nothing of it reaches the host. Afterwards the test reads what the run changed.
//
// Each run is a shell script executed in the kit directory (itself a copy-on-write view: the
// host's kit stays as built) with the test's temporary directory $T bound read-write and $KIT
// naming the kit. Tests are skipped, with the reason, where the sandbox cannot be made.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"
#include "tests/common/TempDir.h"

namespace installer_test {

constexpr int kSandboxUnavailable = 125;  // jom-sandbox's status when it cannot be made here

// The kit of the real agent once it is built, else the one around the stand-in.
inline std::string Kit()
{
#ifdef JOM_REAL_KIT
    return JOM_REAL_KIT;
#else
    return JOM_STANDIN_KIT;
#endif
}

inline bool RealAgent()
{
    return Kit() != JOM_STANDIN_KIT;
}

// The output without terminal attributes.
inline std::string Plain(const std::string &strOutput)
{
    static const std::regex attributes("\x1b\\[[0-9]*m");
    return std::regex_replace(strOutput, attributes, "");
}

// Answers, one line each.
inline std::string Answers(const std::vector<std::string> &lines)
{
    std::string strInput;
    for (const std::string &strLine : lines)
        strInput += strLine + "\n";
    return strInput;
}

// A pseudo-terminal in its usual line mode: a run reads fdTerminal, and what is written to
// fdMaster is typed at it.
struct TestTerminal {
    CDescriptor fdMaster;
    CDescriptor fdTerminal;
};

// A fresh terminal with strTyped typed at it already; both ends invalid when none can be made.
inline TestTerminal OpenTerminal(const std::string &strTyped)
{
    TestTerminal terminal;
    CDescriptor fdMaster(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fdMaster.Valid() || grantpt(fdMaster.Get()) != 0 || unlockpt(fdMaster.Get()) != 0)
        return terminal;
    CDescriptor fdTerminal(open(ptsname(fdMaster.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fdTerminal.Valid() ||
        write(fdMaster.Get(), strTyped.data(), strTyped.size()) != static_cast<ssize_t>(strTyped.size()))
        return terminal;
    terminal.fdMaster = std::move(fdMaster);
    terminal.fdTerminal = std::move(fdTerminal);
    return terminal;
}

struct SandboxRun {
    int nStatus = -1;
    std::string strOutput;  // standard output and error of the script
    std::string strPlain;   // the same without terminal attributes
};

class InstallerSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const std::string strUnavailable = Probe();
        if (!strUnavailable.empty())
            GTEST_SKIP() << strUnavailable;
    }

    // Runs the script; its standard input reads strInput.
    SandboxRun Run(const std::string &strScript, const std::string &strInput = "", const std::string &strKit = Kit())
    {
        WriteWholeFile(m_dir / "input", strInput);
        const CDescriptor fdInput(open((m_dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
        return RunWithInput(strScript, fdInput.Get(), strKit);
    }

    SandboxRun RunWithInput(const std::string &strScript, int fdInput, const std::string &strKit = Kit())
    {
        ChildProgram sandbox = Sandbox(strScript, strKit);
        sandbox.bCaptureOutput = true;
        sandbox.nInputFd = fdInput;
        ChildResult result;
        RunChild(sandbox, result);
        SandboxRun run;
        run.nStatus = result.nExitStatus;
        run.strOutput = result.strOutput;
        run.strPlain = Plain(result.strOutput);
        return run;
    }

    // The sandbox that runs the script (its changes handed out afresh), its descriptors the caller's.
    ChildProgram Sandbox(const std::string &strScript, const std::string &strKit = Kit())
    {
        std::filesystem::remove_all(m_dir / "changes");
        ChildProgram sandbox;
        // The kit is kept in view even where the build tree lies below the sandbox's fresh /tmp.
        sandbox.argv = {JOM_SANDBOX, "--keep", strKit, "--bind", m_dir.Path().string(), "--changes",
                        m_dir / "changes", "--timeout", "120", "--", "/bin/sh", "-c",
                        "T='" + m_dir.Path().string() + "'; KIT='" + strKit + "'; cd \"$KIT\" || exit 99\n" + strScript};
        return sandbox;
    }

    // Where a file that the last run created or changed is found now.
    std::string Changed(const std::string &strPath) const { return m_dir / ("changes" + strPath); }

    bool Exists(const std::string &strPath) const
    {
        struct stat status;
        return lstat(Changed(strPath).c_str(), &status) == 0 && !S_ISCHR(status.st_mode);
    }

    // The run deleted a file that the host has (overlayfs marks it with a 0:0 device).
    bool Deleted(const std::string &strPath) const
    {
        struct stat status;
        return lstat(Changed(strPath).c_str(), &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == 0;
    }

    mode_t Mode(const std::string &strPath) const
    {
        struct stat status = {};
        lstat(Changed(strPath).c_str(), &status);
        return status.st_mode & 07777;
    }

    std::string Content(const std::string &strPath) const { return ReadWholeFile(Changed(strPath)); }

    TempDir m_dir;

private:
    static std::string Probe()
    {
        ChildProgram probe;
        probe.argv = {JOM_SANDBOX, "--", "/bin/true"};
        probe.bCaptureOutput = true;
        ChildResult result;
        RunChild(probe, result);
        // Any other failure is left for the test itself to show.
        return result.nExitStatus == kSandboxUnavailable ? "no root sandbox here: " + result.strOutput : "";
    }
};

// Shell lines that print "<name>=alive" or "<name>=gone" for each named shell variable that holds
// a process number (a process that ended but was not yet waited for counts as gone).
inline std::string ReportProcesses(const std::vector<std::string> &names)
{
    std::string strScript;
    for (const std::string &strName : names)
        strScript += "state=$(cut -d' ' -f3 /proc/$" + strName + "/stat 2>/dev/null)\n"
                     "if [ -n \"$state\" ] && [ \"$state\" != Z ]; then echo " + strName + "=alive; else echo " +
                     strName + "=gone; fi\n";
    return strScript;
}

// Shell lines that make another program (perl, which Debian always has) listen on the loopback
// address 127.0.0.1 at the port; they go on once it listens.
inline std::string HoldPort(const std::string &strPort)
{
    return "perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => \"127.0.0.1:" + strPort +
           "\", Listen => 1) or die \"cannot listen: $!\\n\"; exit 0 if fork; sleep 300' || exit 98\n";
}

// Defines the shell function listening_agents: it prints "listening=<port> pid=<pid>" for every
// listening TCP socket of a process that runs the installed agent /opt/Talvik/JOM/TalvikJOMAgent.
constexpr const char *kListeningAgents =
    "listening_agents() {\n"
    "  for p in /proc/[0-9]*; do\n"
    "    [ \"$(readlink \"$p/exe\")\" = /opt/Talvik/JOM/TalvikJOMAgent ] || continue\n"
    "    for s in $(readlink \"$p\"/fd/* 2>/dev/null | sed -n 's/^socket:\\[\\([0-9]*\\)\\]$/\\1/p'); do\n"
    "      for port in $(awk -v s=\"$s\" '$4 == \"0A\" && $10 == s { sub(/.*:/, \"\", $2); print $2 }' /proc/net/tcp); do\n"
    "        echo \"listening=$(printf %d \"0x$port\") pid=${p#/proc/}\"\n"
    "      done\n"
    "    done\n"
    "  done\n"
    "}\n";

// Shell lines that start the agent installed in /opt/Talvik/JOM in the background, without
// detaching (-T), its process number in $old, and go on once it listens (kListeningAgents must be
// defined first). strRunAs goes before the program, e.g. to run it as another user.
inline std::string StartInstalledAgent(const std::string &strRunAs = "")
{
    return strRunAs + " /opt/Talvik/JOM/TalvikJOMAgent -T > /dev/null 2>&1 & old=$!\n"
                      "for i in $(seq 100); do [ -n \"$(listening_agents)\" ] && break; sleep 0.1; done\n";
}

// Put before a program that the script starts in the background: it then starts with SIGINT at
// its default, as a job in a terminal's foreground has it, so that Ctrl-C can reach it. (A shell
// without job control starts its background jobs with SIGINT ignored, and the installer keeps a
// signal that was ignored at its start ignored.)
constexpr const char *kAtATerminal = "env --default-signal=INT ";

// The five certificate files an unattended installation needs in the kit.
constexpr const char *kMakeCertificates =
    "for f in jom-agent.crt jom-agent.key jom-ca.crt jom-as.crt jom-ca.crl; do echo \"test $f\" > $f; done\n";

}  // namespace installer_test
