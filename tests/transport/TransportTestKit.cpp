/*
 * Helpers shared by the transport tests. They provide owned descriptors, connected socket pairs (a
 * UNIX pair or TCP over loopback), and blocking read-all and write-all loops. They also build
 * little-endian words, zlib streams, '*Zip' blocks and hex text, and the CWire class assembles raw
 * messages. ReceiveWire has a peer thread write bytes while a message object receives them with
 * stdout captured; SentBytes goes the other way, reading on the peer what an object sent until the
 * sender shuts its side.
 */
#include "TransportTestKit.h"

#include "transport/Zip.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

// The self-move check stops the object from closing the descriptor it is about to take over; the
// old descriptor is closed before the new one is adopted.
CFd &CFd::operator=(CFd &&other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = other.Release();
    }
    return *this;
}

// -1 marks "no descriptor", so calling Close twice or on an empty object does nothing.
void CFd::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

// Throws instead of returning a pair with invalid descriptors.
SocketPair LocalPair()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    return {CFd(fds[0]), CFd(fds[1])};
}

void WaitForQueuedOutput(CUniConn &conn)
{
    const WaitClock::time_point start = WaitClock::now();
    // Waits on the connection's socket for the readiness its output queue asks for, up to the
    // queue's deadline, and counts only READY as success.
    const bool bReady = WaitForDescriptor(conn.Socket(), conn.OutputWaitsFor(), conn.OutputDeadline()) ==
                        WaitResult::READY;
    // Passes the start and end times and the outcome back, so the connection can charge the wait
    // to its queue.
    conn.OutputWaited(start, WaitClock::now(), bReady);
}

SocketPair LoopbackTcpPair()
{
    CFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so bind picks a free port; getsockname then reads the chosen port
    // back into addr for connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof addr;
    if (bind(listener.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener.Get(), 1) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr *>(&addr), &nLength) != 0)
        throw std::runtime_error("loopback listener failed");
    CFd client(socket(AF_INET, SOCK_STREAM, 0));
    // A loopback connect finishes against the listen backlog before accept is called, so one
    // thread can set up both ends. The listener closes when the function returns, but the accepted
    // socket stays open.
    if (connect(client.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw std::runtime_error("loopback connect failed");
    CFd server(accept(listener.Get(), nullptr, nullptr));
    if (server.Get() < 0)
        throw std::runtime_error("loopback accept failed");
    return {std::move(client), std::move(server)};
}

void WriteAll(int fd, const Bytes &bytes, bool bShutdown)
{
    // At most 1 MiB a call: one call that hands a whole 100 MiB message to the kernel at once has
    // been seen to stay blocked after its reader took every byte (under gVisor, with many at once).
    constexpr size_t nMaxCall = 1 << 20;
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE. Any error, or a zero-byte send, silently ends the loop.
        const ssize_t n = send(fd, bytes.data() + nDone, std::min(bytes.size() - nDone, nMaxCall), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        nDone += size_t(n);
    }
    // Shutting down the writing side lets the reader see end of stream after the last byte.
    if (bShutdown)
        shutdown(fd, SHUT_WR);
}

Bytes ReadAll(int fd, size_t nMax)
{
    Bytes out;
    std::vector<uint8_t> chunk(65536);
    while (out.size() < nMax) {
        // Each recv asks for at most the bytes still allowed, so the result never exceeds nMax;
        // the loop also stops at end of stream or on an error.
        const ssize_t n = recv(fd, chunk.data(), std::min(chunk.size(), nMax - out.size()), 0);
        if (n <= 0)
            break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

Bytes LE(uint32_t n)
{
    // The lowest byte comes first, so 0x01020304 becomes 04 03 02 01.
    return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

Bytes ZlibStream(const Bytes &data)
{
    // compressBound gives the worst-case output size. compress overwrites n with the real length,
    // and the buffer is then trimmed to that length.
    uLongf n = compressBound(uLong(data.size()));
    Bytes out(n);
    if (compress(out.data(), &n, data.data(), uLong(data.size())) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(n);
    return out;
}

Bytes ZipBlock(uint32_t nAnnounced, const Bytes &stream)
{
    CWire block;
    // The block layout is the announced length, the four magic bytes, the checksum of the stream
    // computed with the given seed, and then the stream itself.
    block.U32(nAnnounced).Text("*Zip").U32(CRC_CalculateBlock(stream.data(), unsigned(stream.size()), 1957));
    return block.Raw(stream).Body();
}

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (const char c : hex)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // Characters that are not hex digits (such as spaces) are dropped first, and an odd last digit
    // is ignored, so "0A 1b 2" gives 0A 1B.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes &bytes)
{
    std::string out;
    // Four bytes hold a space, two digits and the terminating zero.
    char sz[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only the first byte is written without a leading space.
        snprintf(sz, sizeof sz, i ? " %02X" : "%02X", bytes[i]);
        out += sz;
    }
    return out;
}

CWire &CWire::U32(uint32_t n)
{
    return Raw(LE(n));
}

CWire &CWire::Raw(const Bytes &bytes)
{
    m_body.insert(m_body.end(), bytes.begin(), bytes.end());
    return *this;
}

CWire &CWire::Text(const std::string &s)
{
    return Raw(Bytes(s.begin(), s.end()));
}

CWire &CWire::Item(uint32_t nCode, uint32_t nType, const Bytes &data)
{
    return Item(nCode, nType, uint32_t(data.size()), data);
}

CWire &CWire::Item(uint32_t nCode, uint32_t nType, uint32_t nLength, const Bytes &data)
{
    // The header is the code, the type, a zero word and the length. Because the length is passed
    // separately from the data, tests can build items whose length does not match their data.
    return U32(nCode).U32(nType).U32(0).U32(nLength).Raw(data);
}

Bytes CWire::Message(uint32_t nOpCode, uint32_t nEncrypt, uint32_t nCompress) const
{
    // The size word counts the 16-byte header plus the body.
    return MessageSized(uint32_t(16 + m_body.size()), nOpCode, nEncrypt, nCompress);
}

Bytes CWire::MessageSized(uint32_t nSize, uint32_t nOpCode, uint32_t nEncrypt, uint32_t nCompress) const
{
    CWire message;
    // The header words go in the order size, encryption level, compression flag, op code.
    message.U32(nSize).U32(nEncrypt).U32(nCompress).U32(nOpCode).Raw(m_body);
    return message.m_body;
}

Received ReceiveWire(CUniTrans &m, const Bytes &wire, size_t nMaxSize, bool bPeerCloses)
{
    SocketPair pair = LocalPair();
    const int fdPeer = pair.a.Get();
    // The peer writes on its own thread so a large message cannot block against a receiver on the
    // same thread. Members are destroyed in reverse order, so the thread is joined before the pair
    // closes its descriptors.
    CPeer peer([&] { WriteAll(fdPeer, wire, bPeerCloses); });
    CUniConn conn(pair.b.Get());
    // Everything the receive logs to stdout is captured and returned as the log.
    testing::internal::CaptureStdout();
    const unsigned nResult = m.Receive(conn, nMaxSize);
    // A receiver that gave up early must not leave the peer blocked on its writes.
    shutdown(pair.b.Get(), SHUT_RDWR);
    return {nResult, testing::internal::GetCapturedStdout()};
}

Bytes SentBytes(CTestTrans &m, const char *szLocalKey)
{
    SocketPair pair = LocalPair();
    CUniConn conn(pair.a.Get());
    if (szLocalKey)
        conn.StoreExtraKeys(szLocalKey, "remote");
    EXPECT_EQ(m.Send(conn), 1u);
    // Shutting down the writing side gives ReadAll an end of stream right after the message.
    shutdown(pair.a.Get(), SHUT_WR);
    return ReadAll(pair.b.Get());
}
