// Records per second of the scanner on a generated 100 MB log, beside `grep -c ''` (which only counts
// the lines) on the same file in the same run. The counter "vs_grep" is the scanner's throughput as a
// share of grep's.
#include "syslogscan/SyslogScan.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so posix_spawnp can hand grep the benchmark's own environment.
extern char **environ;

namespace {

// 100 MiB, 104857600 bytes; generation stops at the first record that reaches or passes it, so the
// file ends a little past this size.
constexpr std::size_t kLogBytes = 100u << 20;

// The generated log, made once and removed when the program ends.
class GeneratedLog {
public:
    // Builds the file in a fresh directory from mkdtemp and aborts on any failure, since no
    // benchmark can run without it.
    GeneratedLog()
    {
        std::string strTemplate = (std::filesystem::temp_directory_path() / "syslogscan-bench-XXXXXX").string();
        if (mkdtemp(strTemplate.data()) == nullptr)
            std::abort();
        m_dir = strTemplate;
        m_strPath = (m_dir / "messages").string();

        static const char *const apszMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        static const char *const apszTags[] = {"sshd[%u]:", "sendmail[%u]:", "cron[%u]:", "kernel:",
                                               "su:pam_unix(su:session):", "ntpd[%u]:"};
        static const char *const apszTexts[] = {
            "Accepted publickey for operator from 127.1.2.3 port 52214 ssh2",
            "from=<root@myhost>, size=1412, class=0, nrcpts=1, proto=ESMTP, daemon=MTA, relay=localhost",
            "(root) CMD (/usr/lib/fs/nfs/nfsfind)",
            "NOTICE: e1000g0 link up, 1000 Mbps, full duplex",
            "session opened for user root by operator(uid=100)",
            "synchronized to 127.0.0.9, stratum 2"};
        // A fixed seed writes the same file, and so the same record count, on every run.
        std::mt19937 rng(20240105);
        const auto Random = [&rng](unsigned nBelow) { return static_cast<unsigned>(rng() % nBelow); };
        std::FILE *pFile = std::fopen(m_strPath.c_str(), "w");
        if (pFile == nullptr)
            std::abort();
        char szTag[64];
        while (m_nBytes < kLogBytes) {
            // One draw picks both the tag and its text, so each program's tag keeps its own
            // message; tags without %u ignore the number passed to snprintf.
            const unsigned nKind = Random(6);
            std::snprintf(szTag, sizeof szTag, apszTags[nKind], Random(30000));
            // Each record is one line, e.g. "Mar  7 04:09:33 host12 cron[811]: (root) CMD ...",
            // with the day padded to two columns.
            const int n = std::fprintf(pFile, "%s %2u %02u:%02u:%02u host%02u %s %s\n", apszMonths[Random(12)],
                                       1 + Random(28), Random(24), Random(60), Random(60), Random(40), szTag,
                                       apszTexts[nKind]);
            // fprintf's return is the bytes written, so m_nBytes is the file size that Report
            // divides by time.
            m_nBytes += static_cast<std::size_t>(n);
            ++m_nRecords;
        }
        std::fclose(pFile);
    }
    ~GeneratedLog()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during program exit.
        std::filesystem::remove_all(m_dir, ec);
    }

    std::filesystem::path m_dir;
    std::string m_strPath;
    std::size_t m_nBytes = 0;
    std::size_t m_nRecords = 0;
};

const GeneratedLog &Log()
{
    // Built on the first call, before the first benchmark takes its start time, and shared by all
    // later ones.
    static const GeneratedLog log;
    return log;
}

double g_dGrepBytesPerSecond = 0;   // measured by the grep benchmark, which runs first

// Throughput is iterations times file size over the seconds passed in. E.g. 10 passes of 104857600
// bytes in 2 s give 524288000 B/s; against grep's 1048576000 B/s, vs_grep is 0.5. Passing 0
// seconds leaves vs_grep out.
void Report(benchmark::State &state, double dSeconds)
{
    const auto nIterations = static_cast<int64_t>(state.iterations());
    state.SetBytesProcessed(nIterations * static_cast<int64_t>(Log().m_nBytes));
    state.SetItemsProcessed(nIterations * static_cast<int64_t>(Log().m_nRecords));
    state.counters["MB"] = static_cast<double>(Log().m_nBytes) / 1e6;
    if (dSeconds > 0 && g_dGrepBytesPerSecond > 0)
        state.counters["vs_grep"] =
            static_cast<double>(nIterations) * static_cast<double>(Log().m_nBytes) / dSeconds / g_dGrepBytesPerSecond;
}

// Runs `grep -c '' path` with its output on a pipe (grep stops at the first line when its output is
// /dev/null) and returns the count it printed, or -1.
long GrepCount(const std::string &strPath)
{
    int anPipe[2];
    // O_CLOEXEC keeps both ends out of grep; the dup2 action gives grep a plain stdout on the
    // write end.
    if (pipe2(anPipe, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, anPipe[1], STDOUT_FILENO);
    // The empty pattern matches every line, so -c prints the line count.
    char *const argv[] = {const_cast<char *>("grep"), const_cast<char *>("-c"), const_cast<char *>(""),
                          const_cast<char *>(strPath.c_str()), nullptr};
    pid_t pid = 0;
    const bool bSpawned = posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close, or read would never see end of file and the loop would
    // block.
    close(anPipe[1]);
    std::string strCount;
    char acBuf[64];
    for (ssize_t n; bSpawned && (n = read(anPipe[0], acBuf, sizeof acBuf)) > 0;)
        strCount.append(acBuf, static_cast<std::size_t>(n));
    close(anPipe[0]);
    int nStatus = 0;
    // A failed spawn or wait, a signal, or any nonzero exit gives -1.
    if (!bSpawned || waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
        return -1;
    return std::strtol(strCount.c_str(), nullptr, 10);
}

void BM_GrepCountLines(benchmark::State &state)
{
    const std::string strPath = Log().m_strPath;
    // Timed by hand because Report needs the raw seconds to set the global rate.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each record ends in exactly one newline, so grep's count must equal m_nRecords.
        if (GrepCount(strPath) != static_cast<long>(Log().m_nRecords)) {
            state.SkipWithError("grep did not count the lines");
            return;
        }
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stored for BM_ProcessFile, which is registered after this benchmark.
    g_dGrepBytesPerSecond = static_cast<double>(state.iterations()) * static_cast<double>(Log().m_nBytes) / dSeconds;
    Report(state, 0);
}

// arg 0: every record printed; arg 1: a tag filter that most records fail.
void BM_ProcessFile(benchmark::State &state)
{
    std::FILE *pNull = std::fopen("/dev/null", "w");
    if (pNull == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    CScanContext ctx(pNull);
    // Arg 1 turns on the tag filter.
    if (state.range(0) == 1) {
        ctx.m_strTag = "sendmail";
        ctx.m_bFiltering = true;
    }
    const std::string strPath = Log().m_strPath;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        ProcessFile(ctx, strPath);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(pNull);
    Report(state, dSeconds);
}

// Registered first so the grep rate exists when the scanner's runs report vs_grep.
BENCHMARK(BM_GrepCountLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
