// A scriptable Authorization Server for tests of the agent's client, on 127.0.0.1 at a free port.
//
// It speaks through the project's own message class (CAuthTrans) on a thread of its own: it takes
// connections one after another, receives each request and answers as the test's script says. It
// also issues the installation key, so a test knows both halves the agent decodes from it.
//
//   FakeAuthScript script;                     // a willing server
//   script.offer.strKey = "the domain's key";
//   script.answers = {FakeAnswer::REPLY, FakeAnswer::CLOSE};   // or: close after the first exchange
//   CFakeAuthServer server(script);
//   ... run the client against "127.0.0.1", server.PortText(), server.InstallationKey() ...
//   server.Requests()                           // every request that arrived, in order
//
// Rules callers rely on:
//  - Requests are answered in arrival order; answers[n] says what happens to the n-th request of
//    the server's life (counted over all connections), REPLY past the end of the list.
//  - A reply carries the request's op code. Op 19 gets UINT Value; op 21 UINT Status, BOOL
//    UseDomain and UINT DomainID; op 20 what the offer says (UINT Status, STRING Status when not
//    empty, and with a non-zero status UINT KeyNum, UINT DomainID, STRING Domain and the key block
//    in the server's binary form). Any other op gets UINT Status 0.
//  - Requests() is safe to call while the server runs; the destructor stops the thread, closing
//    whatever connection is open.
#pragma once

#include "platform/Descriptor.h"
#include "transport/AuthTransport.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ByteString = std::vector<unsigned char>;
using KeyHalf = std::array<unsigned char, 8>;

// The issuer's side of an installation key: the 16 bytes and their check bytes as 28 symbols in 7
// groups of 4, joined by the separator.
std::string InstallationKeyText(const KeyHalf &id, const KeyHalf &key, char separator = '-');

// A key block in clear: L (the key's length, cut to a byte), the nonce most significant byte first,
// the key, zero filler up to a multiple of 8 (at least 8 bytes).
ByteString PlainKeyBlock(uint32_t nNonce, const std::string &strKey);
// The block enciphered as the server sends it (Blowfish CBC under the installation key's second
// half); a block that is not whole cipher blocks is returned as it is.
ByteString SealKeyBlock(ByteString block, const KeyHalf &decryptionKey);

enum class FakeAnswer {
    REPLY,    // answer as scripted
    CLOSE,    // close the connection without answering
    SILENT,   // keep the connection open and never answer
    GARBAGE,  // answer with a header no receiver accepts
};

// The answer to an installation key request (op 20).
struct FakeKeyOffer {
    unsigned nStatus = 1;
    std::string strStatus;  // STRING Status, sent when not empty
    unsigned nKeyNum = 3;
    uint32_t nDomainID = 0x00A1B2C3;
    std::string strDomain = "Test Domain";
    std::string strKey = "domain security key";
    // The key block for the request's nonce under the installation key's decryption half; empty:
    // SealKeyBlock(PlainKeyBlock(nonce, strKey), key). An empty result sends no key field.
    std::function<ByteString(uint32_t nNonce, const KeyHalf &decryptionKey)> block;
};

struct FakeAuthScript {
    unsigned nCompress = 0;  // op 19
    unsigned nDomainStatus = 1;  // op 21
    unsigned bUseDomain = 1;
    uint32_t nDomainID = 0x00A1B2C3;
    FakeKeyOffer offer;  // op 20
    std::vector<FakeAnswer> answers;
};

// One request as the server received it.
struct FakeAuthRequest {
    unsigned nOpCode = 0;
    unsigned nLevel = 0;  // encryption level it arrived at
    uint32_t nKeyNum = 0;
    ByteString installID;
    unsigned nComponent = 0;
};

class CFakeAuthServer
{
public:
    explicit CFakeAuthServer(FakeAuthScript script = {});
    ~CFakeAuthServer();
    CFakeAuthServer(const CFakeAuthServer &) = delete;
    CFakeAuthServer &operator=(const CFakeAuthServer &) = delete;

    uint16_t Port() const { return m_wPort; }
    std::string PortText() const { return std::to_string(m_wPort); }
    // The installation key this server honours, and its two halves.
    const std::string &InstallationKey() const { return m_strInstallationKey; }
    const KeyHalf &InstallID() const { return m_id; }
    const KeyHalf &DecryptionKey() const { return m_key; }

    std::vector<FakeAuthRequest> Requests() const;
    // The op codes of Requests(), in order.
    std::vector<unsigned> OpCodes() const;

private:
    void Serve();
    // Serves one connection until the client or the script ends it, or the server stops.
    void ServeConnection(CUniConn &conn);
    void BuildReply(const FakeAuthRequest &request, CAuthTrans &reply) const;
    // Waits until fd is readable (or hung up); false when the server is stopping.
    bool WaitReadable(int fd) const;

    const FakeAuthScript m_script;
    KeyHalf m_id{};
    KeyHalf m_key{};
    std::string m_strInstallationKey;
    CDescriptor m_listen;
    CDescriptor m_stopRead;   // readable once the server is to stop
    CDescriptor m_stopWrite;
    uint16_t m_wPort = 0;
    mutable std::mutex m_mutex;
    std::vector<FakeAuthRequest> m_requests;
    std::thread m_thread;
};
