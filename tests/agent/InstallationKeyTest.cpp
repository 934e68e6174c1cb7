// Installation key texts: one table of texts, each either valid with known
// halves or invalid. Valid keys come from the issuer's encoder of the test
// support (written apart from the decoder, so a packing mistake in the decoder
// cannot be matched by the same mistake in the test); one literal key pins the
// alphabet as issued keys use it.
#include "agent/InstallationKeyString.h"
#include "FakeAuthServer.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using Half = KeyHalf;

const Half kID = {0x00, 0x17, 0x2C, 0x9E, 0x41, 0xF3, 0x88, 0xD5};
const Half kKey = {0x6A, 0x0B, 0xE7, 0x34, 0xC9, 0x52, 0x1F, 0xB8};

size_t SymbolOffset(int symbol) { return symbol + symbol / 4; }

std::string Lower(std::string text)
{
    for (char &ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

std::string WithChar(std::string text, size_t offset, char ch)
{
    text[offset] = ch;
    return text;
}

struct KeyCase {
    std::string name;
    std::string text;
    bool valid;
    Half id{}, key{};
};

std::vector<KeyCase> KeyCases()
{
    const std::string good = InstallationKeyText(kID, kKey);
    const Half zero{};
    std::vector<KeyCase> cases = {
        {"issued key", "AAMU-3HUB-8QEP-L4SM-664N-UWS9-ZD4G", true, kID, kKey},
        {"encoded key", good, true, kID, kKey},
        {"lower case", Lower(good), true, kID, kKey},
        {"spaces between groups", InstallationKeyText(kID, kKey, ' '), true, kID, kKey},
        {"a symbol as separator", InstallationKeyText(kID, kKey, 'Z'), true, kID, kKey},
        {"all value-0 symbols", InstallationKeyText(zero, zero), true, zero, zero},
        {"33 characters", good.substr(0, 33), false},
        {"35 characters", good + "A", false},
        {"group without separator", good.substr(0, 4) + good.substr(5) + "A", false},
        {"empty", "", false},
        {"very long", std::string(100000, 'A'), false},
        // Foreign characters decode as the value-0 symbol: harmless only
        // where that symbol stood (the first symbol of kID is value 0).
        {"foreign letter for a value-0 symbol", WithChar(good, 0, 'I'), true, kID, kKey},
        {"non-ASCII byte for a value-0 symbol", WithChar(good, 0, '\xE9'), true, kID, kKey},
        {"foreign digit for another symbol", WithChar(good, 2, '1'), false},
        {"non-ASCII byte for another symbol", WithChar(good, 2, '\xC1'), false},
    };
    // Every given symbol changed into every other symbol changes the sum or a
    // check byte.
    for (int symbol = 0; symbol < 28; ++symbol) {
        const size_t offset = SymbolOffset(symbol);
        for (unsigned value = 0; value < 32; ++value) {
            if (strSymbols[value] == good[offset])
                continue;
            cases.push_back({"symbol " + std::to_string(symbol) + " changed to " + strSymbols[value],
                             WithChar(good, offset, strSymbols[value]), false});
        }
    }
    return cases;
}

TEST(InstallationKeyString, DecodesAndChecksEveryTextOfTheTable)
{
    for (const KeyCase &c : KeyCases()) {
        SCOPED_TRACE(c.name);
        const CInstallationKeyString key(c.text.c_str());
        EXPECT_EQ(key.IsValid(), c.valid ? 1u : 0u);
        if (!c.valid)
            continue;
        Half id{}, enc{};
        key.GetKeyHalves(id.data(), enc.data());
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(enc, c.key);
    }
}

TEST(InstallationKeyString, NullTextIsInvalid)
{
    EXPECT_EQ(CInstallationKeyString(nullptr).IsValid(), 0u);
}

// The object is built in storage of the test's own, so that its bytes can be looked at once its
// destructor has run: neither the text nor a half may be left there.
TEST(InstallationKeyString, DestructionLeavesNoKeyMaterial)
{
    const std::string good = InstallationKeyText(kID, kKey);
    const std::string bad = WithChar(good, 2, '9');  // a wrong check value: its text is kept all the same
    for (const std::string &text : {good, bad}) {
        SCOPED_TRACE(text);
        alignas(CInstallationKeyString) unsigned char storage[sizeof(CInstallationKeyString)];
        auto *key = new (storage) CInstallationKeyString(text.c_str());
        Half id{}, enc{};
        key->GetKeyHalves(id.data(), enc.data());
        key->~CInstallationKeyString();
        // Read through volatile: the compiler may take storage whose object has ended as undefined.
        std::string left(sizeof storage, '\0');
        for (size_t i = 0; i < sizeof storage; ++i)
            left[i] = static_cast<char>(static_cast<volatile unsigned char *>(storage)[i]);
        const auto Holds = [&left](const unsigned char *bytes, size_t count) {
            return left.find(std::string(reinterpret_cast<const char *>(bytes), count)) != std::string::npos;
        };
        EXPECT_FALSE(Holds(reinterpret_cast<const unsigned char *>(text.data()), 4)) << "the key text";
        EXPECT_FALSE(Holds(id.data(), id.size())) << "the installation ID";
        EXPECT_FALSE(Holds(enc.data(), enc.size())) << "the decryption key";
    }
}

TEST(InstallationKeyString, DesymbolizeStopsAtTheEndOfAShortText)
{
    // "99" then the terminator: the rest reads as value-0 symbols and the
    // position stays at the end.
    unsigned char b[5];
    int nIndex = 0;
    Desymbolize("99", nIndex, b[0], b[1], b[2], b[3], b[4]);
    EXPECT_EQ(nIndex, 2);
    const unsigned char expected[5] = {0xFF, 0xC0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b, expected, 5));
    EXPECT_EQ(SymbolValue('\0'), 0u);
}

}  // namespace
