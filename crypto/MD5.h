// MD5 (RFC 1321) and the salted key text derived from it.
//
// Digest turns a text into the 39-character key text "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX" from which
// the key handshake derives the two per-connection extra keys. Consoles compute the same texts, so these rules
// are fixed:
//   - The digest covers the system's two salt texts (without their terminating zeros), then the input widened
//     to 16 bits little-endian: each input byte, whatever its value, followed by a zero byte. The input's own
//     terminating zero is not hashed.
//   - The 16 digest bytes are read as eight 16-bit little-endian words and written as four upper-case
//     hexadecimal digits each, joined by hyphens, word 0 first.
//
// One object may serve any number of Digest calls: each starts from a fresh state and leaves the state and
// every intermediate buffer wiped. Objects share nothing.
//
// OpenSSL declares a function of this class's name: no source file includes both this header and
// <openssl/md5.h>.
#pragma once

#include <cstdint>

class MD5 {
public:
    MD5();
    MD5(const MD5 &) = delete;
    MD5 &operator=(const MD5 &) = delete;

    // Writes the key text of szInput (zero-terminated) and a terminating zero to szOutput, which must hold at
    // least 40 bytes.
    void Digest(const char *szInput, char *szOutput);

private:
    struct MD5_CTX {
        std::uint32_t state[4];     // chaining values A, B, C, D
        std::uint32_t count[2];     // bits hashed so far, modulo 2^64, low word first
        unsigned char buffer[64];   // the partly filled input block
    };

    static const char pszMagic1[];
    static const char pszMagic2[];

    // RFC 1321 digest core. MD5Final leaves the context wiped.
    static void MD5Init(MD5_CTX &context);
    static void MD5Update(MD5_CTX &context, const unsigned char *input, std::uint32_t inputLen);
    static void MD5Final(unsigned char digest[16], MD5_CTX &context);
    static void MD5Transform(std::uint32_t state[4], const unsigned char block[64]);
    // Words to bytes and back, least significant byte first; len counts bytes.
    static void Encode(unsigned char *output, const std::uint32_t *input, unsigned len);
    static void Decode(std::uint32_t *output, const unsigned char *input, unsigned len);

    MD5_CTX m_ctx;

    // Lets the tests run the digest core on the RFC 1321 suite and reach the salts.
    friend class MD5TestPeer;
};
