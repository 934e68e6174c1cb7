/*
 * Runs a scripted Authorization Server on a loopback port with a thread of its own. The
 * constructor issues a random installation key, opens a stop pipe and the listener, and starts
 * Serve last, once every member it reads is set. Serve takes one connection at a time. Each
 * request is recorded under the mutex before the script's answer for it is applied, so tests can
 * read Requests() while the thread runs. The destructor writes to the stop pipe, and every wait
 * then returns false and the thread unwinds.
 */
#include "FakeAuthServer.h"

#include "ConsoleWire.h"
#include "Loopback.h"
#include "agent/InstallationKeyString.h"
#include "crypto/Blowfish.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

std::string InstallationKeyText(const KeyHalf &id, const KeyHalf &key, char separator)
{
    unsigned char bytes[18] = {};
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) {
        bytes[i] = id[i];
        bytes[8 + i] = key[i];
        // The sum of the 16 bytes is at most 16*255 = 4080, which fits in 12 bits.
        sum += id[i] + key[i];
    }
    bytes[16] = sum & 0xFF;
    // There are 28 symbols of 5 bits, which is 140 bits, so only the top four bits of byte 17 are
    // used. This is why the sum's bits above the low byte are shifted into its high nibble.
    bytes[17] = (sum >> 8) << 4;
    std::string text;
    for (int symbol = 0; symbol < 28; ++symbol) {
        // A separator goes before every fourth symbol except the first, which gives seven groups
        // of four.
        if (symbol > 0 && symbol % 4 == 0)
            text += separator;
        unsigned value = 0;
        for (int bit = symbol * 5; bit < symbol * 5 + 5; ++bit)
            value = value * 2 + ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
        text += strSymbols[value];
    }
    return text;
}

ByteString PlainKeyBlock(uint32_t nNonce, const std::string &strKey)
{
    // The size is the 5 header bytes plus the key, rounded up to a multiple of 8. For example, a
    // 19-byte key gives (5+19+7)/8*8 = 24 bytes.
    ByteString block((5 + strKey.size() + 7) / 8 * 8, 0);
    block[0] = static_cast<unsigned char>(strKey.size());
    for (int i = 0; i < 4; ++i)
        block[1 + i] = static_cast<unsigned char>(nNonce >> (24 - 8 * i));
    std::copy(strKey.begin(), strKey.end(), block.begin() + 5);
    return block;
}

ByteString SealKeyBlock(ByteString block, const KeyHalf &decryptionKey)
{
    CBlowfish2 cipher(decryptionKey.data(), int(decryptionKey.size()));
    cipher.Encrypt(block.data(), int(block.size()));
    return block;
}

CFakeAuthServer::CFakeAuthServer(FakeAuthScript script) : m_script(std::move(script))
{
    const ByteString halves = RandomBytes(16);
    std::copy(halves.begin(), halves.begin() + 8, m_id.begin());
    std::copy(halves.begin() + 8, halves.end(), m_key.begin());
    m_strInstallationKey = InstallationKeyText(m_id, m_key);

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The stop pipe's read end is polled next to every socket, so a single write can wake the
    // thread wherever it waits.
    m_stopRead.Reset(pipeEnds[0]);
    m_stopWrite.Reset(pipeEnds[1]);

    sockaddr_in address;
    m_listen = ListenOnLoopback(address);
    if (!m_listen.Valid())
        throw std::runtime_error("fake Authorization Server cannot listen");
    m_wPort = ntohs(address.sin_port);
    // The thread is started last because Serve reads the listener, the script and the stop pipe.
    m_thread = std::thread([this] { Serve(); });
}

CFakeAuthServer::~CFakeAuthServer()
{
    const char chStop = 'x';
    // The byte is never read, so the pipe stays readable and every later WaitReadable also returns
    // false.
    if (write(m_stopWrite.Get(), &chStop, 1) != 1)
        perror("fake Authorization Server stop");
    m_thread.join();
}

std::vector<FakeAuthRequest> CFakeAuthServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<unsigned> CFakeAuthServer::OpCodes() const
{
    std::vector<unsigned> ops;
    for (const FakeAuthRequest &request : Requests())
        ops.push_back(request.nOpCode);
    return ops;
}

bool CFakeAuthServer::WaitReadable(int fd) const
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopRead.Get(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0)
        if (errno != EINTR)
            return false;
    // When the pipe and fd are readable at the same time, stopping wins. A poll error other than
    // EINTR also ends the wait.
    return fds[1].revents == 0;
}

void CFakeAuthServer::Serve()
{
    while (WaitReadable(m_listen.Get())) {
        const int fd = accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped and the server waits again.
        if (fd < 0)
            continue;
        CUniConn conn(fd);
        // Connections are served one after another, and a second client waits in the listen queue
        // until the first connection ends.
        ServeConnection(conn);
        conn.Disconnect();
    }
}

void CFakeAuthServer::ServeConnection(CUniConn &conn)
{
    for (;;) {
        CAuthTrans message;
        if (!WaitReadable(conn.Socket()) || !message.Receive(conn))
            return;
        FakeAuthRequest request;
        request.nOpCode = message.OpCode();
        request.nLevel = message.Encrypt();
        request.nKeyNum = message.UIntKeyNum();
        request.installID = AgentBinary(message, AUTH_IC_BINARY_INSTALL_ID);
        request.nComponent = message.UIntComponent();
        size_t nIndex = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            nIndex = m_requests.size();
            // The request is recorded before any answer, so Requests() lists it even when the
            // script closes the connection or stays silent.
            m_requests.push_back(request);
        }
        // nIndex counts requests over the server's whole life, not per connection, and REPLY is
        // the default past the end of the script.
        switch (nIndex < m_script.answers.size() ? m_script.answers[nIndex] : FakeAnswer::REPLY) {
        case FakeAnswer::REPLY:
            BuildReply(request, message);
            if (!message.Send(conn))
                return;
            break;
        case FakeAnswer::CLOSE:
            return;
        case FakeAnswer::SILENT: {
            // Until the client gives up (its close makes the socket readable) or the server stops.
            char chDiscard;
            // Incoming bytes are read and thrown away until the client closes (recv returns 0) or
            // the server stops.
            while (WaitReadable(conn.Socket()) && recv(conn.Socket(), &chDiscard, 1, 0) > 0) {
            }
            return;
        }
        case FakeAnswer::GARBAGE: {
            // Encryption level 7: refused by every receiver.
            const unsigned char header[16] = {16, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
            // The header is written raw, bypassing CAuthTrans. The connection then stays open for
            // further requests.
            if (conn.Send(reinterpret_cast<const char *>(header), sizeof header) != int(sizeof header))
                return;
            break;
        }
        }
    }
}

void CFakeAuthServer::BuildReply(const FakeAuthRequest &request, CAuthTrans &reply) const
{
    // The received message object is reused as the reply, so the reply keeps the level the request
    // arrived at.
    reply.Initialise(request.nOpCode);
    switch (request.nOpCode) {
    case AUTH_GET_COMPRESS:
        reply.AddValue(m_script.nCompress);
        break;
    case AUTH_GET_DOMAIN_INFO:
        reply.AddStatus(m_script.nDomainStatus);
        reply.AddUseDomain(m_script.bUseDomain != 0);
        reply.AddDomainID(m_script.nDomainID);
        break;
    case AUTH_USE_INSTALLKEY: {
        const FakeKeyOffer &offer = m_script.offer;
        reply.AddStatus(offer.nStatus);
        if (!offer.strStatus.empty())
            reply.AddStatus(offer.strStatus.c_str());
        // A zero status ends the reply after the status fields, with no key number, domain or key
        // block.
        if (offer.nStatus == 0)
            break;
        reply.AddKeyNum(offer.nKeyNum);
        reply.AddDomainID(offer.nDomainID);
        reply.AddDomain(offer.strDomain.c_str());
        // The request's KeyNum is used as the nonce of the key block, sealed under the decryption
        // half of the installation key.
        const ByteString block = offer.block ? offer.block(request.nKeyNum, m_key)
                                             : SealKeyBlock(PlainKeyBlock(request.nKeyNum, offer.strKey), m_key);
        if (!block.empty())
            AddConsoleBinary(reply, AUTH_IC_BINARY_KEY, block);
        break;
    }
    default:
        reply.AddStatus(0);
        break;
    }
}
