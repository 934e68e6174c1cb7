/*
 * Builds and reads messages the way a console writes them, for tests of the agent. ClearBytes and
 * ConsoleBytes get a request's wire bytes by sending it into a throwaway socket pair.
 * SendAsConsole adds levels 0 and 1 on top of the transport's own sending. CConsoleLogin keeps the
 * key and the last challenge, so BuildChallenge must come before FindOwnEntry, which checks the
 * agent's proof against that stored challenge.
 */
#include "ConsoleWire.h"

#include "agent/Challenge.h"
#include "crypto/Blowfish.h"
#include "crypto/MD5.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace
{
ByteString Enciphered(const char *szPrefix, const std::string &key, ByteString data)
{
    // The prefix and the key text are joined, and the result is one Blowfish key whose length
    // includes the terminating zero.
    std::string text = std::string(szPrefix) + key;
    // The zero byte after the text is part of the Blowfish key.
    CBlowfish2 cipher(reinterpret_cast<const unsigned char *>(text.c_str()), int(text.size() + 1));
    cipher.Encrypt(data.data(), int(data.size()));
    return data;
}

std::string Digest(const char *szPrefix, const std::string &key)
{
    char szOut[40];
    MD5 md5;
    md5.Digest((std::string(szPrefix) + key).c_str(), szOut);
    return szOut;
}
} // namespace

ByteString ClearBytes(CSvrTrans &request)
{
    // The send is used only so that the request fills its own buffer; the bytes are then copied
    // from that buffer and the peer end is closed unread.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    CUniConn scratch(fds[0]);
    // The request's level is saved and restored, so the caller's request keeps its level even
    // though it is written at TRANS_ENC_NONE_OK.
    const unsigned nLevel = request.Encrypt();
    request.Encrypt(TRANS_ENC_NONE_OK);
    const bool bSent = request.Send(scratch);
    request.Encrypt(nLevel);
    scratch.Disconnect();
    close(fds[1]);
    if (!bSent)
        throw std::runtime_error("request too large for a clear send");
    return ByteString(request.BufferAddress(), request.BufferAddress() + request.Used());
}

ByteString ConsoleBytes(CSvrTrans &request)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    CUniConn scratch(fds[0]);
    const bool bSent = SendAsConsole(request, scratch);
    scratch.Disconnect();
    ByteString bytes;
    unsigned char buffer[65536];
    ssize_t n;
    // MSG_DONTWAIT ends the loop once the socket is drained: recv returns 0 after Disconnect, or
    // -1 when nothing is waiting.
    while ((n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    close(fds[1]);
    if (!bSent)
        throw std::runtime_error("request not sent");
    return bytes;
}

void NewRequest(CSvrTrans &request, unsigned nOpCode, unsigned nLevel)
{
    request.Encrypt(nLevel);
    request.Initialise(nOpCode);
}

bool SendAsConsole(CSvrTrans &request, CUniConn &conn)
{
    const unsigned nLevel = request.Encrypt();
    // Levels from TRANS_ENC_SECURE to TRANS_ENC_SECURER go out exactly as the transport sends
    // them. Every other level goes out as clear bytes, and only TRANS_ENC_BASIC changes them.
    if (nLevel >= TRANS_ENC_SECURE && nLevel <= TRANS_ENC_SECURER)
        return request.Send(conn) != 0;
    ByteString bytes = ClearBytes(request);
    if (nLevel == TRANS_ENC_BASIC) {
        // ClearBytes left TRANS_ENC_NONE_OK in the header, so the level's low byte is overwritten.
        // The header itself stays readable, and only the body is inverted.
        bytes[4] = TRANS_ENC_BASIC;  // the level word, little-endian
        for (size_t i = CUniTrans::HEADER_SIZE; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(~bytes[i]);
    }
    return conn.Send(reinterpret_cast<const char *>(bytes.data()), unsigned(bytes.size())) == int(bytes.size());
}

void AddConsoleBinary(CUniTrans &msg, unsigned nCode, const ByteString &bytes)
{
    const unsigned nCount = unsigned(bytes.size());
    CTransUINTArray values;
    // One word holds the count and each further word holds up to four bytes. For example, 5 bytes
    // take (5+3)/4+1 = 3 words.
    values.SetSize(int((bytes.size() + 3) / 4) + 1);
    values.SetAt(0, __builtin_bswap32(nCount));
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int nWord = int(i / 4) + 1;
        // Each byte is ORed into its word, so the words must start at zero. The first byte of each
        // group lands in the top byte: bytes a, b, c, d give a<<24|b<<16|c<<8|d.
        values.SetAt(nWord, values.GetAt(nWord) | unsigned(bytes[i]) << (8 * (3 - i % 4)));
    }
    msg.AddUINTArray(nCode, values);
}

ByteString AgentBinary(const CUniTrans &msg, unsigned nCode)
{
    const CTransUINTArray &values = msg.GetUINTArray(nCode);
    // The field is rejected when the count claims more bytes than the data words hold. For
    // example, a count of 5 with only one data word carries 4 bytes, so the result is empty.
    if (values.GetSize() < 1 || values.GetAt(0) > 4u * unsigned(values.GetSize() - 1))
        return {};
    ByteString bytes(values.GetAt(0));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(values.GetAt(int(i / 4) + 1) >> (8 * (i % 4)));
    return bytes;
}

ByteString RandomBytes(size_t nBytes)
{
    ByteString bytes(nBytes);
    // A request for zero bytes gives an empty string without calling the generator.
    if (nBytes && RAND_bytes(bytes.data(), int(nBytes)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

ByteString CConsoleLogin::AgentProof(const ByteString &challenge) const
{
    return Enciphered(szAgentProofPrefix, m_key, challenge);
}

ByteString CConsoleLogin::ConsoleProof(const ByteString &challenge) const
{
    return Enciphered(szConsoleProofPrefix, m_key, challenge);
}

void CConsoleLogin::BuildChallenge(CSvrTrans &request, ByteString challenge, unsigned bUseDomain, unsigned nDomainID)
{
    // The challenge is stored because FindOwnEntry later checks the agent's proof against this
    // exact challenge.
    m_challenge = challenge.empty() ? RandomBytes(64) : std::move(challenge);
    request.Encrypt(2);
    request.Initialise(MSG_SVR_CHALLENGE);
    AddConsoleBinary(request, SVR_IC_BINARY_CHALLENGE, m_challenge);
    AddConsoleBinary(request, SVR_IC_BINARY_KEY, RandomBytes(32));
    request.AddUseDomain(bUseDomain);
    request.AddDomainID(nDomainID);
}

unsigned CConsoleLogin::FindOwnEntry(const CSvrTrans &challengeReply) const
{
    const ByteString proofs = AgentBinary(challengeReply, SVR_IC_BINARY_RESPONSE);
    const ByteString mine = AgentProof(m_challenge);
    const size_t nLength = m_challenge.size();
    // The proofs lie end to end, each as long as the challenge. With a 64-byte challenge and 192
    // bytes of proofs, entries start at 0, 64 and 128. The nLength check stops an empty challenge
    // from matching at every position.
    for (size_t i = 0; nLength && (i + 1) * nLength <= proofs.size(); ++i)
        if (std::equal(mine.begin(), mine.end(), proofs.begin() + long(i * nLength)))
            return unsigned(i + 1);
    return 0;
}

void CConsoleLogin::BuildResponse(CSvrTrans &request, const CSvrTrans &challengeReply, unsigned nCount2,
                                  unsigned bUseDomain, unsigned nDomainID) const
{
    request.Encrypt(2);
    request.Initialise(MSG_SVR_RESPONSE);
    // The console proves its key over the challenge the agent put in its op 24 reply, not over the
    // console's own challenge.
    AddConsoleBinary(request, SVR_IC_BINARY_RESPONSE,
                     ConsoleProof(AgentBinary(challengeReply, SVR_IC_BINARY_CHALLENGE)));
    // Count1 is always 1, and only Count2 comes from the caller.
    request.AddCount1(1);
    request.AddCount2(nCount2);
    request.AddUseDomain(bUseDomain);
    request.AddDomainID(nDomainID);
}

void CConsoleLogin::StoreExtraKeys(CUniConn &conn) const
{
    // The first digest comes from the console's prefix and the second from the agent's, in the
    // order the connection takes local and remote keys.
    conn.StoreExtraKeys(Digest(szConsoleProofPrefix, m_key).c_str(), Digest(szAgentProofPrefix, m_key).c_str());
}
