// The browser's two heavy requests against the real agent program, each beside its ceiling measured
// in the same run:
//  - Download: a 1 GiB file read by BROWSE_READ_BINARY in 1 MiB chunks, at level 3 and over TLS
//    (where replies still come enciphered at level 2), with one request at a time and with two
//    outstanding. Ceilings: one thread's Blowfish CBC over the same bytes (every byte is enciphered
//    by the agent and deciphered by the console) and `cat` of the file (the I/O). Counters
//    "vs_blowfish" and "vs_cat" are the download's speed as a fraction of theirs.
//  - Upload: a file written by one BROWSE_WRITE_BINARY request of 8 MiB, and of 96 MiB, at level 3,
//    over and over. Ceiling: one thread's Blowfish CBC deciphering of the same bytes (the agent
//    deciphers every byte the console enciphers). Counters, from the agent process's own accounting
//    (so the console's enciphering does not count): "agent_ns_per_byte" is its CPU time per byte and
//    "agent_faults_per_MiB" the pages it touched afresh per MiB. "agent_vs_decipher" is the rate the
//    agent's CPU time gives and "vs_decipher" the upload's rate end to end, console included, each as
//    a fraction of the deciphering's. On the 96 MiB run, "per_byte_vs_8MiB" is its agent_ns_per_byte
//    as a multiple of the 8 MiB run's.
//  - Listing: BROWSE_FILES of a directory of 100,000 entries, received and analysed by the console,
//    beside `ls -lU` of it writing to /dev/null. Counter "vs_ls" is the listing's time as a multiple
//    of ls's.
// Each baseline runs before the benchmarks that are compared with it.
#include "TestAgent.h"
#include "TestCA.h"
#include "TestConsole.h"

#include "agent/Browser.h"
#include "crypto/Blowfish.h"
#include "crypto/SSL.h"
#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"
#include "platform/HeapReuse.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kFileBytes = size_t(1) << 30;
constexpr int kEntries = 100000;
constexpr const char *kKey = "browser bench key";

using Clock = std::chrono::steady_clock;

// The run cannot go on without what failed.
[[noreturn]] void Fail(const std::string &strWhat)
{
    fprintf(stderr, "browser_bench: %s\n", strWhat.c_str());
    std::exit(1);
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills bytes that no compression or sparse file makes cheap, going on from nState.
void FillUnpredictable(std::vector<unsigned char> &bytes, uint32_t &nState)
{
    for (unsigned char &c : bytes) {
        nState = nState * 1664525u + 1013904223u;
        c = static_cast<unsigned char>(nState >> 24);
    }
}

// The files, the agent and the consoles, made once for the whole run.
class CBench
{
public:
    CBench()
    {
        signal(SIGPIPE, SIG_IGN);
        // The console here stands in for one on another machine: like the agent, it keeps the memory
        // of one reply for the next, so that its page faults do not weigh on the agent's figures.
        KeepFreedMemory(16 << 20);
        std::string strTemplate = (std::filesystem::temp_directory_path() / "browser-bench-XXXXXX").string();
        if (mkdtemp(strTemplate.data()) == nullptr)
            Fail("no temporary directory");
        m_strRoot = strTemplate;
        MakeBigFile();
        MakeWideDirectory();

        m_pCA = CTestCA::Create();
        CTransString strError;
        if (!m_pCA || !SSLCore().Initialise(0) || !SSLCore().AddCAFile(m_pCA->caCert.c_str(), strError) ||
            !SSLCore().SetCertificateFile(m_pCA->clientWhitelisted.cert.c_str(), strError) ||
            !SSLCore().SetPrivateKeyFile(m_pCA->clientWhitelisted.key.c_str(), strError))
            Abandon("the console's SSL context cannot be set up");
        m_agent.Configure({"SSL 1", "SSL_CERT " + m_pCA->agent.cert, "SSL_KEY " + m_pCA->agent.key,
                           "SSL_CA " + m_pCA->caCert, "AUTH_CERT " + m_pCA->authServer.cert});
        if (!m_agent.InstallKey(0, kKey) || !m_agent.Start())
            Abandon("the agent did not start:\n" + m_agent.Output());
        // The plain console logs in and goes to level 3; the other one starts TLS instead.
        unsigned nStatus = 0;
        std::string error;
        if (!m_plain.Connect(m_agent.Port()) || !m_plain.LogIn(kKey).bLoggedIn)
            Abandon("the console could not log in:\n" + m_agent.Output());
        if (!m_tls.Connect(m_agent.Port()) || !m_tls.StartTLS(nStatus, error) || nStatus != 1)
            Abandon("the console could not start TLS: " + error + "\n" + m_agent.Output());
    }
    ~CBench()
    {
        m_plain.Close();
        m_tls.Close();
        m_agent.Stop();
        SSLCore().Uninitialise();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }

    // A run that cannot be set up leaves no agent and no files behind.
    [[noreturn]] void Abandon(const std::string &strWhat)
    {
        m_agent.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
        Fail(strWhat);
    }

    const std::string &BigFile() const { return m_strBigFile; }
    std::string UploadFile() const { return m_strRoot + "/upload"; }
    pid_t AgentPid() const { return m_agent.Pid(); }
    const std::string &WideDir() const { return m_strWideDir; }
    CTestConsole &Console(bool bTLS) { return bTLS ? m_tls : m_plain; }
    // Requests go at level 3 on the plain connection and at level 2 over TLS.
    static unsigned Level(bool bTLS) { return bTLS ? 2 : 3; }

private:
    void MakeBigFile()
    {
        m_strBigFile = m_strRoot + "/big";
        CDescriptor file(open(m_strBigFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        std::vector<unsigned char> block(kChunk);
        uint32_t nState = 0x9E3779B9u;
        for (size_t nDone = 0; nDone < kFileBytes; nDone += block.size()) {
            FillUnpredictable(block, nState);
            if (write(file.Get(), block.data(), block.size()) != ssize_t(block.size()))
                Abandon("the 1 GiB file cannot be written");
        }
    }
    void MakeWideDirectory()
    {
        m_strWideDir = m_strRoot + "/wide";
        mkdir(m_strWideDir.c_str(), 0755);
        CDescriptor dir(open(m_strWideDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kEntries; ++i) {
            const std::string strName = "entry-" + std::to_string(i) + (i % 10 == 0 ? ".log" : ".dat");
            CDescriptor file(openat(dir.Get(), strName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            if (!file.Valid() || (i % 3 == 0 && write(file.Get(), "some bytes\n", 11) != 11))
                Abandon("the wide directory cannot be made");
        }
    }

    std::string m_strRoot, m_strBigFile, m_strWideDir;
    std::unique_ptr<CTestCA> m_pCA;
    CTestAgent m_agent;
    CTestConsole m_plain, m_tls;
};

CBench &Bench()
{
    static CBench bench;
    return bench;
}

double g_dBlowfishBytesPerSecond = 0;
double g_dDecipherBytesPerSecond = 0;
double g_dUploadNsPerByte8MiB = 0;
double g_dCatBytesPerSecond = 0;
double g_dLsSeconds = 0;

// Runs a program with its output thrown away; true when it exited 0.
bool RunQuietly(const std::vector<std::string> &argv)
{
    CDescriptor null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ChildProgram program;
    program.argv = argv;
    program.nOutputFd = null.Get();
    ChildResult result;
    return RunChild(program, result);
}

// One thread's Blowfish CBC over 1 MiB at a time, enciphering or deciphering; its rate in bytes a
// second.
double BlowfishRate(benchmark::State &state, unsigned (CBlowfish2::*pfnPass)(unsigned char *, int))
{
    const std::vector<unsigned char> key(56, 0xA5);
    CBlowfish2 cipher(key.data(), int(key.size()));
    std::vector<unsigned char> data(kChunk, 0x3C);
    const auto start = Clock::now();
    for (auto _ : state) {
        (cipher.*pfnPass)(data.data(), int(data.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
    return double(state.iterations()) * double(kChunk) / Seconds(start);
}

void BM_BlowfishCbc(benchmark::State &state)
{
    g_dBlowfishBytesPerSecond = BlowfishRate(state, &CBlowfish2::Encrypt);
}

void BM_BlowfishCbcDecipher(benchmark::State &state)
{
    g_dDecipherBytesPerSecond = BlowfishRate(state, &CBlowfish2::Decrypt);
}

void BM_Cat(benchmark::State &state)
{
    const std::string &strFile = Bench().BigFile();
    const auto start = Clock::now();
    for (auto _ : state)
        if (!RunQuietly({"/bin/cat", strFile}))
            state.SkipWithError("cat failed");
    g_dCatBytesPerSecond = double(state.iterations()) * double(kFileBytes) / Seconds(start);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

void SendChunkRequest(CTestConsole &console, unsigned nLevel, const std::string &strFile, size_t nOffset)
{
    CSvrTrans request;
    NewRequest(request, MSG_SVR_BROWSER, nLevel);
    request.AddMessage(BROWSE_READ_BINARY);
    request.AddAddress(strFile.c_str());
    request.AddOffset(unsigned(nOffset));
    request.AddLength(unsigned(kChunk));
    if (!console.Send(request))
        Fail("a request could not be sent");
}

// The whole file, chunk by chunk, with nOutstanding requests on the way at any time; the bytes read.
size_t Download(CTestConsole &console, unsigned nLevel, const std::string &strFile, int nOutstanding)
{
    size_t nSent = 0, nReceived = 0;
    for (int i = 0; i < nOutstanding && nSent < kFileBytes; ++i, nSent += kChunk)
        SendChunkRequest(console, nLevel, strFile, nSent);
    CSvrTrans reply;
    while (nReceived < kFileBytes) {
        if (!console.Receive(reply, 60000) || reply.UIntStatus() != 1 || reply.UIntLength() != kChunk ||
            reply.GetUINTArray(SVR_IC_BINARY_SECTION).GetAt(0) != kChunk)
            return nReceived;
        nReceived += kChunk;
        if (nSent < kFileBytes) {
            SendChunkRequest(console, nLevel, strFile, nSent);
            nSent += kChunk;
        }
    }
    return nReceived;
}

// Arguments: TLS (0 or 1), requests outstanding (1 or 2).
void BM_Download(benchmark::State &state)
{
    const bool bTLS = state.range(0) != 0;
    const int nOutstanding = int(state.range(1));
    CTestConsole &console = Bench().Console(bTLS);
    const auto start = Clock::now();
    for (auto _ : state)
        if (Download(console, CBench::Level(bTLS), Bench().BigFile(), nOutstanding) != kFileBytes)
            state.SkipWithError("the download did not complete");
    const double dBytesPerSecond = double(state.iterations()) * double(kFileBytes) / Seconds(start);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
    state.counters["vs_blowfish"] = dBytesPerSecond / g_dBlowfishBytesPerSecond;
    state.counters["vs_cat"] = dBytesPerSecond / g_dCatBytesPerSecond;
}

// What the agent's process has used so far: CPU time (its own code's and the kernel's for it), and
// page faults served without I/O (each a page of memory the agent touched for the first time).
struct AgentUse {
    double dCpuSeconds = 0;
    double dFaults = 0;
};

AgentUse AgentUsed()
{
    clockid_t clock;
    timespec now{};
    if (clock_getcpuclockid(Bench().AgentPid(), &clock) != 0 || clock_gettime(clock, &now) != 0)
        Fail("the agent's CPU time cannot be read");
    // In the system's per-process line, minor faults are the 8th field after the program's name.
    std::ifstream stat("/proc/" + std::to_string(Bench().AgentPid()) + "/stat");
    std::string strLine;
    std::getline(stat, strLine);
    const size_t nNameEnd = strLine.rfind(')');
    std::istringstream fields(nNameEnd == std::string::npos ? std::string() : strLine.substr(nNameEnd + 1));
    std::string strField;
    for (int i = 0; i < 8 && fields >> strField;)
        ++i;
    if (!fields)
        Fail("the agent's page faults cannot be read");
    return {double(now.tv_sec) + double(now.tv_nsec) / 1e9, std::stod(strField)};
}

// One BROWSE_WRITE_BINARY request carrying all of data, built anew (sending enciphers a message in
// place) before its clock starts; the time from the send to the reply, or a negative one when the
// bytes were not written.
double Upload(CTestConsole &console, const std::string &strFile, const ByteString &data)
{
    CSvrTrans request, reply;
    NewRequest(request, MSG_SVR_BROWSER, CBench::Level(false));
    request.AddMessage(BROWSE_WRITE_BINARY);
    request.AddAddress(strFile.c_str());
    request.AddOffset(0);
    request.AddLength(unsigned(data.size()));
    AddConsoleBinary(request, SVR_IC_BINARY_SECTION, data);
    const auto start = Clock::now();
    const bool bWritten = console.Call(request, reply, 60000) && reply.UIntStatus() == 1;
    return bWritten ? Seconds(start) : -1;
}

// Argument: the request's size in MiB.
void BM_Upload(benchmark::State &state)
{
    const size_t nBytes = size_t(state.range(0)) << 20;
    CTestConsole &console = Bench().Console(false);
    const std::string strFile = Bench().UploadFile();
    ByteString data(nBytes);
    uint32_t nState = 0x7F4A7C15u;
    FillUnpredictable(data, nState);
    // One upload first, so that each size is measured in the state repeated uploads of it leave the
    // agent in (the file is there, and so is the memory the agent keeps for its next request).
    if (Upload(console, strFile, data) < 0)
        Fail("the first upload was not written");
    // The agent does nothing else meanwhile: what it uses while the console builds a request is
    // a wake-up or two.
    const AgentUse before = AgentUsed();
    double dWallSeconds = 0;
    for (auto _ : state) {
        const double dSeconds = Upload(console, strFile, data);
        if (dSeconds < 0) {
            state.SkipWithError("the upload was not written");
            break;
        }
        dWallSeconds += dSeconds;
        state.SetIterationTime(dSeconds);
    }
    if (state.error_occurred())
        return;
    const AgentUse after = AgentUsed();
    const double dTotal = double(state.iterations()) * double(nBytes);
    const double dNsPerByte = (after.dCpuSeconds - before.dCpuSeconds) * 1e9 / dTotal;
    state.SetBytesProcessed(int64_t(dTotal));
    state.counters["agent_ns_per_byte"] = dNsPerByte;
    state.counters["agent_faults_per_MiB"] = (after.dFaults - before.dFaults) / (dTotal / double(1 << 20));
    state.counters["agent_vs_decipher"] = 1e9 / dNsPerByte / g_dDecipherBytesPerSecond;
    state.counters["vs_decipher"] = dTotal / dWallSeconds / g_dDecipherBytesPerSecond;
    if (state.range(0) == 8)
        g_dUploadNsPerByte8MiB = dNsPerByte;
    else if (g_dUploadNsPerByte8MiB > 0)
        state.counters["per_byte_vs_8MiB"] = dNsPerByte / g_dUploadNsPerByte8MiB;
}

void BM_LsDashLU(benchmark::State &state)
{
    const std::string &strDir = Bench().WideDir();
    const auto start = Clock::now();
    for (auto _ : state)
        if (!RunQuietly({"/bin/ls", "-lU", strDir}))
            state.SkipWithError("ls failed");
    g_dLsSeconds = Seconds(start) / double(state.iterations());
}

void BM_FilesListing(benchmark::State &state)
{
    CTestConsole &console = Bench().Console(false);
    const auto start = Clock::now();
    for (auto _ : state) {
        CSvrTrans request, reply;
        NewRequest(request, MSG_SVR_BROWSER, CBench::Level(false));
        request.AddMessage(BROWSE_FILES);
        request.AddAddress(Bench().WideDir().c_str());
        if (!console.Call(request, reply, 60000) || reply.StringArrayDriveNames().GetSize() != 9 * kEntries)
            state.SkipWithError("the listing did not come whole");
    }
    state.counters["vs_ls"] = Seconds(start) / double(state.iterations()) / g_dLsSeconds;
}

BENCHMARK(BM_BlowfishCbc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->ArgNames({"tls", "outstanding"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_BlowfishCbcDecipher)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// About as many bytes for each size, so that a busy machine weighs on both alike.
BENCHMARK(BM_Upload)->ArgName("MiB")->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(36);
BENCHMARK(BM_Upload)->ArgName("MiB")->Arg(96)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LsDashLU)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FilesListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
} // namespace
