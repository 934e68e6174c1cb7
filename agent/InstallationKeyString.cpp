#include "agent/InstallationKeyString.h"

#include <cctype>
#include <cstring>

#include "crypto/Secret.h"

// Shared with the Authorization Server that issues installation keys: the same
// 32 symbols in the same order on both sides, or no key decodes.
const char strSymbols[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

namespace {

constexpr unsigned kSymbolCount = 32;
static_assert(sizeof(strSymbols) - 1 == kSymbolCount, "the alphabet has 32 symbols");

// 28 given symbols in 7 groups with 6 separators; the constructor completes the
// text with a separator and a group of value-0 symbols to 8 groups of 4.
constexpr size_t kGivenLength = 34;
constexpr size_t kCompletion = 5;
constexpr size_t kCompletedLength = kGivenLength + kCompletion;

// The next character of the text, advancing past it; at the terminating zero
// byte the position stays, so a short text can never be read beyond its end.
char NextChar(const char *strString, int &nIndex)
{
    const char ch = strString[nIndex];
    if (ch != '\0')
        ++nIndex;
    return ch;
}

}  // namespace

unsigned SymbolValue(char chSymbol)
{
    const int upper = std::toupper(static_cast<unsigned char>(chSymbol));
    // An explicit search: strchr would find the terminator as a 33rd "symbol".
    for (unsigned i = 0; i < kSymbolCount; ++i)
        if (static_cast<unsigned char>(strSymbols[i]) == upper)
            return i;
    return 0;
}

void Desymbolize(const char *strString, int &nIndex, unsigned char &b1, unsigned char &b2,
                 unsigned char &b3, unsigned char &b4, unsigned char &b5)
{
    unsigned s[8];
    if (nIndex != 0)
        NextChar(strString, nIndex);
    for (int i = 0; i < 8; ++i) {
        if (i == 4)
            NextChar(strString, nIndex);
        s[i] = SymbolValue(NextChar(strString, nIndex));
    }
    // 40 bits, s[0] first, most significant bit first.
    b1 = static_cast<unsigned char>(s[0] * 8 + s[1] / 4);
    b2 = static_cast<unsigned char>((s[1] % 4) * 64 + s[2] * 2 + s[3] / 16);
    b3 = static_cast<unsigned char>((s[3] % 16) * 16 + s[4] / 2);
    b4 = static_cast<unsigned char>((s[4] % 2) * 128 + s[5] * 4 + s[6] / 8);
    b5 = static_cast<unsigned char>((s[6] % 8) * 32 + s[7]);
    WipeSecret(s);
}

CInstallationKeyString::CInstallationKeyString(const char *strKeyString)
{
    if (strKeyString == nullptr)
        return;
    // Only a text of the given length can be valid; measuring at most that far
    // keeps a very long text from being copied at all.
    const size_t length = strnlen(strKeyString, kGivenLength + 1);
    if (length != kGivenLength)
        return;
    static_assert(kCompletedLength < sizeof(m_strKeyString), "room for the completed text");
    std::memcpy(m_strKeyString, strKeyString, length);
    m_strKeyString[length] = '-';
    std::memset(m_strKeyString + length + 1, strSymbols[0], kCompletion - 1);
    m_strKeyString[kCompletedLength] = '\0';

    unsigned char bytes[20];
    int nIndex = 0;
    for (int i = 0; i < 20; i += 5)
        Desymbolize(m_strKeyString, nIndex, bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3],
                    bytes[i + 4]);

    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += bytes[i];
    // Check byte 1 holds the sum's low 8 bits, check byte 2 its bits 8 to 11 in
    // its upper half; the last two bytes come from the completion.
    const unsigned check1 = sum & 0xFF;
    const unsigned check2 = (sum >> 4) & 0xF0;
    std::memcpy(m_bID, bytes, sizeof(m_bID));
    std::memcpy(m_bEncKey, bytes + 8, sizeof(m_bEncKey));
    m_bValid = (bytes[16] == check1 && bytes[17] == check2) ? 1 : 0;
    WipeSecret(bytes);
}

CInstallationKeyString::~CInstallationKeyString()
{
    WipeSecret(m_bID);
    WipeSecret(m_bEncKey);
    WipeSecret(m_strKeyString);
}

void CInstallationKeyString::GetKeyHalves(unsigned char *bID, unsigned char *bEncKey) const
{
    std::memcpy(bID, m_bID, sizeof(m_bID));
    std::memcpy(bEncKey, m_bEncKey, sizeof(m_bEncKey));
}
