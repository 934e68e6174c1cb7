// The '*Zip' block: made only when it pays, checked before it is trusted, bounded when inflated.
#include "TransportTestKit.h"

#include "transport/Zip.h"

#include <random>
#include <zlib.h>

namespace
{
using ZipOut = std::unique_ptr<unsigned char, decltype(&ZipFreeBuffer)>;

// Compresses the bytes in place, expects success, and trims the vector to the new length that the
// call writes into n.
Bytes Deflated(Bytes data)
{
    unsigned n = unsigned(data.size());
    EXPECT_EQ(ZipDeflateIntoSameBuffer(data.data(), n, -1), 1u);
    data.resize(n);
    return data;
}

// Repeats a 20-character phrase so the data compresses well; for example, index 24 falls at
// position 4 of the phrase, 'q'.
Bytes Text(size_t n)
{
    Bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t("the quick brown fox "[i % 20]);
    return data;
}

TEST(Zip, CompressesOnlyWhenItPays)
{
    Bytes small(255, 0);
    unsigned n = 255;
    // A 255-byte buffer is left alone: the result is 0 and the length is unchanged.
    EXPECT_EQ(ZipDeflateIntoSameBuffer(small.data(), n, -1), 0u);
    EXPECT_EQ(n, 255u);

    Bytes noise(300);
    // A fixed seed makes the noise the same on every run; it must come back unchanged byte for
    // byte, with the same length.
    std::mt19937 random(7);
    for (auto &b : noise)
        b = uint8_t(random());
    const Bytes before = noise;
    n = 300;
    EXPECT_EQ(ZipDeflateIntoSameBuffer(noise.data(), n, -1), 0u);
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(noise, before);
}

// The stream inside the block is plain zlib format that any zlib reader takes.
TEST(Zip, BlockHoldsAZlibStreamAndItsByteSum)
{
    const Bytes block = Deflated(Bytes(256, 0));
    EXPECT_LT(block.size(), 40u);
    // The first four bytes are the announced length 256 in little-endian order, followed by the
    // '*Zip' magic.
    EXPECT_EQ(ToHex(Bytes(block.begin(), block.begin() + 8)), "00 01 00 00 2A 5A 69 70");
    // The checksum is the seed plus every stream byte from offset 12 onwards, summed in 32 bits.
    uint32_t nSum = 1957;
    for (size_t i = 12; i < block.size(); ++i)
        nSum += block[i];
    EXPECT_EQ(Bytes(block.begin() + 8, block.begin() + 12), LE(nSum));
    // The output is pre-filled with 0xAA, so matching all zeros proves uncompress wrote every
    // byte.
    Bytes plain(256, 0xAA);
    uLongf nPlain = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &nPlain, block.data() + 12, uLong(block.size() - 12)), Z_OK);
    EXPECT_EQ(plain, Bytes(256, 0));
}

TEST(Zip, RecognisesOnlyIntactBlocks)
{
    Bytes block = Deflated(Text(1000));
    EXPECT_EQ(ZipIsCompressed(block.data(), unsigned(block.size())), 1u);
    Bytes filled = block;
    filled.resize(block.size() + 7, 0);
    // Zero fill after a block is still accepted, but a buffer of only 11 bytes, a changed magic
    // byte, or a flipped stream bit (which breaks the checksum) is not.
    EXPECT_EQ(ZipIsCompressed(filled.data(), unsigned(filled.size())), 1u) << "zero fill after the block";
    EXPECT_EQ(ZipIsCompressed(block.data(), 11), 0u);
    Bytes magic = block;
    magic[5] = 'z';
    EXPECT_EQ(ZipIsCompressed(magic.data(), unsigned(magic.size())), 0u);
    Bytes changed = block;
    changed[20] ^= 1;
    EXPECT_EQ(ZipIsCompressed(changed.data(), unsigned(changed.size())), 0u);
}

TEST(Zip, InflatesToExactlyTheOriginal)
{
    const Bytes original = Text(5000);
    const Bytes block = Deflated(original);
    unsigned char *pOut = nullptr;
    unsigned nOut = 0;
    const unsigned nBlock = unsigned(block.size());
    ASSERT_EQ(ZipInflate(block.data(), nBlock, pOut, nOut), 1u);
    // The buffer ZipInflate allocated is handed to a holder that frees it with ZipFreeBuffer.
    const ZipOut out(pOut, &ZipFreeBuffer);
    EXPECT_EQ(Bytes(pOut, pOut + nOut), original);
    // The call passes a null pointer to ZipFreeBuffer.
    ZipFreeBuffer(nullptr);
}

// One rejected block: its label, its bytes, and the bound the caller passes.
struct BadBlock {
    const char *name;
    Bytes block;
    size_t nMax;
};

// Announced lengths are bounded before anything is allocated, and a stream that does not fit the
// announced room (a bomb) or is damaged never inflates.
TEST(Zip, RefusesBadBlocks)
{
    const Bytes stream = ZlibStream(Text(5000));
    Bytes damaged = stream;
    // The damage is done before ZipBlock computes the checksum, so the checksum matches and only
    // inflation can catch the fault.
    damaged[damaged.size() / 2] ^= 0x55;
    const BadBlock cases[] = {
        {"announces less than it holds", ZipBlock(1000, stream), TRANS_MAX_MESSAGE_SIZE},
        {"damaged stream, checksum made to match", ZipBlock(5000, damaged), TRANS_MAX_MESSAGE_SIZE},
        {"announces more than the receive limit", ZipBlock(TRANS_MAX_MESSAGE_SIZE + 1, stream), TRANS_MAX_MESSAGE_SIZE},
        {"announces 4 GiB", ZipBlock(0xFFFFFFFF, stream), TRANS_MAX_MESSAGE_SIZE},
        {"more than the caller's bound", ZipBlock(5000, stream), 4999},
        {"wrong checksum", [&] { Bytes b = ZipBlock(5000, stream); b[8] ^= 1; return b; }(), TRANS_MAX_MESSAGE_SIZE},
    };
    for (const BadBlock &c : cases) {
        // The outputs are preset to non-zero values so the checks prove a refusal resets them to
        // null and zero.
        unsigned char *pOut = reinterpret_cast<unsigned char *>(1);
        unsigned nOut = 1;
        const unsigned nBlock = unsigned(c.block.size());
        EXPECT_EQ(ZipInflate(c.block.data(), nBlock, pOut, nOut, c.nMax), 0u) << c.name;
        EXPECT_EQ(pOut, nullptr) << c.name;
        EXPECT_EQ(nOut, 0u) << c.name;
    }
    unsigned char *pOut = nullptr;
    unsigned nOut = 0;
    const Bytes good = ZipBlock(5000, stream);
    const unsigned nGood = unsigned(good.size());
    // A bound exactly equal to the announced 5000 bytes is still accepted.
    ASSERT_EQ(ZipInflate(good.data(), nGood, pOut, nOut, 5000), 1u) << "exactly at the bound";
    ZipFreeBuffer(pOut);
}
} // namespace
