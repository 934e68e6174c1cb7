#include "agent/AuthSvr.h"

#include "agent/InstallationKeyString.h"
#include "agent/KeyStore.h"
#include "agent/Reply.h"
#include "common/Log.h"
#include "crypto/Blowfish.h"
#include "crypto/Secret.h"
#include "platform/TcpConnect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// The caller's text buffers.
constexpr size_t AUTH_TEXT_SIZE = 512;

// The component the agent asks a key for; the server issues per component.
constexpr unsigned AUTH_COMPONENT_AGENT = 2;

// The key block: length byte, nonce, key text, filler.
constexpr size_t KEY_BLOCK_HEADER = 5;
constexpr size_t KEY_BLOCK_UNIT = 8;

const char szSecurityError[] = "Security error - please ensure the Authorization Server is the latest version.";

void SetText(char *strOut, const char *szText)
{
    snprintf(strOut, AUTH_TEXT_SIZE, "%s", szText);
}

// The IPv4 address of a dotted address or a host name; 0 with the reason in strError when the
// name does not resolve.
unsigned ResolveHost(const char *strHostName, in_addr &address, char *strError)
{
    Trace(9, "Calling inet_addr(%s)", strHostName);
    if (inet_aton(strHostName, &address) != 0)
        return 1;
    Trace(9, "Calling gethostbyname(%s)", strHostName);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *pResult = nullptr;
    const int nError = getaddrinfo(strHostName, nullptr, &hints, &pResult);
    if (nError != 0 || pResult == nullptr) {
        Trace(9, "Host not found");
        // The resolver has error numbers of its own; only EAI_SYSTEM leaves the reason in errno.
        SetText(strError, nError == EAI_SYSTEM ? strerror(errno) : gai_strerror(nError));
        return 0;
    }
    address = reinterpret_cast<const sockaddr_in *>(pResult->ai_addr)->sin_addr;
    freeaddrinfo(pResult);
    return 1;
}

// The deciphered key block of the reply, wiped when it goes.
class CKeyBlock
{
public:
    CKeyBlock(std::unique_ptr<unsigned char[]> pData, int nLength)
        : m_pData(std::move(pData)), m_nLength(m_pData && nLength > 0 ? size_t(nLength) : 0)
    {
    }
    ~CKeyBlock() { WipeSecret(m_pData.get(), m_nLength); }
    CKeyBlock(const CKeyBlock &) = delete;
    CKeyBlock &operator=(const CKeyBlock &) = delete;

    const unsigned char *Data() const { return m_pData.get(); }
    size_t Length() const { return m_nLength; }

    // Deciphers the block in place; 0 when it is not whole blocks of the cipher, so that a block
    // sent in clear is never taken for a deciphered one.
    unsigned Decipher(const unsigned char (&bEncKey)[8])
    {
        if (m_nLength < KEY_BLOCK_UNIT || m_nLength % KEY_BLOCK_UNIT != 0)
            return 0;
        CBlowfish2 cipher(bEncKey, sizeof bEncKey);
        return cipher.Decrypt(m_pData.get(), int(m_nLength));
    }
    // 1 when the block carries the nonce and holds its whole key text.
    unsigned Carries(uint32_t nNonce) const
    {
        return KEY_BLOCK_HEADER + KeyLength() <= m_nLength && Echo() == nNonce ? 1 : 0;
    }
    size_t KeyLength() const { return m_pData[0]; }
    const unsigned char *Key() const { return m_pData.get() + KEY_BLOCK_HEADER; }

private:
    uint32_t Echo() const
    {
        return uint32_t(m_pData[1]) << 24 | uint32_t(m_pData[2]) << 16 | uint32_t(m_pData[3]) << 8 | m_pData[4];
    }

    std::unique_ptr<unsigned char[]> m_pData;
    size_t m_nLength;
};

// The key halves of an installation key, wiped when they go.
struct CKeyHalves {
    unsigned char bID[8] = {};
    unsigned char bEncKey[8] = {};
    ~CKeyHalves()
    {
        WipeSecret(bID);
        WipeSecret(bEncKey);
    }
};

// A fresh nonce for one request, never 0; 0 when no random bytes could be had.
uint32_t DrawNonce()
{
    uint32_t nNonce = 0;
    while (nNonce == 0)
        if (!CreateChallenge(reinterpret_cast<unsigned char *>(&nNonce), sizeof nNonce))
            return 0;
    return nNonce;
}
} // namespace

CAuthSvr::CAuthSvr() = default;

CAuthSvr::~CAuthSvr()
{
    Disconnect();
}

unsigned CAuthSvr::Connect(const char *strHostName, const char *strPortNumber, char *strError)
{
    Trace(9, "AuthSvr() using host %s", strHostName);
    snprintf(m_strHostName, sizeof m_strHostName, "%s", strHostName);
    Trace(9, "AuthSvr() using port %s", strPortNumber);
    snprintf(m_strPortNumber, sizeof m_strPortNumber, "%s", strPortNumber);

    Trace(9, "Ensuring not already connected");
    Disconnect();
    Trace(9, "No error - params are (%p, %p, %p)", static_cast<const void *>(strHostName),
          static_cast<const void *>(strPortNumber), static_cast<void *>(strError));
    strError[0] = '\0';

    Trace(9, "Parsing address");
    // The port text is read as a decimal number and cut to 16 bits: "70000" is port 4464.
    const uint16_t wPort = static_cast<uint16_t>(atol(strPortNumber));
    Trace(9, "Parsed port %s to integer %hu", strPortNumber, wPort);

    Trace(9, "Constructing server address for connect()");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wPort);
    if (!ResolveHost(strHostName, address.sin_addr, strError))
        return 0;
    Trace(9, "Found host");

    Trace(4, "Opening AuthSvr socket");
    Trace(4, "Connecting to AuthSvr");
    const int fd = ConnectWithin(address, WaitClock::now() + TransferTimeLimit());
    if (fd < 0) {
        SetText(strError, strerror(errno));
        Trace(4, "Connect failed: %s", strError);
        return 0;
    }
    m_socket.Setup(fd);

    // Both opening exchanges must succeed: a server that cannot answer them cannot issue a key.
    Initialise(AUTH_GET_COMPRESS);
    if (!SendReceive(m_socket, strError)) {
        Disconnect();
        return 0;
    }
    m_bCompress = UIntValue();

    Initialise(AUTH_GET_DOMAIN_INFO);
    if (!SendReceive(m_socket, strError)) {
        Disconnect();
        return 0;
    }
    const bool bDomainInfo = UIntStatus() != 0;
    m_bUseDomain = bDomainInfo ? BoolUseDomain() : 0;
    m_nDomainID = bDomainInfo ? UIntDomainID() : 0;
    return 1;
}

unsigned CAuthSvr::UseInstallKey(const char *strInstKey, char *strRealKey, int &nKey, unsigned &nDomainID,
                                 char *strDomain, char *strError)
{
    strError[0] = '\0';
    const uint32_t nNonce = DrawNonce();
    if (nNonce == 0) {
        SetText(strError, "No random numbers available for the key request.");
        return 0;
    }

    CKeyHalves halves;
    {
        const CInstallationKeyString installKey(strInstKey);
        if (!installKey.IsValid()) {
            SetText(strError, "The given installation key is not in a valid format.");
            return 0;
        }
        installKey.GetKeyHalves(halves.bID, halves.bEncKey);
    }

    Trace(9, "Sending installation key request");
    Reset();
    OpCode(AUTH_USE_INSTALLKEY);
    AddKeyNum(nNonce);
    AddBinaryInstallID(halves.bID, sizeof halves.bID);
    AddComponent(AUTH_COMPONENT_AGENT);
    if (!SendReceive(m_socket, strError))
        return 0;

    const CPeerText status(StringStatus());
    Trace(9, "Request status = %d (%s)", UIntStatus(), status.c_str());
    if (UIntStatus() == 0) {
        SetText(strError, status.c_str());
        return 0;
    }

    int nBlock = 0;
    std::unique_ptr<unsigned char[]> pBlock = GetBinaryKey(nBlock);
    CKeyBlock block(std::move(pBlock), nBlock);
    nKey = static_cast<int>(UIntKeyNum());
    nDomainID = UIntDomainID();
    CopyPeerText(strDomain, AUTH_TEXT_SIZE, StringDomain());
    Trace(9, "Key length ....: %d bytes", nBlock);
    Trace(9, "Key buffer ....: %p", static_cast<const void *>(block.Data()));
    Trace(9, "Key number ....: %d", nKey);
    Trace(9, "Domain ID .....: %08x", nDomainID);
    Trace(9, "Domain Name ...: %s", strDomain);
    Trace(9, "Decrypting received key");

    if (!block.Decipher(halves.bEncKey) || !block.Carries(nNonce)) {
        SetText(strError, szSecurityError);
        return 0;
    }
    // The key store would read such keys back as invalid: refuse them rather than report a key
    // installed that no console could use.
    if (UIntKeyNum() >= unsigned(KEY_SLOTS)) {
        snprintf(strError, AUTH_TEXT_SIZE, "The Authorization Server named key slot %u; slots are 0 to 9.",
                 UIntKeyNum());
        return 0;
    }
    if (block.KeyLength() == 0 || block.KeyLength() > MAX_KEY_LENGTH ||
        memchr(block.Key(), 0, block.KeyLength()) != nullptr) {
        SetText(strError, "The Authorization Server sent a key that cannot be stored "
                          "(it must have 1 to 238 characters and no zero byte).");
        return 0;
    }
    memcpy(strRealKey, block.Key(), block.KeyLength());
    strRealKey[block.KeyLength()] = '\0';
    Trace(9, "Key exchange complete");
    return 1;
}

void CAuthSvr::Disconnect()
{
    if (m_socket.Connected()) {
        Trace(4, "Closing CAuthSvr socket.");
        m_socket.Disconnect();
    }
}

unsigned CAuthSvr::SendReceive(CUniConn &s, char *strError)
{
    strError[0] = '\0';
    CTransString strTransport;
    const bool bSent = Send(s, strTransport) != 0;
    if (bSent && Receive(s, strTransport))
        return 1;
    snprintf(strError, AUTH_TEXT_SIZE, "Authorization Server exchange failed: %s",
             bSent ? ReceiveFailureText().c_str() : SendFailureText().c_str());
    return 0;
}

std::string CAuthSvr::SendFailureText() const
{
    return LastError() != 0 ? std::string("the request could not be sent (") + strerror(LastError()) + ")"
                            : std::string("the request could not be sent");
}

std::string CAuthSvr::ReceiveFailureText() const
{
    switch (ReceiveFailure()) {
    case TRANS_FAIL_CLOSED: return "the server closed the connection";
    case TRANS_FAIL_TIMED_OUT: return "no reply within the time limit";
    case TRANS_FAIL_MALFORMED: return "the reply is not a valid message";
    case TRANS_FAIL_TOO_LARGE: return "the reply is too large";
    case TRANS_FAIL_NO_MEMORY: return "no memory for the reply";
    case TRANS_FAIL_SOCKET:
    case TRANS_FAIL_NONE: break;
    }
    return LastError() != 0 ? strerror(LastError()) : "the connection failed";
}

unsigned CAuthSvr::SendReceive(CUniConn &socket, CTransString &strError)
{
    return CUniTrans::SendReceive(socket, strError);
}

unsigned CAuthSvr::SendReceive(CUniConn &socket)
{
    char szDiscard[AUTH_TEXT_SIZE];
    return SendReceive(socket, szDiscard);
}

CAuthSvr *AuthSvr()
{
    // Built on first use and destroyed at exit, after main, which disconnects.
    static CAuthSvr theAuthServer;
    return &theAuthServer;
}
