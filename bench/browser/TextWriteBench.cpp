// A small text written over a file by the real agent (BROWSE_WRITE_TEXT) beside its baselines in the
// same run: the same bytes written by one BROWSE_WRITE_BINARY chunk at offset 0, which opens, writes
// and closes the file and does nothing else, and the same text write on a quiet host. Before a file
// is replaced, the agent asks whether anyone holds it open and looks for mounts of it in every mount
// namespace, so the host is crowded three ways:
//  - processes: 3,000 more processes sleeping on it;
//  - namespaces x mounts: processes each in a mount namespace of its own with that many mounts
//    more, a third each a tmpfs, a directory and a file of the bench's own file system bound onto
//    others (as a container gets its volumes and /etc/hosts), beside the copies of the host's;
//  - churn: meanwhile, namespaces like those made and torn down one after another, so many a second
//    (CHURN_UNPACED: as fast as they can be).
// The files lie on a tmpfs (/dev/shm) where there is one, so that the disk's syncs do not hide the
// look's cost.
//  - "ms" is the time of one request, from the send to the reply, as the console sees it.
//  - "vs_chunk" is the text write's time as a multiple of the chunk's on the same host.
//  - "vs_quiet" is its time as a multiple of the text write's on the quiet host.
// The look for mounts alone is timed too, each way it can be made (watched, listed at each look,
// through the processes as on kernels before 6.12), beside the chunk write: "vs_chunk" again.
// Each baseline runs before what is compared with it.
#include "TestAgent.h"
#include "TestConsole.h"

#include "agent/Browser.h"
#include "platform/Descriptor.h"
#include "platform/MountedFiles.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{
constexpr const char *kKey = "text write bench key";
const std::vector<std::string> kLines = {"# written by the bench", "setting = value", "last line"};
constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string &strWhat)
{
    fprintf(stderr, "text_write_bench: %s\n", strWhat.c_str());
    std::exit(1);
}

// Where the bench's files lie: on /dev/shm when it is a tmpfs, else in the temporary directory.
std::string BenchDirectory()
{
    struct statfs fs;
    const bool bShm =
        statfs("/dev/shm", &fs) == 0 && long(fs.f_type) == TMPFS_MAGIC_NUMBER && access("/dev/shm", W_OK) == 0;
    const std::filesystem::path where =
        bShm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string strTemplate = (where / "text-write-bench-XXXXXX").string();
    if (mkdtemp(strTemplate.data()) == nullptr)
        Fail("no temporary directory");
    return strTemplate;
}

// The host's crowd: (processes, namespaces, mounts in each, churn).
using Crowd = std::tuple<int64_t, int64_t, int64_t, int64_t>;
constexpr int64_t CHURN_UNPACED = 1000000;

// The agent and its console, and the processes that crowd the host, for the whole run.
class CBench
{
public:
    CBench()
    {
        signal(SIGPIPE, SIG_IGN);
        m_strRoot = BenchDirectory();
        if (!m_agent.InstallKey(0, kKey) || !m_agent.Start())
            Abandon("the agent did not start:\n" + m_agent.Output());
        if (!m_console.Connect(m_agent.Port()) || !m_console.LogIn(kKey).bLoggedIn)
            Abandon("the console could not log in:\n" + m_agent.Output());
    }
    ~CBench()
    {
        Set(Crowd{});
        m_console.Close();
        m_agent.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }

    [[noreturn]] void Abandon(const std::string &strWhat)
    {
        Set(Crowd{});
        m_agent.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
        Fail(strWhat);
    }

    // Makes the host's crowd what the benchmark's arguments say.
    void Set(const Crowd &crowd)
    {
        const auto [nProcesses, nNamespaces, nMounts, nChurn] = crowd;
        if (nMounts != m_nMounts) {
            Resize(m_namespaces, 0, nullptr);
            Resize(m_churn, 0, nullptr);
            m_nMounts = nMounts;
            Prepare();
        }
        Resize(m_sleepers, size_t(nProcesses), [](CBench &) {
            for (;;)
                pause();
        });
        // Their mounts are made before they count as there.
        Resize(m_namespaces, size_t(nNamespaces), [](CBench &) {
            for (;;)
                pause();
        });
        if (nChurn != m_nChurn)
            Resize(m_churn, 0, nullptr);
        m_nChurn = nChurn;
        Resize(m_churn, nChurn ? 1 : 0, [](CBench &bench) {
            const auto interval = std::chrono::microseconds(1000000 / bench.m_nChurn);
            for (auto next = Clock::now();; next += interval) {
                const pid_t pid = fork();
                if (pid == 0) {
                    bench.OwnNamespace();
                    _exit(0);
                }
                if (pid > 0)
                    waitpid(pid, nullptr, 0);
                std::this_thread::sleep_until(next + interval);
            }
        });
    }

    std::string File(const char *szName) const { return m_strRoot + "/" + szName; }
    CTestConsole &Console() { return m_console; }

private:
    // What the namespaces' mounts need: a directory each to mount on, and the directories and files
    // bound.
    void Prepare()
    {
        for (int64_t n = 0; n < m_nMounts; ++n) {
            const std::string strN = std::to_string(n);
            mkdir(File(("on-" + strN).c_str()).c_str(), 0755);
            mkdir(File(("dir-" + strN).c_str()).c_str(), 0755);
            CDescriptor(open(File(("file-" + strN).c_str()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            CDescriptor(open(File(("view-" + strN).c_str()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }

    // This process in a mount namespace of its own with the mounts.
    void OwnNamespace()
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(1);
        for (int64_t n = 0; n < m_nMounts; ++n) {
            const std::string strN = std::to_string(n);
            const std::string strOn = File(("on-" + strN).c_str());
            const bool bMounted =
                n % 3 == 0   ? mount("tmpfs", strOn.c_str(), "tmpfs", 0, "size=64k") == 0
                : n % 3 == 1 ? mount(File(("dir-" + strN).c_str()).c_str(), strOn.c_str(), nullptr, MS_BIND, 0) == 0
                             : mount(File(("file-" + strN).c_str()).c_str(), File(("view-" + strN).c_str()).c_str(),
                                     nullptr, MS_BIND, nullptr) == 0;
            if (!bMounted)
                _exit(1);
        }
    }

    // Makes the processes of a kind nCount, each running body and ending with this program; a
    // namespace's process has made its mounts when this returns.
    void Resize(std::vector<pid_t> &pids, size_t nCount, void (*pfnBody)(CBench &))
    {
        while (pids.size() > nCount) {
            kill(pids.back(), SIGKILL);
            waitpid(pids.back(), nullptr, 0);
            pids.pop_back();
        }
        while (pids.size() < nCount) {
            int aReady[2];
            if (pipe2(aReady, O_CLOEXEC) != 0)
                Abandon("no pipe");
            const pid_t pid = fork();
            if (pid < 0)
                Abandon("no room for " + std::to_string(nCount) + " processes");
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(aReady[0]);
                if (&pids == &m_namespaces)
                    OwnNamespace();
                if (write(aReady[1], "y", 1) != 1)
                    _exit(1);
                close(aReady[1]);
                pfnBody(*this);
            }
            close(aReady[1]);
            char c = 0;
            const bool bReady = read(aReady[0], &c, 1) == 1;
            close(aReady[0]);
            if (!bReady)
                Abandon("a crowd's process could not make its mounts");
            pids.push_back(pid);
        }
    }

    std::string m_strRoot;
    CTestAgent m_agent;
    CTestConsole m_console;
    int64_t m_nMounts = 0;
    int64_t m_nChurn = 0;
    std::vector<pid_t> m_sleepers;
    std::vector<pid_t> m_namespaces;
    std::vector<pid_t> m_churn;
};

CBench &Bench()
{
    static CBench bench;
    return bench;
}

Crowd CrowdOf(const benchmark::State &state)
{
    return Crowd{state.range(0), state.range(1), state.range(2), state.range(3)};
}

// The chunk's time, by crowd, and the text write's on the quiet host.
std::map<Crowd, double> g_chunkSeconds;
double g_dQuietTextSeconds = 0;

// Sends the request and waits for its reply; its time, or the run ends when it was not done.
double Timed(CSvrTrans &request, const char *szWhat)
{
    CSvrTrans reply;
    const auto start = Clock::now();
    if (!Bench().Console().Call(request, reply, 60000) || reply.UIntStatus() != 1)
        Bench().Abandon(std::string("the ") + szWhat + " failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Text()
{
    std::string strText;
    for (const std::string &strLine : kLines)
        strText += strLine + "\n";
    return strText;
}

// The mean of dTotal over the iterations, reported as "ms", as "vs_chunk" once the chunk write has
// run on the same host, and with bText as "vs_quiet".
double Report(benchmark::State &state, double dTotal, bool bText)
{
    const double dSeconds = dTotal / double(state.iterations());
    state.counters["ms"] = 1000 * dSeconds;
    const auto chunk = g_chunkSeconds.find(CrowdOf(state));
    if (chunk != g_chunkSeconds.end())
        state.counters["vs_chunk"] = dSeconds / chunk->second;
    if (bText && g_dQuietTextSeconds > 0)
        state.counters["vs_quiet"] = dSeconds / g_dQuietTextSeconds;
    return dSeconds;
}

// Times a browser request that fill(request) completes, once an iteration; the mean, as Report.
template <typename Fill>
double TimeRequests(benchmark::State &state, const char *szWhat, bool bText, Fill fill)
{
    double dTotal = 0;
    for (auto _ : state) {
        CSvrTrans request;
        NewRequest(request, MSG_SVR_BROWSER, 3);
        fill(request);
        const double dSeconds = Timed(request, szWhat);
        state.SetIterationTime(dSeconds);
        dTotal += dSeconds;
    }
    return Report(state, dTotal, bText);
}

void BM_ChunkWrite(benchmark::State &state)
{
    Bench().Set(CrowdOf(state));
    const std::string strText = Text();
    const ByteString data(strText.begin(), strText.end());
    g_chunkSeconds.erase(CrowdOf(state));  // the baseline is this run's own
    const double dSeconds = TimeRequests(state, "chunk write", false, [&data](CSvrTrans &request) {
        request.AddMessage(BROWSE_WRITE_BINARY);
        request.AddAddress(Bench().File("chunk").c_str());
        request.AddOffset(0);
        request.AddLength(unsigned(data.size()));
        AddConsoleBinary(request, SVR_IC_BINARY_SECTION, data);
    });
    g_chunkSeconds[CrowdOf(state)] = dSeconds;
}

void BM_TextWrite(benchmark::State &state)
{
    const Crowd crowd = CrowdOf(state);
    Bench().Set(crowd);
    CTransStringArray lines;
    for (size_t i = 0; i < kLines.size(); ++i)
        lines.SetAt(int(i), kLines[i].c_str());
    // The first write on a new host learns its mounts, as the agent's first does.
    const auto fill = [&lines](CSvrTrans &request) {
        request.AddMessage(BROWSE_WRITE_TEXT);
        request.AddAddress(Bench().File("text").c_str());
        request.AddScriptInput(lines);
    };
    CSvrTrans first;
    NewRequest(first, MSG_SVR_BROWSER, 3);
    fill(first);
    Timed(first, "text write");
    const double dSeconds = TimeRequests(state, "text write", true, fill);
    if (crowd == Crowd{})
        g_dQuietTextSeconds = dSeconds;
}

// The look for mounts of a file, in this process; the fifth argument the way (MountWay).
void BM_MountLook(benchmark::State &state)
{
    Bench().Set(CrowdOf(state));
    const MountWay eWay = MountWay(state.range(4));
    const CDescriptor file(open(Bench().File("text").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    FileMountsBy(file.Get(), eWay);
    double dTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const MountCheck eCheck = FileMountsBy(file.Get(), eWay);
        dTotal += std::chrono::duration<double>(Clock::now() - start).count();
        if (eCheck != MOUNTS_NONE)
            Bench().Abandon("the bench's own file is not taken for one that nothing mounts");
    }
    Report(state, dTotal, false);
}

// The hosts: quiet, 3,000 processes, 50 and 200 namespaces of 25 mounts each, 200 with 20 namespaces
// a second made and torn down, and with as many as can be.
void Hosts(benchmark::internal::Benchmark *pBench)
{
    pBench->ArgNames({"processes", "namespaces", "mounts", "churn"});
    for (const Crowd &crowd : {Crowd{0, 0, 0, 0}, Crowd{3000, 0, 0, 0}, Crowd{0, 50, 25, 0}, Crowd{0, 200, 25, 0},
                               Crowd{0, 200, 25, 20}, Crowd{0, 200, 25, CHURN_UNPACED}})
        pBench->Args({std::get<0>(crowd), std::get<1>(crowd), std::get<2>(crowd), std::get<3>(crowd)});
}

void LookHosts(benchmark::internal::Benchmark *pBench)
{
    pBench->ArgNames({"processes", "namespaces", "mounts", "churn", "way"});
    for (const int64_t nWay : {int64_t(MOUNTS_WATCHED), int64_t(MOUNTS_LISTED), int64_t(MOUNTS_PROCESSES)})
        for (const std::vector<int64_t> &crowd :
             {std::vector<int64_t>{0, 0, 0, 0}, {0, 200, 25, 0}, {0, 200, 25, 20}, {0, 200, 25, CHURN_UNPACED}})
            pBench->Args({crowd[0], crowd[1], crowd[2], crowd[3], nWay});
}
} // namespace

// Each host's chunk write before its text write; the quiet text write first of the text writes.
BENCHMARK(BM_ChunkWrite)->Apply(Hosts)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TextWrite)->Apply(Hosts)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MountLook)->Apply(LookHosts)->Unit(benchmark::kMillisecond)->UseRealTime();
