/*
 * Runs the agent program as a child process in a temporary directory of its own, for tests. The
 * constructor makes the directory, links the program into it and writes a default configuration.
 * Configure picks a fresh port on every call. Start launches the agent with -T and polls until the
 * kernel shows the agent's own listener on that port, retrying when the bind races another test.
 * Running, WaitStopped and Stop reap the child. Run executes one-shot invocations and returns
 * their exit status. Preload and ShiftClock add libraries and a shifted clock to the next start.
 */
#include "TestAgent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr const char *kProgramName = "TalvikJOMAgent";
constexpr const char *kOutputName = "agent-output.txt";
constexpr const char *kShiftName = "clock-shift.txt";
constexpr std::chrono::seconds kStartLimit{10};

// A port no one listens on right now (the system's choice).
uint16_t FreePort()
{
    // The socket is closed at once, so the port is only likely to be free; Start retries when
    // another process takes it first.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &nLength);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the write end of a close-on-exec pipe is closed in every process: the child that
// holds it has run its program (or ended).
void AwaitExec(int fdReadEnd)
{
    for (;;) {
        char c;
        // Read returns 0 only once every copy of the write end is closed: the child's copy closes
        // at execve through O_CLOEXEC, or when it exits. EINTR is retried; any other error ends
        // the wait.
        const ssize_t n = read(fdReadEnd, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

// Starts the program with argv in dir, standard output and error appended to outputPath, standard
// input from /dev/null: the child's id, or -1. The child ends with the test process (also one that
// is killed), so no agent outlives its test. The call returns once the child runs the program: until
// then it still holds this process's descriptors, another program's listener among them.
pid_t Spawn(const std::string &dir, const std::vector<std::string> &args, const std::string &outputPath,
            const std::vector<std::string> &extraEnvironment = {})
{
    // The test's own environment, with the extra settings in place of any of the same name.
    const auto name = [](const std::string &entry) { return entry.substr(0, entry.find('=') + 1); };
    // Extras come first, then each inherited entry whose name (the text through '=') no extra has.
    // Extra "LD_PRELOAD=a.so" with inherited "LD_PRELOAD=b.so" and "HOME=/root" gives
    // LD_PRELOAD=a.so, HOME=/root.
    std::vector<std::string> environment(extraEnvironment);
    for (char **ppEntry = environ; *ppEntry; ++ppEntry) {
        const std::string entry = *ppEntry;
        if (std::none_of(extraEnvironment.begin(), extraEnvironment.end(),
                         [&](const std::string &extra) { return name(extra) == name(entry); }))
            environment.push_back(entry);
    }
    // envp and argv point into environment and args, which must stay unchanged until execve.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int execPipe[2] = {-1, -1};
    const bool bPipe = pipe2(execPipe, O_CLOEXEC) == 0;
    // Taken before fork: if the parent dies before prctl takes effect, getppid no longer matches
    // and the child exits instead of running unowned.
    const pid_t parent = getpid();
    // No fork unless all three descriptors exist, so -1 means no child was made.
    const pid_t pid = input >= 0 && output >= 0 && bPipe ? fork() : -1;
    if (pid == 0) {
        // Only calls that are safe between fork and exec in a process with threads.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || chdir(dir.c_str()) != 0 ||
            dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0)
            _exit(127);
        // execve returns only on failure. _exit(127) then keeps the child from running the
        // parent's exit handlers; the caller sees exit status 127.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (bPipe) {
        // The parent's write end must close first, or read would never see end of file.
        close(execPipe[1]);
        if (pid > 0)
            AwaitExec(execPipe[0]);
        close(execPipe[0]);
    }
    if (input >= 0)
        close(input);
    if (output >= 0)
        close(output);
    return pid;
}
} // namespace

CTestAgent::CTestAgent()
{
    // mkdtemp fills in the XXXXXX in place, so the array then holds the directory's name.
    char szTemplate[] = "/tmp/jom-agent-XXXXXX";
    if (!mkdtemp(szTemplate)) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    m_dir = szTemplate;
    std::error_code error;
    std::filesystem::create_symlink(JOM_AGENT_PROGRAM, Path(kProgramName), error);
    if (error)
        ADD_FAILURE() << "cannot link the program: " << error.message();
    // Writes the default configuration at once, so Run and Start work even if the test never calls
    // Configure.
    Configure();
}

CTestAgent::~CTestAgent()
{
    // The agent is stopped before the directory is removed; removal errors are ignored.
    Stop();
    std::error_code error;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, error);
}

void CTestAgent::Configure(const std::vector<std::string> &lines)
{
    m_configLines = lines;
    m_wPort = FreePort();
    bool bLocalBind = false;
    bool bSSL = false;
    for (const std::string &line : lines) {
        // rfind(prefix, 0) == 0 is a prefix test. A default line is written only when the caller's
        // lines do not set that key.
        bLocalBind = bLocalBind || line.rfind("LOCAL_BIND", 0) == 0;
        bSSL = bSSL || line.rfind("SSL ", 0) == 0;
    }
    // trunc rewrites the whole file: PORT_NO first, then the defaults, then the caller's lines.
    std::ofstream config(Path("TalvikJOMAgent.cfg"), std::ios::trunc);
    config << "PORT_NO " << m_wPort << "\n";
    if (!bLocalBind)
        config << "LOCAL_BIND 1\n";
    if (!bSSL)
        config << "SSL 0\n";
    for (const std::string &line : lines)
        config << line << "\n";
}

int CTestAgent::Run(const std::vector<std::string> &args, std::string *pOutput)
{
    const std::string outputPath = Path("run-output.txt");
    // Spawn appends, so the old file is removed to leave only this run's output.
    std::filesystem::remove(outputPath);
    std::vector<std::string> argv{Path(kProgramName)};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = Spawn(m_dir, argv, outputPath);
    int nStatus = -1;
    if (pid < 0 || waitpid(pid, &nStatus, 0) != pid)
        return -1;
    if (pOutput)
        *pOutput = ReadFile(outputPath);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

bool CTestAgent::InstallKey(int nSlot, const std::string &key)
{
    std::string output;
    // Slot 2 runs the program with "-K2" followed by the key.
    const int nStatus = Run({"-K" + std::to_string(nSlot), key}, &output);
    if (nStatus != 0)
        ADD_FAILURE() << "-K" << nSlot << " exited " << nStatus << ":\n" << output;
    return nStatus == 0;
}

bool CTestAgent::Start(const std::vector<std::string> &args)
{
    constexpr int kTries = 3;
    for (int nTry = 1;; ++nTry) {
        if (StartOnce(args))
            return true;
        // Only a bind error is retried, up to 3 starts. Each retry removes the old output and
        // picks a new port, so the next check sees only the new run.
        if (nTry == kTries || Output().find("Error binding socket") == std::string::npos)
            break;
        // Another test's program took the port between its choice and the agent's bind.
        std::filesystem::remove(Path(kOutputName));
        Configure(m_configLines);
    }
    ADD_FAILURE() << "the agent did not start listening on port " << m_wPort << ":\n" << Output();
    return false;
}

bool CTestAgent::StartOnce(const std::vector<std::string> &args)
{
    // Any earlier agent is killed and reaped before a new one starts.
    Stop();
    std::vector<std::string> argv{Path(kProgramName), "-T"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> preloads = m_preloads;
    std::vector<std::string> environment = m_preloadEnvironment;
    // The clock-shift library comes after the test's own preloads, and its variable names the
    // shift file in the agent's directory.
    if (m_bClockShifted) {
        preloads.push_back(JOM_CLOCK_SHIFT_LIBRARY);
        environment.push_back("JOM_TEST_CLOCK_SHIFT=" + Path(kShiftName));
    }
    if (!preloads.empty()) {
        std::string preload;
        for (const std::string &library : preloads)
            preload += (preload.empty() ? "" : ":") + library;
        // The stand-ins come before the sanitizer's runtime, which must then not insist on being first.
        const char *szAsan = getenv("ASAN_OPTIONS");
        environment.push_back("LD_PRELOAD=" + preload);
        // The test's own ASAN_OPTIONS are kept, with the link-order check appended.
        environment.push_back(std::string("ASAN_OPTIONS=") + (szAsan ? szAsan : "") + ":verify_asan_link_order=0");
    }
    m_pid = Spawn(m_dir, argv, Path(kOutputName), environment);
    const Clock::time_point deadline = Clock::now() + kStartLimit;
    // Polls every 10 ms until the agent's listener shows, the child exits (Running reaps it), or
    // 10 s pass.
    while (m_pid > 0 && Running() && Clock::now() < deadline) {
        if (Listening())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
}

// Listening sockets show in the kernel's table with state 0A, the address in hexadecimal and the
// socket's inode in the tenth field; only a socket among the agent's own descriptors is its own.
bool CTestAgent::Listening() const
{
    std::ifstream table("/proc/net/tcp");
    char szPort[8];
    // Four upper-case hexadecimal digits, as in the table: port 8080 gives ":1F90".
    snprintf(szPort, sizeof szPort, ":%04X", m_wPort);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The local field reads like "0100007F:1F90", so only its last five characters are
        // compared.
        if (state != "0A" || local.size() <= 5 || local.compare(local.size() - 5, 5, szPort) != 0)
            continue;
        const std::string socketName = "socket:[" + inode + "]";
        std::error_code error;
        // A socket descriptor's link reads "socket:[<inode>]", so a match ties the listener to the
        // agent's pid and not to another process on the same port.
        for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", error))
            if (std::filesystem::read_symlink(entry.path(), error).string() == socketName)
                return true;
    }
    return false;
}

bool CTestAgent::Running()
{
    if (m_pid <= 0)
        return false;
    int nStatus = 0;
    // 0 while the child runs. A wait error also counts as running; a reaped child clears m_pid.
    if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void CTestAgent::ShiftClock(long long nSeconds)
{
    m_bClockShifted = true;
    // Shifts add up: ShiftClock(60) then ShiftClock(-10) writes 50. The flag makes every later
    // start preload the clock library.
    m_nClockShift += nSeconds;
    // Replaced whole, so the agent never reads half a number.
    const std::string temporary = Path(kShiftName) + ".new";
    {
        // The inner scope closes the stream, so the number is on disk before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << m_nClockShift << "\n";
    }
    std::error_code error;
    std::filesystem::rename(temporary, Path(kShiftName), error);
    if (error)
        ADD_FAILURE() << "cannot shift the agent's clock: " << error.message();
}

void CTestAgent::Preload(const std::string &library, const std::vector<std::string> &environment)
{
    // Preloads add up across calls and apply from the next Start on.
    m_preloads.push_back(library);
    m_preloadEnvironment.insert(m_preloadEnvironment.end(), environment.begin(), environment.end());
}

bool CTestAgent::WaitStopped(int nWaitMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nWaitMs);
    while (m_pid > 0) {
        int nStatus = 0;
        // WUNTRACED reports a stop, such as a SIGSTOP raised by a preloaded library. An exit
        // instead reaps the child and ends the wait with false.
        const pid_t pid = waitpid(m_pid, &nStatus, WNOHANG | WUNTRACED);
        if (pid == m_pid && WIFSTOPPED(nStatus))
            return true;
        if (pid == m_pid) {
            m_pid = -1;
            break;
        }
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int CTestAgent::Stop(int nSignal)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, nSignal);
    // SIGCONT follows the signal, so an agent held stopped can act on it and be reaped by the
    // blocking wait.
    kill(m_pid, SIGCONT);
    int nStatus = -1;
    waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
    return nStatus;
}

std::string CTestAgent::Output() const
{
    return ReadFile(Path(kOutputName));
}

bool CTestAgent::WaitForOutput(const std::string &text, int nWaitMs) const
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nWaitMs);
    // The do-while looks at the output at least once, even with nWaitMs 0.
    do {
        if (Output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}
