// Shared pieces of the transport tests: a concrete message class, socket pairs, and a builder of raw
// wire bytes for messages no well-behaved sender would make.
#pragma once

#include "common/Config.h"
#include "transport/TransportLimits.h"
#include "transport/UniversalTransport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The console protocol's limits, titles for the codes the tests dump, and a record of the transport's
// failure reports.
class CTestTrans : public CUniTrans
{
public:
    explicit CTestTrans(unsigned nOpCode = 0) : CUniTrans(nOpCode)
    {
        BOOLMax(3);
        StringMax(22);
        StringArrayMax(15);
        UINTMax(23);
        UINTArrayMax(9);
    }

    std::vector<std::string> m_errors;

    Bytes Buffer() const { return Bytes(BufferAddress(), BufferAddress() + Used()); }

protected:
    void CommsError(const char *pFormat, ...) override
    {
        char sz[4096];
        va_list args;
        va_start(args, pFormat);
        vsnprintf(sz, sizeof sz, pFormat, args);
        va_end(args);
        m_errors.emplace_back(sz);
    }
    const char *FieldTitle(unsigned nKey) override
    {
        static const std::map<unsigned, const char *> titles = {
            {DT_UINT << 16 | 13, "Status"}, {DT_STRING << 16 | 4, "Text"}, {DT_BOOL << 16 | 1, "Use Domain"}};
        const auto it = titles.find(nKey);
        return it != titles.end() ? it->second : "<unknown>";
    }
    const char *FieldTitle(unsigned nDataType, unsigned nItemCode) override
    {
        return FieldTitle(nDataType << 16 | nItemCode);
    }
};

// An owned descriptor, closed on destruction unless released.
class CFd
{
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Close(); }
    CFd(CFd &&other) noexcept : m_fd(other.Release()) {}
    CFd &operator=(CFd &&other) noexcept;
    int Get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Close();

private:
    int m_fd;
};

// Two connected stream sockets: a local pair (fast) or TCP over loopback (the real thing).
struct SocketPair {
    CFd a, b;
};
SocketPair LocalPair();
SocketPair LoopbackTcpPair();

// Writes all bytes (blocking), then optionally shuts the writing side down.
void WriteAll(int fd, const Bytes &bytes, bool bShutdown = false);
// Reads until the peer closes or nMax bytes have arrived.
Bytes ReadAll(int fd, size_t nMax = SIZE_MAX);

// What the server loop does between writes of a connection's queued output: waits until its socket
// takes more (or the queue's limit comes) and charges the queue with that wait.
void WaitForQueuedOutput(CUniConn &conn);

// Runs fn on a thread that is joined when the object goes.
class CPeer
{
public:
    template <typename Fn> explicit CPeer(Fn fn) : m_thread(std::move(fn)) {}
    ~CPeer()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    CPeer(const CPeer &) = delete;
    CPeer &operator=(const CPeer &) = delete;

private:
    std::thread m_thread;
};

// Raw wire bytes. Item() appends a header and the data as given (no fill); Message() puts a header
// in front whose size word is the real length unless one is given.
class CWire
{
public:
    CWire &U32(uint32_t n);
    CWire &Raw(const Bytes &bytes);
    CWire &Text(const std::string &s);  // the bytes of s, without a zero byte
    CWire &Item(uint32_t nCode, uint32_t nType, const Bytes &data);
    CWire &Item(uint32_t nCode, uint32_t nType, uint32_t nLength, const Bytes &data);
    const Bytes &Body() const { return m_body; }
    Bytes Message(uint32_t nOpCode = 1, uint32_t nEncrypt = 0, uint32_t nCompress = 0) const;
    Bytes MessageSized(uint32_t nSize, uint32_t nOpCode = 1, uint32_t nEncrypt = 0, uint32_t nCompress = 0) const;

private:
    Bytes m_body;
};

Bytes LE(uint32_t n);
// A zlib stream of the bytes, made by zlib's own one-call interface.
Bytes ZlibStream(const Bytes &data);
// A '*Zip' block: announced length, magic, the checksum of the stream, the stream.
Bytes ZipBlock(uint32_t nAnnounced, const Bytes &stream);
Bytes FromHex(const std::string &hex);
std::string ToHex(const Bytes &bytes);

// Shortens the transfer time limit to one second for each test and restores it and the trace level.
class TransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nSavedTrace = m_nTraceLevel;
        SetTransferTimeLimit(std::chrono::milliseconds(1000));
    }
    void TearDown() override
    {
        m_nTraceLevel = m_nSavedTrace;
        SetTransferTimeLimit(TRANS_DEFAULT_TIME_LIMIT);
    }

private:
    int m_nSavedTrace = 0;
};

// Receives one message from a peer that writes `wire` (and then closes its side unless told not
// to); the result and everything logged meanwhile.
struct Received {
    unsigned nResult;
    std::string log;
};
Received ReceiveWire(CUniTrans &m, const Bytes &wire, size_t nMaxSize = TRANS_MAX_MESSAGE_SIZE,
                     bool bPeerCloses = true);

// What the peer receives when m is sent on a connection holding the given local extra key.
Bytes SentBytes(CTestTrans &m, const char *szLocalKey = nullptr);
