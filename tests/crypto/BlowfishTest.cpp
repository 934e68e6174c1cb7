/*
 * Checks CBlowfish2 four ways: against the published ECB vectors, against a published CBC vector
 * run in place, against OpenSSL's Blowfish in CBC mode through ReferenceBlowfishCbc, and on key
 * and buffer lengths that must be clamped or refused. CBlowfish2TestPeer, a friend of the class,
 * reaches the single-block function, the chaining function and the chaining start, which the
 * public Encrypt and Decrypt do not expose. FromHex turns the vector strings into bytes.
 * RandomBytes fills buffers from a seeded generator, so every run sees the same data.
 */
#include "crypto/Blowfish.h"

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpenSSLReference.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Reads two hex digits per byte, so "F0E1" gives {0xF0, 0xE1}. A trailing odd digit is dropped,
// and a non-hex pair makes std::stoi throw.
Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Keeps the low byte of each 32-bit output of the seeded generator.
Bytes RandomBytes(std::mt19937 &rng, std::size_t n)
{
    Bytes out(n);
    for (unsigned char &b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

}  // namespace

// Reaches the block and chaining functions, which the published vectors exercise with their own chaining
// values, and the system's chaining start for the differential test.
class CBlowfish2TestPeer {
public:
    // Builds the key schedule for the whole key and runs exactly one 8-byte block. The input must
    // hold at least 8 bytes.
    static Bytes Ecb(const Bytes &key, const Bytes &in, bool encrypt)
    {
        CBlowfish2 bf(key.data(), static_cast<int>(key.size()));
        Bytes out(8);
        CBlowfish2::BF_ecb_encrypt(in.data(), out.data(), bf.m_key, encrypt);
        return out;
    }

    // Runs CBC over data in place. iv serves as the chaining value and is updated by the call, so
    // a second call must reset it first.
    static void Cbc(const Bytes &key, Bytes &data, Bytes &iv, bool encrypt)
    {
        CBlowfish2 bf(key.data(), static_cast<int>(key.size()));
        CBlowfish2::BF_cbc_encrypt(data.data(), data.data(), static_cast<int>(data.size()), bf.m_key, iv.data(),
                                   encrypt);
    }

    static const unsigned char *ChainingStart() { return CBlowfish2::cbc_iv; }
};

namespace {

struct EcbVector {
    const char *key;
    const char *plain;
    const char *cipher;
};

// The published Blowfish ECB test vectors: 8-byte keys, then one plaintext under keys of 1 to 24 bytes.
const EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
    {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
    {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
    {"F0E1D2C3B4A5", "FEDCBA9876543210", "9457AA83B1928C0D"},
    {"F0E1D2C3B4A596", "FEDCBA9876543210", "8BB77032F960629D"},
    {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
    {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
    {"F0E1D2C3B4A596877869", "FEDCBA9876543210", "122BA70B3AB64AE0"},
    {"F0E1D2C3B4A5968778695A", "FEDCBA9876543210", "3A833C9AFFC537F6"},
    {"F0E1D2C3B4A5968778695A4B", "FEDCBA9876543210", "9409DA87A90F6BF2"},
    {"F0E1D2C3B4A5968778695A4B3C", "FEDCBA9876543210", "884F80625060B8B4"},
    {"F0E1D2C3B4A5968778695A4B3C2D", "FEDCBA9876543210", "1F85031C19E11968"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E", "FEDCBA9876543210", "79D9373A714CA34F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00", "FEDCBA9876543210", "03429E838CE2D14B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011", "FEDCBA9876543210", "A4299E27469FF67B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122", "FEDCBA9876543210", "AFD5AED1C1BC96A8"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233", "FEDCBA9876543210", "10851C0E3858DA9F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344", "FEDCBA9876543210", "E6F51ED79B9DB21F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122334455", "FEDCBA9876543210", "64A6E14AFD36B46F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566", "FEDCBA9876543210", "80C7D7D45A5479AD"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

// Each vector is checked both ways, so encryption and decryption are each pinned, not just their
// round trip.
TEST(Blowfish, PublishedEcbVectors)
{
    for (const EcbVector &v : kEcbVectors) {
        SCOPED_TRACE(std::string("key ") + v.key + ", plaintext " + v.plain);
        const Bytes key = FromHex(v.key);
        EXPECT_EQ(CBlowfish2TestPeer::Ecb(key, FromHex(v.plain), true), FromHex(v.cipher));
        EXPECT_EQ(CBlowfish2TestPeer::Ecb(key, FromHex(v.cipher), false), FromHex(v.plain));
    }
}

TEST(Blowfish, PublishedCbcVectorInPlace)
{
    // A 16-byte key, beyond the 8 bytes the ECB table mostly uses.
    const Bytes key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
    // "7654321 Now is the time for " with its terminating zero, padded with zeros to 32 bytes.
    const Bytes plain = FromHex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
    const Bytes cipher = FromHex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");

    Bytes data = plain;
    Bytes iv = FromHex("FEDCBA9876543210");
    CBlowfish2TestPeer::Cbc(key, data, iv, true);
    EXPECT_EQ(data, cipher);
    // After encryption the chaining value holds the last ciphertext block, ready to continue the
    // chain.
    EXPECT_EQ(iv, Bytes(cipher.end() - 8, cipher.end())) << "the chaining value ends as the last block";

    // Reset, because encryption left iv at the last ciphertext block.
    iv = FromHex("FEDCBA9876543210");
    CBlowfish2TestPeer::Cbc(key, data, iv, false);
    EXPECT_EQ(data, plain);
}

// Every key length from empty to past the 72-byte cut, over several buffer lengths, against OpenSSL's
// Blowfish from the system's chaining start. One object serves all the buffers, so a chaining value carried
// from one call to the next would show as a mismatch.
TEST(Blowfish, MatchesOpenSSLForEveryKeyLength)
{
    // Fixed seed so a failing key length and buffer length repeat exactly.
    std::mt19937 rng(2024);
    const Bytes key = RandomBytes(rng, 100);
    // Every length is a multiple of the 8-byte block: empty, one block, two blocks, the 72-byte
    // key limit, and 4104 bytes.
    const int kLengths[] = {0, 8, 16, 72, 4096 + 8};
    // Runs past 72, where the key must stop being read, so lengths 73 to 100 must match OpenSSL
    // given the same longer key.
    for (int keyLen = 0; keyLen <= 100; ++keyLen) {
        CBlowfish2 bf(key.data(), keyLen);
        for (const int len : kLengths) {
            SCOPED_TRACE("key length " + std::to_string(keyLen) + ", data length " + std::to_string(len));
            const Bytes plain = RandomBytes(rng, static_cast<std::size_t>(len));
            Bytes data = plain;
            // A return of 1 means the length was accepted. Zero-length buffers are accepted too.
            ASSERT_EQ(bf.Encrypt(data.data(), len), 1u);
            // The reference always starts from ChainingStart(). Since bf is reused, each Encrypt
            // must start from that value too.
            ASSERT_EQ(data, ReferenceBlowfishCbc(key.data(), keyLen, CBlowfish2TestPeer::ChainingStart(), plain,
                                                 true));
            ASSERT_EQ(bf.Decrypt(data.data(), len), 1u);
            ASSERT_EQ(data, plain);
        }
    }
}

// Key lengths OpenSSL cannot be asked about: past the 72-byte cut the key must not be read further, and a
// negative length acts as a one-byte key. The key buffer is exactly 72 bytes so that an over-read shows.
TEST(Blowfish, KeyLengthsOutsideTheRangeAreClamped)
{
    std::mt19937 rng(7);
    const Bytes key = RandomBytes(rng, 72);
    const struct {
        int given;
        int actsAs;
    } kCases[] = {{INT_MAX, 72}, {73, 72}, {-1, 1}, {-72, 1}, {INT_MIN, 1}};
    const Bytes plain = RandomBytes(rng, 16);
    for (const auto &c : kCases) {
        SCOPED_TRACE("key length " + std::to_string(c.given));
        Bytes got = plain;
        Bytes want = plain;
        // Temporary objects, one per call, so the only difference between got and want is the key
        // length given.
        CBlowfish2(key.data(), c.given).Encrypt(got.data(), 16);
        CBlowfish2(key.data(), c.actsAs).Encrypt(want.data(), 16);
        EXPECT_EQ(got, want);
    }
}

TEST(Blowfish, RefusedLengthsLeaveTheBufferUntouched)
{
    const unsigned char key[] = "key";
    CBlowfish2 bf(key, 3);
    const Bytes original(24, 0x5A);
    // Lengths that are not a multiple of 8 or are negative must return 0. All of them stay within
    // the 24-byte buffer, so any write would show in the comparison.
    for (const int len : {7, 9, 12, 23, -8, -1, INT_MIN}) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes data = original;
        EXPECT_EQ(bf.Encrypt(data.data(), len), 0u);
        EXPECT_EQ(bf.Decrypt(data.data(), len), 0u);
        EXPECT_EQ(data, original);
    }
}

}  // namespace
