// The real TalvikJOMAgent program, run in a temporary program directory of its own.
//
//   CTestAgent agent;                  // a fresh directory with the program linked into it
//   agent.Configure({"SSL 0"});        // TalvikJOMAgent.cfg: a free loopback port, then the lines
//   agent.InstallKey(0, "a key");      // -K0 "a key", as an operator would
//   ASSERT_TRUE(agent.Start());        // -T: in the foreground, until it listens
//   CTestConsole console;              // TestConsole.h
//   console.Connect(agent.Port());
//
// The program lies in the directory as a symbolic link, so its key files, configuration and log are
// those of the directory. What it writes to standard output and standard error goes to a file there
// (Output()). The destructor ends a running agent and removes the directory; an agent also ends when
// the thread that started it does (so a test process that is killed leaves no agent behind): start it
// from the test's main thread.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <cstdint>
#include <string>
#include <vector>

class CTestAgent
{
public:
    CTestAgent();
    ~CTestAgent();
    CTestAgent(const CTestAgent &) = delete;
    CTestAgent &operator=(const CTestAgent &) = delete;

    const std::string &Dir() const { return m_dir; }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    uint16_t Port() const { return m_wPort; }

    // Writes TalvikJOMAgent.cfg: PORT_NO with a free port, LOCAL_BIND 1 and SSL 0 unless the lines
    // set them, then the lines.
    void Configure(const std::vector<std::string> &lines = {});
    // Runs the program with these arguments to its end: its exit status (-1 when it could not be
    // run), its output in *pOutput.
    int Run(const std::vector<std::string> &args, std::string *pOutput = nullptr);
    // -K<slot> <key>; true when the program stored it.
    bool InstallKey(int nSlot, const std::string &key);

    // Starts the agent in the foreground (-T, then args) and waits until it listens on Port(); false
    // (with the output in the test log) when it ended or did not listen within a few seconds. The
    // free port is only free when it was chosen: when another program took it first, the agent is
    // started again on a new one (Port() changes), and a listener of another program on the port
    // never counts as the agent's.
    bool Start(const std::vector<std::string> &args = {});
    // Moves the agent's wall clock nSeconds ahead (shifts add up) without touching the system's: an
    // agent started after the first call reads its time through a stand-in (ClockShift.c), so call
    // ShiftClock(0) before Start to move its clock later.
    void ShiftClock(long long nSeconds);
    // A stand-in library (SyncWatch.c ...) loaded before the agent's own by the next Start, with
    // these settings (NAME=value) in its environment.
    void Preload(const std::string &library, const std::vector<std::string> &environment);
    // Ends the agent with nSignal (continued, should it be stopped): its wait status, or -1 when
    // none ran.
    int Stop(int nSignal = SIGTERM);
    bool Running();
    // Waits until the agent has stopped (SIGSTOP); false when it ended or ran on for nWaitMs.
    bool WaitStopped(int nWaitMs);
    pid_t Pid() const { return m_pid; }
    // What the agent has written so far.
    std::string Output() const;
    // Waits until Output() contains text; false after nWaitMs.
    bool WaitForOutput(const std::string &text, int nWaitMs = 5000) const;

private:
    bool Listening() const;
    bool StartOnce(const std::vector<std::string> &args);

    std::string m_dir;
    std::vector<std::string> m_configLines;
    uint16_t m_wPort = 0;
    pid_t m_pid = -1;
    bool m_bClockShifted = false;
    long long m_nClockShift = 0;
    std::vector<std::string> m_preloads;
    std::vector<std::string> m_preloadEnvironment;
};
