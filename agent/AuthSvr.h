// The agent's client of an Authorization Server, used once, by the installation-key mode (-I):
// connect, learn whether the server wants compression and which domain it serves, then trade an
// installation key for a domain's security key.
//
// The server answers the installation key request with the key slot, the domain and a key block
// enciphered under the second half of the installation key:
//
//   offset 0  1 byte   L, the length of the key text
//          1  4 bytes  the request's nonce, most significant byte first
//          5  L bytes  the key text (no terminating zero)
//          5 + L       filler up to the block length, a multiple of 8
//
// Rules callers rely on:
//  - Error texts go into the caller's 512-byte buffers; results are 1 for success, 0 otherwise.
//  - Connect gives up on a server that does not accept the connection within the transfer time
//    limit, and fails when either of its two opening exchanges fails.
//  - A failed exchange (nothing sent, no valid reply in time, the server closed) fails with
//    "Authorization Server exchange failed: <reason>"; no reply field is read after it.
//  - UseInstallKey returns 1 only for a key that the key store can keep: its block deciphered,
//    the nonce it carries is this request's, the slot is 0 to 9, and the key has 1 to 238
//    characters and no zero byte. Only then is strRealKey written. The slot, the domain ID and
//    the domain name are set from the reply before the block is checked.
//  - Texts from the server (its refusal, the domain name) reach the caller and the log with
//    control characters replaced by blanks. The installation key and the key received never
//    reach the log or standard output.
#pragma once

#include "transport/AuthTransport.h"

#include <string>

class CAuthSvr : public CAuthTrans {
public:
    CAuthSvr();
    ~CAuthSvr();

    // Connects to strHostName (a dotted address or a host name) at strPortNumber (decimal text,
    // cut to 16 bits) and runs the two opening exchanges; any earlier connection is dropped first.
    unsigned Connect(const char *strHostName, const char *strPortNumber, char *strError);
    // Trades the installation key text for the domain's key (strRealKey), its slot (nKey), the
    // domain ID and the domain name; strRealKey, strDomain and strError are 512-byte buffers.
    unsigned UseInstallKey(const char *strInstKey, char *strRealKey, int &nKey, unsigned &nDomainID,
                           char *strDomain, char *strError);

    // What the server said and what was asked of it; nothing in the agent uses them further.
    const char *Computer() const { return m_strComputer; }
    const char *Username() const { return m_strUsername; }
    const char *HostName() const { return m_strHostName; }
    const char *Port() const { return m_strPortNumber; }
    unsigned UseDomain() const { return m_bUseDomain; }
    unsigned DomainID() const { return m_nDomainID; }
    unsigned Compress() const { return m_bCompress; }
    void Compress(unsigned bCompress) { m_bCompress = bCompress; }

private:
    void Disconnect();
    // This message to the server and its reply into this same object: 1, or 0 with the reason in
    // strError.
    unsigned SendReceive(CUniConn &s, char *strError);
    unsigned SendReceive(CUniConn &socket, CTransString &strError);
    unsigned SendReceive(CUniConn &socket);
    // Why the last exchange failed, in the words of "Authorization Server exchange failed: %s".
    std::string SendFailureText() const;
    std::string ReceiveFailureText() const;

    unsigned m_bCompress = 0;
    char m_strComputer[512] = {};
    char m_strUsername[512] = {};
    char m_strHostName[512] = {};
    char m_strPortNumber[512] = {};
    CUniConn m_socket;
    unsigned m_bUseDomain = 0;
    unsigned m_nDomainID = 0;
};

// The one Authorization Server client of the process.
CAuthSvr *AuthSvr();
