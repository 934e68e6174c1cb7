// The console's side of the wire, as a console speaks it: requests that arrive at a chosen level,
// binary fields in the console's form, and the console's half of the challenge and response. Used
// over a session driven directly (SessionHarness.h) and over a real connection (TestConsole.h).
//
//   CConsoleLogin login("the key");
//   login.BuildChallenge(request);              // op 24 with a fresh 64-byte challenge
//   ... exchange, reply ...
//   unsigned n = login.FindOwnEntry(reply);     // 1-based position of our key's proof, 0 when none
//   login.BuildResponse(request, reply, n);     // op 25 proving our key; Count2 = n asks for extra keys
//   ... exchange; on Status 1 ...
//   login.StoreExtraKeys(conn);                 // the console's side of level 3
#pragma once

#include "transport/ServerTransport.h"

#include <cstddef>
#include <string>
#include <vector>

using ByteString = std::vector<unsigned char>;

// A request at the given level with op code nOpCode and no fields yet.
void NewRequest(CSvrTrans &request, unsigned nOpCode, unsigned nLevel = 2);
// Sends a request so that it arrives at the level set on it: 0 in clear and 1 with inverted bytes
// (which the transport itself never sends), 2 and 3 as the transport sends them.
bool SendAsConsole(CSvrTrans &request, CUniConn &conn);
// The bytes of a request as the transport writes it in clear (level 4 goes out at level 0), for
// tests that send it in pieces.
ByteString ClearBytes(CSvrTrans &request);
// The bytes of a request as SendAsConsole writes it (at the level set on it), for tests that send
// many at once.
ByteString ConsoleBytes(CSvrTrans &request);

// A binary field as a console (or the Authorization Server) writes it: the count most significant
// byte first and every group of four bytes reversed.
void AddConsoleBinary(CUniTrans &msg, unsigned nCode, const ByteString &bytes);
// A binary field as the agent writes it (count little-endian, bytes in order), as its peers read it;
// empty when absent or when the count passes the carried bytes.
ByteString AgentBinary(const CUniTrans &msg, unsigned nCode);
// Random bytes (the library's generator).
ByteString RandomBytes(size_t nBytes);

class CConsoleLogin
{
public:
    explicit CConsoleLogin(std::string key) : m_key(std::move(key)) {}

    // Op 24 at level 2 with the given challenge (a fresh 64 random bytes when empty) and 32 random
    // key bytes; with bUseDomain the domain's key slots are asked for.
    void BuildChallenge(CSvrTrans &request, ByteString challenge = {}, unsigned bUseDomain = 0,
                        unsigned nDomainID = 0);
    // The 1-based position of the entry in an op 24 reply that proves the agent holds our key; 0 when
    // none does.
    unsigned FindOwnEntry(const CSvrTrans &challengeReply) const;
    // Op 25 at level 2: our proof of the agent's challenge in the op 24 reply, asking for extra keys
    // from the agent's nCount2-th key (0: none).
    void BuildResponse(CSvrTrans &request, const CSvrTrans &challengeReply, unsigned nCount2,
                       unsigned bUseDomain = 0, unsigned nDomainID = 0) const;
    // The agent's proof of a challenge, and ours (the Blowfish key is prefix, key text and its zero).
    ByteString AgentProof(const ByteString &challenge) const;
    ByteString ConsoleProof(const ByteString &challenge) const;
    // Gives the connection the console's extra keys: local from the console's prefix, remote from the
    // agent's (the agent holds them the other way round).
    void StoreExtraKeys(CUniConn &conn) const;
    const ByteString &Challenge() const { return m_challenge; }

private:
    std::string m_key;
    ByteString m_challenge;
};
