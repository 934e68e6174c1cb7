// A small text written over a file by the real agent (BROWSE_WRITE_TEXT) beside its baseline in the
// same run: the same bytes written by one BROWSE_WRITE_BINARY chunk at offset 0, which opens, writes
// and closes the file and does nothing else. Both run on a quiet host and with 3,000 more processes
// sleeping on it: before a file is replaced, the agent asks whether anyone holds it open and looks
// for mounts of it in every mount namespace (on kernels without the kernel's list of namespaces,
// through every process under /proc).
//  - "ms" is the time of one request, from the send to the reply, as the console sees it.
//  - "vs_chunk" is the text write's time as a multiple of the chunk's with as many processes.
// The look for mounts alone is timed too, both ways it can be made (FileMounts, and through the
// processes as on kernels before 6.12), beside the chunk write: "vs_chunk" again.
// Each baseline runs before what is compared with it.
#include "TestAgent.h"
#include "TestConsole.h"

#include "agent/Browser.h"
#include "platform/Descriptor.h"
#include "platform/MountedFiles.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{
constexpr const char *kKey = "text write bench key";
const std::vector<std::string> kLines = {"# written by the bench", "setting = value", "last line"};

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string &strWhat)
{
    fprintf(stderr, "text_write_bench: %s\n", strWhat.c_str());
    std::exit(1);
}

// The agent and its console, and the processes that crowd the host, for the whole run.
class CBench
{
public:
    CBench()
    {
        signal(SIGPIPE, SIG_IGN);
        std::string strTemplate = (std::filesystem::temp_directory_path() / "text-write-bench-XXXXXX").string();
        if (mkdtemp(strTemplate.data()) == nullptr)
            Fail("no temporary directory");
        m_strRoot = strTemplate;
        if (!m_agent.InstallKey(0, kKey) || !m_agent.Start())
            Abandon("the agent did not start:\n" + m_agent.Output());
        if (!m_console.Connect(m_agent.Port()) || !m_console.LogIn(kKey).bLoggedIn)
            Abandon("the console could not log in:\n" + m_agent.Output());
    }
    ~CBench()
    {
        Crowd(0);
        m_console.Close();
        m_agent.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }

    [[noreturn]] void Abandon(const std::string &strWhat)
    {
        Crowd(0);
        m_agent.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
        Fail(strWhat);
    }

    // Makes the processes sleeping beside the agent nCount, each ending with this program.
    void Crowd(size_t nCount)
    {
        while (m_crowd.size() > nCount) {
            kill(m_crowd.back(), SIGKILL);
            waitpid(m_crowd.back(), nullptr, 0);
            m_crowd.pop_back();
        }
        while (m_crowd.size() < nCount) {
            const pid_t pid = fork();
            if (pid < 0)
                Abandon("no room for " + std::to_string(nCount) + " processes");
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    pause();
            }
            m_crowd.push_back(pid);
        }
    }

    std::string File(const char *szName) const { return m_strRoot + "/" + szName; }
    CTestConsole &Console() { return m_console; }

private:
    std::string m_strRoot;
    CTestAgent m_agent;
    CTestConsole m_console;
    std::vector<pid_t> m_crowd;
};

CBench &Bench()
{
    static CBench bench;
    return bench;
}

// The chunk's time, by the number of processes.
std::map<int64_t, double> g_chunkSeconds;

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

// The mean of dTotal over the iterations, reported as "ms" and, once the chunk write has run with as
// many processes, as "vs_chunk".
double Report(benchmark::State &state, double dTotal)
{
    const double dSeconds = dTotal / double(state.iterations());
    state.counters["ms"] = 1000 * dSeconds;
    const auto chunk = g_chunkSeconds.find(state.range(0));
    if (chunk != g_chunkSeconds.end())
        state.counters["vs_chunk"] = dSeconds / chunk->second;
    return dSeconds;
}

// Times a browser request that fill(request) completes, once an iteration; the mean, as Report.
template <typename Fill>
double TimeRequests(benchmark::State &state, const char *szWhat, Fill fill)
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
    return Report(state, dTotal);
}

// Argument: the processes sleeping beside the agent.
void BM_ChunkWrite(benchmark::State &state)
{
    Bench().Crowd(size_t(state.range(0)));
    const std::string strText = Text();
    const ByteString data(strText.begin(), strText.end());
    g_chunkSeconds.erase(state.range(0));  // the baseline is this run's own
    const double dSeconds = TimeRequests(state, "chunk write", [&data](CSvrTrans &request) {
        request.AddMessage(BROWSE_WRITE_BINARY);
        request.AddAddress(Bench().File("chunk").c_str());
        request.AddOffset(0);
        request.AddLength(unsigned(data.size()));
        AddConsoleBinary(request, SVR_IC_BINARY_SECTION, data);
    });
    g_chunkSeconds[state.range(0)] = dSeconds;
}

void BM_TextWrite(benchmark::State &state)
{
    Bench().Crowd(size_t(state.range(0)));
    CTransStringArray lines;
    for (size_t i = 0; i < kLines.size(); ++i)
        lines.SetAt(int(i), kLines[i].c_str());
    TimeRequests(state, "text write", [&lines](CSvrTrans &request) {
        request.AddMessage(BROWSE_WRITE_TEXT);
        request.AddAddress(Bench().File("text").c_str());
        request.AddScriptInput(lines);
    });
}

// The look for mounts of a file, in this process; argument 1 for the way through the processes.
void BM_MountLook(benchmark::State &state)
{
    const size_t nProcesses = size_t(state.range(0));
    Bench().Crowd(nProcesses);
    const CDescriptor file(open(Bench().File("text").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    double dTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const MountCheck eCheck = state.range(1) ? FileMountsFromProcesses(file.Get()) : FileMounts(file.Get());
        dTotal += std::chrono::duration<double>(Clock::now() - start).count();
        if (eCheck != MOUNTS_NONE)
            Bench().Abandon("the bench's own file is taken for a mounted one");
    }
    Report(state, dTotal);
}
} // namespace

BENCHMARK(BM_ChunkWrite)->ArgName("processes")->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TextWrite)->ArgName("processes")->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ChunkWrite)->ArgName("processes")->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TextWrite)->ArgName("processes")->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MountLook)->ArgNames({"processes", "by_processes"})->Args({0, 0})->Args({0, 1})->Args({3000, 0})
    ->Args({3000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
