// Blowfish in cipher-block-chaining mode, in place, on whole 8-byte blocks.
//
// Every Blowfish use of the agent goes through CBlowfish2: message bodies, the security key files, the
// challenge and response of the key handshake and the installation-key reply. Consoles, the Authorization
// Server and key files written by earlier runs hold data enciphered this way, so the rules below are fixed:
//   - The published cipher: 16 rounds over the standard initial tables (the hexadecimal digits of pi).
//   - A block's bytes b0..b7 form the halves left = b0..b3 and right = b4..b7, most significant byte first,
//     on every host.
//   - Keys of up to 72 bytes are used in full; a longer key is cut to 72 bytes. A length of 0 or less acts as
//     the one-byte key made of the byte at pKey, so one byte is always read there.
//   - Every Encrypt and Decrypt call starts from the same fixed chaining value, so enciphering the same data
//     under the same key twice gives the same bytes, and no state is kept between calls.
//   - No padding, length prefix or integrity check is added: callers pad to a multiple of 8 themselves, and a
//     wrong key deciphers to garbage without an error.
//
// A caller builds one object for one key (a local object, about 4 KiB), calls Encrypt or Decrypt any number
// of times and drops it; the destructor wipes the key schedule. Objects share nothing and may be used on
// different threads independently.
#pragma once

#include <cstdint>

class CBlowfish2 {
public:
    // Builds the key schedule from keybytes bytes at pKey (see the key-length rule above).
    CBlowfish2(const unsigned char *pKey, int keybytes);
    ~CBlowfish2();

    CBlowfish2(const CBlowfish2 &) = delete;
    CBlowfish2 &operator=(const CBlowfish2 &) = delete;

    // Enciphers / deciphers dwDataLen bytes at pData in place. Returns 1, or 0 without touching the buffer
    // when dwDataLen is negative or not a multiple of 8. A length of 0 succeeds and changes nothing.
    unsigned Encrypt(unsigned char *pData, int dwDataLen);
    unsigned Decrypt(unsigned char *pData, int dwDataLen);

    // Names the block function's build: "blowfish(ptr)".
    static const char *BF_options();

private:
    // The key schedule: 18 subkeys, then the four S-boxes of 256 words each (S-box 0 first).
    struct bf_key_st {
        std::uint32_t P[18];
        std::uint32_t S[4 * 256];
    };
    typedef bf_key_st BF_KEY;

    static const BF_KEY bf_init;           // the published initial values
    static const unsigned char cbc_iv[8];  // the chaining start of every call

    void InitializeBlowfish(const unsigned char *pKey, int keybytes);
    // Encrypt and Decrypt: the length check, then CBC over the buffer from cbc_iv.
    unsigned Crypt(unsigned char *pData, int dwDataLen, int encrypt);

    // One block as two halves, left first, replaced by the result; encrypt non-zero enciphers.
    static void BF_encrypt(std::uint32_t data[2], const BF_KEY &key, int encrypt);
    // One 8-byte block from in to out (which may be the same).
    static void BF_ecb_encrypt(const unsigned char *in, unsigned char *out, const BF_KEY &ks, int encrypt);
    // length / 8 whole blocks from in to out (which may be the same); iv is left holding the last ciphertext
    // block. A trailing partial block is not touched: callers pass whole blocks only.
    static void BF_cbc_encrypt(const unsigned char *in, unsigned char *out, int length, const BF_KEY &ks,
                               unsigned char *iv, int encrypt);

    BF_KEY m_key;

    // Lets the known-answer tests reach the block and chaining functions with the published vectors' own
    // keys and chaining values.
    friend class CBlowfish2TestPeer;
};
