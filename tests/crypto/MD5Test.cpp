#include "crypto/MD5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpenSSLReference.h"

using Bytes = std::vector<unsigned char>;

// Runs the digest core on plain bytes, fed in pieces of a given size, and reaches the salts.
class MD5TestPeer {
public:
    static Bytes Core(const std::string &input, std::size_t piece)
    {
        MD5::MD5_CTX ctx;
        MD5::MD5Init(ctx);
        const auto *p = reinterpret_cast<const unsigned char *>(input.data());
        for (std::size_t done = 0; done < input.size(); done += piece) {
            const std::size_t n = std::min(piece, input.size() - done);
            MD5::MD5Update(ctx, p + done, static_cast<std::uint32_t>(n));
        }
        Bytes digest(16);
        MD5::MD5Final(digest.data(), ctx);
        return digest;
    }

    static std::string Salts() { return std::string(MD5::pszMagic1) + MD5::pszMagic2; }
};

namespace {

std::string Hex(const Bytes &bytes)
{
    std::string out;
    char two[3];
    for (const unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string Digest(MD5 &md5, const std::string &input)
{
    char out[40];
    std::memset(out, '?', sizeof out);
    md5.Digest(input.c_str(), out);
    EXPECT_EQ(out[39], '\0');
    return std::string(out, strnlen(out, sizeof out));
}

TEST(MD5, CoreMatchesRfc1321Suite)
{
    const struct {
        const char *input;
        const char *digest;
    } kSuite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Pieces that end inside, exactly at and just past a 64-byte block, as well as the whole input at once.
    for (const auto &c : kSuite) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                        std::size_t{1000}}) {
            SCOPED_TRACE(std::string("input \"") + c.input + "\", pieces of " + std::to_string(piece));
            EXPECT_EQ(Hex(MD5TestPeer::Core(c.input, piece)), c.digest);
        }
    }
}

// Key texts fixed once with an independent MD5 tool over the salts and the widened input. They pin what the
// consoles compute: the salts, the widening and the grouping of the digest bytes.
TEST(MD5, DigestKnownKeyTexts)
{
    const struct {
        const char *input;
        const char *keyText;
    } kKnown[] = {
        {"", "2081-3849-7600-532B-D7E3-E493-5E58-58CD"},
        {"\xE9", "1463-BE33-6701-0E0B-6DC3-DBE4-4262-9F9A"},
        {"2301-6745-AB89-EFCD-3210-7654-BA98-FEDC", "CF57-EF5F-1BE2-C410-B590-4AA8-8B35-D8B5"},
    };
    MD5 md5;
    for (const auto &c : kKnown)
        EXPECT_EQ(Digest(md5, c.input), c.keyText) << "input \"" << c.input << "\"";
}

// The key text as the consoles derive it, computed with OpenSSL's MD5 over the salts and the widened input.
std::string ReferenceKeyText(const std::string &input)
{
    const std::string salts = MD5TestPeer::Salts();
    Bytes bytes(salts.begin(), salts.end());
    for (const unsigned char c : input) {
        bytes.push_back(c);
        bytes.push_back(0);
    }
    const Bytes d = ReferenceMd5(bytes);
    if (d.size() != 16)
        return "reference digest failed";
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X", d[1],
                  d[0], d[3], d[2], d[5], d[4], d[7], d[6], d[9], d[8], d[11], d[10], d[13], d[12], d[15], d[14]);
    return text;
}

// Inputs of every length across several blocks of widened text, every byte value, and a long one. One object
// serves every input, so state left over from an earlier call would show.
TEST(MD5, DigestMatchesIndependentComputation)
{
    std::vector<std::string> inputs;
    std::string grow;
    for (int n = 0; n <= 200; ++n) {
        inputs.push_back(grow);
        grow += static_cast<char>('!' + n % 90);
    }
    std::string everyByte;
    for (int b = 1; b < 256; ++b)
        everyByte += static_cast<char>(b);
    inputs.push_back(everyByte);
    inputs.push_back(std::string(100000, '\xE9') + everyByte);

    MD5 md5;
    for (const std::string &input : inputs)
        ASSERT_EQ(Digest(md5, input), ReferenceKeyText(input)) << "input of " << input.size() << " bytes";
}

}  // namespace
