// MD5 as RFC 1321 gives it (the same constants, rotations and message-word order), with bytes and words
// converted by shifts so that the result is the same on every host.
#include "crypto/MD5.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

namespace {

// Only the first byte is 0x80 and the rest are zero, so the 1 to 64 bytes of it that MD5Final
// feeds add one set bit followed by zeros.
const unsigned char PADDING[64] = {0x80};

// Every shift count used in this file lies between 4 and 23, so neither shift reaches 32, which
// would be undefined for a 32-bit value.
inline std::uint32_t Rotl(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The four rounds' steps. The boolean functions are the RFC's in equivalent forms that leave fewer operations
// waiting on b, the word computed last; G's two terms share no bit, so adding them is the same as or-ing them.
inline void FF(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t ac)
{
    // d ^ (b & (c ^ d)) takes c's bit where b has a 1 and d's bit where b has a 0, the same as (b
    // & c) | (~b & d).
    a = Rotl(a + (d ^ (b & (c ^ d))) + x + ac, s) + b;
}

inline void GG(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t ac)
{
    // (c & ~d) takes bits where d is 0 and (b & d) takes bits where d is 1, so their sum equals (b
    // & d) | (c & ~d) with no carries.
    a = Rotl(a + x + ac + (c & ~d) + (b & d), s) + b;
}

inline void HH(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t ac)
{
    a = Rotl(a + (b ^ c ^ d) + x + ac, s) + b;
}

inline void II(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, int s,
               std::uint32_t ac)
{
    a = Rotl(a + (c ^ (b | ~d)) + x + ac, s) + b;
}

}  // namespace

// Shared with the consoles: both sides salt every key text with these two texts, so they can never change.
// Never log them.
const char MD5::pszMagic1[] = "JOM console/agent pact, salt #1";
const char MD5::pszMagic2[] = "Talvik remote admin - second salt!!";

// m_ctx{} zero-fills the context. Digest calls MD5Init itself, so a new object and a reused one
// give the same result.
MD5::MD5() : m_ctx{}
{
}

// Hashes the two salts, then the input with each byte followed by a zero byte, and writes the
// digest as eight dash-separated groups of four hex digits. That is 39 characters and the NUL, so
// szOutput must hold at least 40 bytes. For example, input "ab" is hashed as 61 00 62 00 after the
// salts.
void MD5::Digest(const char *szInput, char *szOutput)
{
    MD5Init(m_ctx);
    // The size minus one leaves out each salt's terminating NUL.
    MD5Update(m_ctx, reinterpret_cast<const unsigned char *>(pszMagic1), sizeof pszMagic1 - 1);
    MD5Update(m_ctx, reinterpret_cast<const unsigned char *>(pszMagic2), sizeof pszMagic2 - 1);

    // The input is widened a piece at a time, so no length limit and no allocation is needed.
    unsigned char wide[128];
    std::uint32_t used = 0;
    // Each byte is widened on its own, so a byte above 0x7F also becomes that byte and a zero
    // byte. The loop stops at the first NUL, so an empty input adds nothing after the salts.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(szInput); *p != 0; ++p) {
        wide[used++] = *p;
        wide[used++] = 0;
        // used grows by two each step and so reaches exactly 128, flushing once for every 64 input
        // bytes.
        if (used == sizeof wide) {
            MD5Update(m_ctx, wide, used);
            used = 0;
        }
    }
    // Flushes the last partial piece. When used is 0, MD5Update copies nothing.
    MD5Update(m_ctx, wide, used);
    OPENSSL_cleanse(wide, sizeof wide);

    unsigned char d[16];
    MD5Final(d, m_ctx);
    unsigned words[8];
    for (int k = 0; k < 8; ++k)
        words[k] = d[2 * k] | (unsigned{d[2 * k + 1]} << 8);
    std::snprintf(szOutput, 40, "%04X-%04X-%04X-%04X-%04X-%04X-%04X-%04X", words[0], words[1], words[2],
                  words[3], words[4], words[5], words[6], words[7]);
    OPENSSL_cleanse(d, sizeof d);
    OPENSSL_cleanse(words, sizeof words);
}

void MD5::MD5Init(MD5_CTX &context)
{
    // count is the message length in bits: count[0] holds the low 32 bits and count[1] the high 32
    // bits.
    context.count[0] = context.count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
}

void MD5::MD5Update(MD5_CTX &context, const unsigned char *input, std::uint32_t inputLen)
{
    // The number of bytes already buffered is the bit count divided by 8, modulo 64.
    std::uint32_t index = (context.count[0] >> 3) & 0x3F;

    // If the low word wrapped, the sum is smaller than the amount added, so one is carried into
    // the high word. Shifting inputLen left by 3 drops its top 3 bits, which the next line adds to
    // the high word.
    if ((context.count[0] += inputLen << 3) < (inputLen << 3))
        context.count[1]++;
    context.count[1] += inputLen >> 29;

    const std::uint32_t partLen = 64 - index;
    std::uint32_t i = 0;
    // When the input completes the buffered block, the buffer is filled and compressed. The loop
    // then compresses whole 64-byte blocks straight from the input, and the rest is buffered from
    // offset 0.
    if (inputLen >= partLen) {
        std::memcpy(&context.buffer[index], input, partLen);
        MD5Transform(context.state, context.buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            MD5Transform(context.state, &input[i]);
        index = 0;
    }
    if (inputLen > i)
        std::memcpy(&context.buffer[index], &input[i], inputLen - i);
}

void MD5::MD5Final(unsigned char digest[16], MD5_CTX &context)
{
    unsigned char bits[8];
    // The bit count is taken before padding, because the MD5Update calls below raise count.
    Encode(bits, context.count, 8);

    // Pad to 56 bytes modulo 64, then append the bit count.
    const std::uint32_t index = (context.count[0] >> 3) & 0x3f;
    // At index 20, 36 bytes pad to 56, and the 8 count bytes complete 64. At index 60, 60 bytes
    // pad to 120, and the count bytes complete 128.
    const std::uint32_t padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, PADDING, padLen);
    MD5Update(context, bits, 8);

    Encode(digest, context.state, 16);
    // The context is wiped here, so it must go through MD5Init again before it is reused.
    OPENSSL_cleanse(&context, sizeof context);
}

void MD5::MD5Transform(std::uint32_t state[4], const unsigned char block[64])
{
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t x[16];
    // The block's 64 bytes become 16 words, each read low byte first.
    Decode(x, block, 64);

    // Round 1
    FF(a, b, c, d, x[0], 7, 0xd76aa478);
    FF(d, a, b, c, x[1], 12, 0xe8c7b756);
    FF(c, d, a, b, x[2], 17, 0x242070db);
    FF(b, c, d, a, x[3], 22, 0xc1bdceee);
    FF(a, b, c, d, x[4], 7, 0xf57c0faf);
    FF(d, a, b, c, x[5], 12, 0x4787c62a);
    FF(c, d, a, b, x[6], 17, 0xa8304613);
    FF(b, c, d, a, x[7], 22, 0xfd469501);
    FF(a, b, c, d, x[8], 7, 0x698098d8);
    FF(d, a, b, c, x[9], 12, 0x8b44f7af);
    FF(c, d, a, b, x[10], 17, 0xffff5bb1);
    FF(b, c, d, a, x[11], 22, 0x895cd7be);
    FF(a, b, c, d, x[12], 7, 0x6b901122);
    FF(d, a, b, c, x[13], 12, 0xfd987193);
    FF(c, d, a, b, x[14], 17, 0xa679438e);
    FF(b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], 5, 0xf61e2562);
    GG(d, a, b, c, x[6], 9, 0xc040b340);
    GG(c, d, a, b, x[11], 14, 0x265e5a51);
    GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], 5, 0xd62f105d);
    GG(d, a, b, c, x[10], 9, 0x02441453);
    GG(c, d, a, b, x[15], 14, 0xd8a1e681);
    GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], 5, 0x21e1cde6);
    GG(d, a, b, c, x[14], 9, 0xc33707d6);
    GG(c, d, a, b, x[3], 14, 0xf4d50d87);
    GG(b, c, d, a, x[8], 20, 0x455a14ed);
    GG(a, b, c, d, x[13], 5, 0xa9e3e905);
    GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
    GG(c, d, a, b, x[7], 14, 0x676f02d9);
    GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], 4, 0xfffa3942);
    HH(d, a, b, c, x[8], 11, 0x8771f681);
    HH(c, d, a, b, x[11], 16, 0x6d9d6122);
    HH(b, c, d, a, x[14], 23, 0xfde5380c);
    HH(a, b, c, d, x[1], 4, 0xa4beea44);
    HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
    HH(c, d, a, b, x[7], 16, 0xf6bb4b60);
    HH(b, c, d, a, x[10], 23, 0xbebfbc70);
    HH(a, b, c, d, x[13], 4, 0x289b7ec6);
    HH(d, a, b, c, x[0], 11, 0xeaa127fa);
    HH(c, d, a, b, x[3], 16, 0xd4ef3085);
    HH(b, c, d, a, x[6], 23, 0x04881d05);
    HH(a, b, c, d, x[9], 4, 0xd9d4d039);
    HH(d, a, b, c, x[12], 11, 0xe6db99e5);
    HH(c, d, a, b, x[15], 16, 0x1fa27cf8);
    HH(b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], 6, 0xf4292244);
    II(d, a, b, c, x[7], 10, 0x432aff97);
    II(c, d, a, b, x[14], 15, 0xab9423a7);
    II(b, c, d, a, x[5], 21, 0xfc93a039);
    II(a, b, c, d, x[12], 6, 0x655b59c3);
    II(d, a, b, c, x[3], 10, 0x8f0ccc92);
    II(c, d, a, b, x[10], 15, 0xffeff47d);
    II(b, c, d, a, x[1], 21, 0x85845dd1);
    II(a, b, c, d, x[8], 6, 0x6fa87e4f);
    II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    II(c, d, a, b, x[6], 15, 0xa3014314);
    II(b, c, d, a, x[13], 21, 0x4e0811a1);
    II(a, b, c, d, x[4], 6, 0xf7537e82);
    II(d, a, b, c, x[11], 10, 0xbd3af235);
    II(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    II(b, c, d, a, x[9], 21, 0xeb86d391);

    // Each sum wraps modulo 2^32 and becomes the chaining state for the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// len counts output bytes and must be a multiple of 4. Each word is written low byte first.
void MD5::Encode(unsigned char *output, const std::uint32_t *input, unsigned len)
{
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i]);
        output[j + 1] = static_cast<unsigned char>(input[i] >> 8);
        output[j + 2] = static_cast<unsigned char>(input[i] >> 16);
        output[j + 3] = static_cast<unsigned char>(input[i] >> 24);
    }
}

// len counts input bytes and must be a multiple of 4, giving len / 4 words.
void MD5::Decode(std::uint32_t *output, const unsigned char *input, unsigned len)
{
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4)
        output[i] = std::uint32_t{input[j]} | (std::uint32_t{input[j + 1]} << 8) |
                    (std::uint32_t{input[j + 2]} << 16) | (std::uint32_t{input[j + 3]} << 24);
}
