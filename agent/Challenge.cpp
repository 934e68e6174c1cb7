// The challenge (op 24) and the response (op 25).
#include "agent/Challenge.h"

#include "agent/KeyStore.h"
#include "agent/SecurityLog.h"
#include "agent/Session.h"
#include "common/Log.h"
#include "crypto/Blowfish.h"
#include "crypto/MD5.h"
#include "crypto/Secret.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

const char szAgentProofPrefix[] = "AgtPf";
const char szConsoleProofPrefix[] = "ConPf";

namespace
{
constexpr size_t PROOF_PREFIX_LENGTH = sizeof szAgentProofPrefix - 1;
static_assert(sizeof szConsoleProofPrefix - 1 == PROOF_PREFIX_LENGTH, "both prefixes have five characters");
// Extra key texts: 39 characters and the terminator.
constexpr size_t EXTRA_KEY_SIZE = 40;

// The first bytes of a buffer as "%02X %02X ...", then "...": only the bytes that are there.
std::string HexStart(const unsigned char *pBytes, size_t nBytes, size_t nShow)
{
    std::string text;
    for (size_t i = 0; pBytes && i < nBytes && i < nShow; ++i) {
        char szByte[4];
        snprintf(szByte, sizeof szByte, i ? " %02X" : "%02X", pBytes[i]);
        text += szByte;
    }
    return text + "...";
}

// The ten key slots of the plain keys or of one domain, read once for a request and wiped after it.
class CKeySlots
{
public:
    CKeySlots(unsigned bDomain, unsigned nDomain)
    {
        for (int nSlot = 0; nSlot < KEY_SLOTS; ++nSlot) {
            unsigned bValid = 0;
            m_bPresent[nSlot] = GetKey(bDomain, nDomain, nSlot, m_szKey[nSlot], bValid) && bValid;
            m_nPresent += m_bPresent[nSlot] ? 1 : 0;
        }
    }
    ~CKeySlots() { WipeSecret(m_szKey); }
    CKeySlots(const CKeySlots &) = delete;
    CKeySlots &operator=(const CKeySlots &) = delete;

    int Present() const { return m_nPresent; }
    bool IsPresent(int nSlot) const { return m_bPresent[nSlot]; }
    const char *Key(int nSlot) const { return m_szKey[nSlot]; }
    // The slot of the n-th present key (0-based, slot order); -1 when there are fewer keys.
    int NthPresent(unsigned n) const
    {
        for (int nSlot = 0; nSlot < KEY_SLOTS; ++nSlot)
            if (m_bPresent[nSlot] && n-- == 0)
                return nSlot;
        return -1;
    }

private:
    char m_szKey[KEY_SLOTS][KEY_TEXT_SIZE] = {};
    bool m_bPresent[KEY_SLOTS] = {};
    int m_nPresent = 0;
};

// A proof prefix followed by a key text: the Blowfish key of a proof (with the terminating zero byte,
// as the consoles use it) and the text an extra key is digested from. Wiped when dropped.
class CProofKey
{
public:
    CProofKey(const char *szPrefix, const char *szKey)
    {
        m_nLength = snprintf(m_szText, sizeof m_szText, "%s%s", szPrefix, szKey);
    }
    ~CProofKey() { WipeSecret(m_szText); }
    CProofKey(const CProofKey &) = delete;
    CProofKey &operator=(const CProofKey &) = delete;

    const char *Text() const { return m_szText; }
    // Enciphers nBytes at pData in place under the text and its zero byte.
    void Encipher(unsigned char *pData, size_t nBytes) const
    {
        CBlowfish2 cipher(reinterpret_cast<const unsigned char *>(m_szText), m_nLength + 1);
        cipher.Encrypt(pData, int(nBytes));
    }

private:
    char m_szText[PROOF_PREFIX_LENGTH + KEY_TEXT_SIZE] = {};
    int m_nLength = 0;
};

void TraceEncrypting(const unsigned char *pInput, size_t nInput, const unsigned char *pResult, size_t nResult,
                     size_t nShowResult)
{
    Trace(2, "Encrypting...");
    Trace(2, "   Key ......: %s", "########");
    Trace(2, "   Input ....: %s", HexStart(pInput, nInput, 4).c_str());
    Trace(2, "   Result ...: %s", HexStart(pResult, nResult, nShowResult).c_str());
    Trace(2, "%s", "");
}

// A console's binary field: its bytes, or nothing when the field is absent. bValid is false when the
// count claims more bytes than the field carries.
struct ConsoleBytes {
    std::unique_ptr<unsigned char[]> pData;
    unsigned nCount = 0;
    bool bValid = true;
};

ConsoleBytes ReadConsoleBytes(const CSvrTrans &trans, unsigned nCode)
{
    ConsoleBytes field;
    field.pData = ReadBinaryField(trans, nCode, field.nCount);
    field.bValid = field.pData != nullptr || trans.GetUINTArray(nCode).GetSize() == 0;
    return field;
}
} // namespace

void CSession::SvrChallenge(CSvrTrans &trans)
{
    const ConsoleBytes challenge = ReadConsoleBytes(trans, SVR_IC_BINARY_CHALLENGE);
    const ConsoleBytes key = ReadConsoleBytes(trans, SVR_IC_BINARY_KEY);
    const unsigned bUseDomain = trans.BoolUseDomain();
    const unsigned nDomainID = trans.UIntDomainID();
    Trace(2, "SvrChallenge()");
    Trace(2, "  Challenge size ...: %u", challenge.nCount);
    Trace(2, "  Challenge data ...: %s", HexStart(challenge.pData.get(), challenge.nCount, 4).c_str());
    Trace(2, "  Key size .........: %u", key.nCount);
    Trace(2, "  Key data .........: %s", HexStart(key.pData.get(), key.nCount, 4).c_str());
    Trace(2, "%s", "");

    // Whatever happens, the previous challenge is gone: op 25 answers only the challenge sent now.
    m_bChallengePending = 0;
    const bool bRandom = CreateBlowfishKey(m_ucQumaBlowfishKey, sizeof m_ucQumaBlowfishKey) &&
                         CreateChallenge(m_ucQumaChallenge, sizeof m_ucQumaChallenge);
    if (!bRandom) {
        WipeSecret(m_ucQumaBlowfishKey);
        WipeSecret(m_ucQumaChallenge);
    }
    trans.Reset();
    AddBinaryField(trans, SVR_IC_BINARY_CHALLENGE, m_ucQumaChallenge, sizeof m_ucQumaChallenge);
    AddBinaryField(trans, SVR_IC_BINARY_KEY, m_ucQumaBlowfishKey, sizeof m_ucQumaBlowfishKey);

    const CKeySlots keys(bUseDomain, nDomainID);
    const size_t nLength = challenge.nCount;
    const char *szError = "";
    if (!challenge.bValid || nLength % 8 != 0 || nLength > CHALLENGE_MAX_BYTES)
        szError = "Invalid challenge length.";
    else if (keys.Present() == 0)
        szError = "No security keys defined.";
    else if (!bRandom)
        szError = "Cannot create a challenge: no random numbers.";
    const unsigned bStatus = *szError ? 0 : 1;

    if (bStatus) {
        const size_t nEntries = size_t(keys.Present());
        const auto pResponse = std::make_unique<unsigned char[]>(nEntries * nLength + 1);
        size_t nOffset = 0;
        for (int nSlot = 0; nSlot < KEY_SLOTS; ++nSlot) {
            if (!keys.IsPresent(nSlot))
                continue;
            unsigned char *pEntry = pResponse.get() + nOffset;
            if (nLength)
                std::memcpy(pEntry, challenge.pData.get(), nLength);
            CProofKey(szAgentProofPrefix, keys.Key(nSlot)).Encipher(pEntry, nLength);
            TraceEncrypting(challenge.pData.get(), nLength, pEntry, nLength, 8);
            nOffset += nLength;
        }
        AddBinaryField(trans, SVR_IC_BINARY_RESPONSE, pResponse.get(), int(nOffset));
        trans.AddCount1(unsigned(nEntries));
    }
    trans.AddStatus(bStatus);
    trans.AddError(szError);
    trans.Send(m_socket);

    if (bStatus) {
        m_nAuthenticated |= 1;
        m_bChallengePending = 1;
    } else {
        SecurityLog(m_szHost, "login failed on channel %d: %s", m_hIndex, szError);
    }
}

void CSession::SvrResponse(CSvrTrans &trans)
{
    const ConsoleBytes response = ReadConsoleBytes(trans, SVR_IC_BINARY_RESPONSE);
    const unsigned nValues = trans.UIntCount1();
    const unsigned nWanted = trans.UIntCount2();
    const CKeySlots keys(trans.BoolUseDomain(), trans.UIntDomainID());
    Trace(2, "SvrResponse()");
    Trace(2, "  Response size ...: %u", response.nCount);
    Trace(2, "  # Values ........: %u", nValues);
    Trace(2, "%s", "");

    // Only the entries the response really carries are compared.
    const size_t nEntries = std::min<size_t>(nValues, response.nCount / QUMA_CHALLENGE_SIZE);
    unsigned nPosition = 0;
    int nMatchedSlot = -1;
    for (int nSlot = 0; m_bChallengePending && nSlot < KEY_SLOTS && nMatchedSlot < 0; ++nSlot) {
        if (!keys.IsPresent(nSlot))
            continue;
        unsigned char expected[QUMA_CHALLENGE_SIZE];
        std::memcpy(expected, m_ucQumaChallenge, sizeof expected);
        CProofKey(szConsoleProofPrefix, keys.Key(nSlot)).Encipher(expected, sizeof expected);
        TraceEncrypting(m_ucQumaChallenge, sizeof m_ucQumaChallenge, expected, sizeof expected, 4);
        for (size_t i = 0; i < nEntries; ++i) {
            const unsigned char *pEntry = response.pData.get() + i * QUMA_CHALLENGE_SIZE;
            Trace(2, "Compare ...: %s", HexStart(pEntry, QUMA_CHALLENGE_SIZE, 4).c_str());
            if (CRYPTO_memcmp(pEntry, expected, sizeof expected) == 0) {
                Trace(2, "Success");
                nPosition = unsigned(i + 1);
                nMatchedSlot = nSlot;
                break;
            }
        }
        WipeSecret(expected);
    }
    // One response per challenge, right or wrong.
    m_bChallengePending = 0;
    WipeSecret(m_ucQumaChallenge);

    const bool bMatched = nMatchedSlot >= 0;
    trans.Reset();
    trans.AddCount2(nPosition);
    trans.AddStatus(bMatched ? 1 : 0);
    trans.AddError(bMatched ? "" : "Server <-> Client security key mismatch.");
    trans.Send(m_socket);

    if (!bMatched) {
        SecurityLog(m_szHost, "login failed on channel %d: security key mismatch", m_hIndex);
        return;
    }
    m_nAuthenticated |= 2;
    SecurityLog(m_szHost, "logged in on channel %d", m_hIndex);

    // Extra keys only from a key the console really named: a position past the present keys installs
    // none (level 3 then fails), rather than a key built from an empty text.
    const int nRemoteSlot = nWanted ? keys.NthPresent(nWanted - 1) : -1;
    if (nRemoteSlot < 0)
        return;
    char szLocal[EXTRA_KEY_SIZE];
    char szRemote[EXTRA_KEY_SIZE];
    MD5 digest;
    digest.Digest(CProofKey(szAgentProofPrefix, keys.Key(nMatchedSlot)).Text(), szLocal);
    digest.Digest(CProofKey(szConsoleProofPrefix, keys.Key(nRemoteSlot)).Text(), szRemote);
    // After the reply: the keys apply from the next message on.
    m_socket.StoreExtraKeys(szLocal, szRemote);
    if (m_client.Connected())
        m_client.StoreExtraKeys(szLocal, szRemote);
    WipeSecret(szLocal);
    WipeSecret(szRemote);
}
