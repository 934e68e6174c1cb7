// The file search (op 27) for a name substring, every batch of it over a loopback connection at
// level 2 (requests sent, walked, answered, received and analysed), beside GNU find printing the same
// fields of the same matches to a pipe, on the same tree in the same run.
//
// Trees: a generated one of 1,010,100 entries (100 x 100 directories of 100 files; one file in a
// hundred has the pattern in its name), and /usr as this machine has it. The counter "vs_find" is the
// search's time as a multiple of find's; "matches" must equal find's line count, or the run fails.
#include "SessionHarness.h"

#include "agent/FindFileDefs.h"
#include "platform/ChildProcess.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace
{
constexpr int kTop = 100, kSub = 100, kFiles = 100;
constexpr const char *kTreePattern = "-match-";
constexpr const char *kUsrPattern = "conf";

// The generated tree, made once and removed when the program ends.
class GeneratedTree
{
public:
    GeneratedTree()
    {
        std::string strTemplate = (std::filesystem::temp_directory_path() / "find-bench-XXXXXX").string();
        if (mkdtemp(strTemplate.data()) == nullptr)
            std::abort();
        m_strRoot = strTemplate;
        char szPath[512];
        for (int t = 0; t < kTop; ++t) {
            for (int s = 0; s < kSub; ++s) {
                snprintf(szPath, sizeof szPath, "%s/dir%03d/sub%03d", m_strRoot.c_str(), t, s);
                std::filesystem::create_directories(szPath);
                const int fdDir = open(szPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                for (int f = 0; f < kFiles; ++f) {
                    char szName[64];
                    snprintf(szName, sizeof szName, "data-%03d%s%02d.log", f, f == 42 ? kTreePattern : "-", s);
                    const int fd = openat(fdDir, szName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd >= 0)
                        close(fd);
                }
                close(fdDir);
            }
        }
    }
    ~GeneratedTree()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }
    std::string m_strRoot;
};

const std::string &Root(int nTree)
{
    static const GeneratedTree tree;
    static const std::string strUsr = "/usr";
    return nTree == 0 ? tree.m_strRoot : strUsr;
}

const char *Pattern(int nTree)
{
    return nTree == 0 ? kTreePattern : kUsrPattern;
}

// find's time and match count per tree, from the baseline that runs first.
std::map<int, std::pair<double, long>> g_baseline;

// GNU find printing name, directory, size, owner and group, the three dates, type and mode of each
// match; the lines counted as they come through the pipe.
long FindMatches(const std::string &strRoot, const char *szPattern)
{
    ChildProgram program;
    program.argv = {"/usr/bin/find", strRoot, "-name", std::string("*") + szPattern + "*", "-printf",
                    "%f %h %s %u,%g %a %c %t %y %M\\n"};
    program.bCaptureOutput = true;
    program.nMaxOutput = size_t(1) << 30;
    ChildResult result;
    if (!RunChild(program, result))
        return -1;
    return long(std::count(result.strOutput.begin(), result.strOutput.end(), '\n'));
}

void BM_GnuFind(benchmark::State &state)
{
    const int nTree = int(state.range(0));
    const std::string &strRoot = Root(nTree);
    long nMatches = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        nMatches = FindMatches(strRoot, Pattern(nTree));
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (nMatches < 0) {
        state.SkipWithError("find failed");
        return;
    }
    g_baseline[nTree] = {dSeconds / double(state.iterations()), nMatches};
    state.counters["matches"] = double(nMatches);
}

// Every batch of one search: 1000 files or 2 seconds a reply, until the walk is done.
long AgentMatches(CSessionHarness &h, const std::string &strRoot, const char *szPattern)
{
    long nMatches = 0;
    for (unsigned nFlags = SEA_NAME_START | SEA_NAME_CASE;; nFlags = SEA_NAME_CASE) {
        CSvrTrans request;
        NewRequest(request, MSG_SVR_FIND_FILE);
        CTransStringArray info;
        info.SetAt(SEA_INFO_NAME, szPattern);
        info.SetAt(SEA_INFO_NAME_FLAGS, std::to_string(nFlags).c_str());
        info.SetAt(SEA_INFO_DATE_TO, "0");
        request.AddSearchInfo(info);
        request.AddAddress(strRoot.c_str());
        request.AddCount1(2000);
        request.AddCount3(1000);
        const Replies replies = h.Exchange(request);
        if (replies.size() != 1)
            return -1;
        nMatches += replies[0]->StringArrayNames().GetSize() / 10;
        if (replies[0]->UIntMoreData() != 2)
            return nMatches;
    }
}

void BM_AgentFind(benchmark::State &state)
{
    const int nTree = int(state.range(0));
    const std::string &strRoot = Root(nTree);
    CSessionHarness h;
    h.LogIn();
    long nMatches = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        nMatches = AgentMatches(h, strRoot, Pattern(nTree));
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["matches"] = double(nMatches);
    const auto it = g_baseline.find(nTree);
    if (it == g_baseline.end() || nMatches != it->second.second) {
        state.SkipWithError("the search did not find what find found");
        return;
    }
    state.counters["vs_find"] = dSeconds / double(state.iterations()) / it->second.first;
}

// Tree 0 is the generated one, tree 1 /usr. Each baseline runs before the search it is compared with.
BENCHMARK(BM_GnuFind)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1);
BENCHMARK(BM_AgentFind)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1);
BENCHMARK(BM_GnuFind)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1);
BENCHMARK(BM_AgentFind)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1);
} // namespace
