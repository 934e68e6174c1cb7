// The bytes a message is built of, as consoles and the Authorization Server read them.
#include "TransportTestKit.h"

#include "transport/Zip.h"

#include <functional>
#include <sys/socket.h>

namespace
{
// The item bytes of a built message (its header left out).
Bytes Items(const CTestTrans &m)
{
    // The first 16 bytes are the message header; everything after it is items.
    const Bytes all = m.Buffer();
    return Bytes(all.begin() + 16, all.end());
}

// One expected wire image: make builds the bytes, hex is what they must equal, and bPrefixOnly
// compares only as many leading bytes as hex gives, for output whose tail is not fixed here.
struct GoldenCase {
    const char *name;
    std::function<Bytes()> make;
    const char *hex;
    bool bPrefixOnly = false;
};

const GoldenCase kGolden[] = {
    {"fresh header at level 0", [] { CTestTrans m; m.Initialise(7); return m.Buffer(); },
     "00000000 00000000 00000000 07000000"},
    {"level written into the header", [] { CTestTrans m(7); m.Encrypt(2); return m.Buffer(); },
     "00000000 02000000 00000000 07000000"},
    {"string without fill", [] { CTestTrans m; m.AddString(4, "abc"); return Items(m); },
     "04000000 02000000 00000000 04000000 61626300"},
    {"string with three fill bytes", [] { CTestTrans m; m.AddString(4, "abcd"); return Items(m); },
     "04000000 02000000 00000000 08000000 61626364 00000000"},
    {"empty string", [] { CTestTrans m; m.AddString(4, ""); return Items(m); },
     "04000000 02000000 00000000 04000000 00000000"},
    {"null string adds the empty text", [] { CTestTrans m; m.AddString(4, nullptr); return Items(m); },
     "04000000 02000000 00000000 04000000 00000000"},
    {"string list with an empty entry",
     [] {
         CTransStringArray list;
         list.SetAt(0, "x");
         list.SetAt(1, "");
         list.SetAt(2, "yz");
         CTestTrans m;
         m.AddStringArray(1, list);
         return Items(m);
     },
     "01000000 03000000 00000000 08000000 7800FF00 797A0000"},
    {"string list needing fill",
     [] {
         CTransStringArray list;
         list.SetAt(0, "abc");
         CTestTrans m;
         m.AddStringArray(1, list);
         return Items(m);
     },
     "01000000 03000000 00000000 08000000 61626300 00000000"},
    {"empty string list", [] { CTransStringArray list; CTestTrans m; m.AddStringArray(1, list); return Items(m); },
     "01000000 03000000 00000000 04000000 00000000"},
    {"number", [] { CTestTrans m; m.AddUINT(2, 0x12345678); return Items(m); },
     "02000000 04000000 00000000 04000000 78563412"},
    {"truth value", [] { CTestTrans m; m.AddBOOL(1, 0xFFFFFFFF); return Items(m); },
     "01000000 00000000 00000000 04000000 FFFFFFFF"},
    {"number list",
     [] {
         CTransUINTArray list;
         list.SetSize(2);
         list.SetAt(0, 1);
         list.SetAt(1, 0xA0B0C0D0);
         CTestTrans m;
         m.AddUINTArray(3, list);
         return Items(m);
     },
     "03000000 05000000 00000000 08000000 01000000 D0C0B0A0"},
    {"empty number list", [] { CTransUINTArray list; CTestTrans m; m.AddUINTArray(3, list); return Items(m); },
     "03000000 05000000 00000000 00000000"},
    {"binary with fill",
     [] {
         const unsigned char data[] = {1, 2, 3, 4, 5};
         CTestTrans m;
         m.AddBinaryData(99, data, 5);
         return Items(m);
     },
     "63000000 01000000 00000000 08000000 01020304 05000000"},
    {"items in the order added",
     [] {
         CTestTrans m;
         m.AddUINT(1, 1);
         m.AddString(0, "a");
         return Items(m);
     },
     "01000000 04000000 00000000 04000000 01000000 00000000 02000000 00000000 04000000 61000000"},
    {"sent at level 4: clear, no padding item",
     [] {
         // Sent at TRANS_ENC_NONE_OK the wire is the built message as is: a 16-byte header and one
         // 20-byte number item give the 36 in the size word.
         CTestTrans m(24);
         m.Encrypt(TRANS_ENC_NONE_OK);
         m.AddUINT(13, 1);
         return SentBytes(m);
     },
     "24000000 00000000 00000000 18000000 0D000000 04000000 00000000 04000000 01000000"},
    {"sent at level 0: goes out at level 2, padded to 40 bytes",
     [] {
         // Nothing is added here; only the 16 header bytes are compared, since what pads the rest
         // is not fixed by this table.
         CTestTrans m(5);
         const Bytes wire = SentBytes(m);
         return Bytes(wire.begin(), wire.begin() + 16);
     },
     "28000000 02000000 00000000 05000000"},
    {"checksum seed", [] { const uint8_t d[] = {1, 2, 3}; return LE(CRC_CalculateBlock(d, 3, 1957)); },
     "AB070000"},
    {"checksum of nothing is the seed", [] { return LE(CRC_CalculateBlock(nullptr, 0, 1957)); }, "A5070000"},
    {"'*Zip' block of 256 zero bytes: length, magic",
     [] {
         Bytes data(256, 0);
         unsigned n = 256;
         // The block is deflated in place: the call returns 1 and shrinks n from 256 to the
         // compressed length, and resize drops the stale bytes after it.
         EXPECT_EQ(ZipDeflateIntoSameBuffer(data.data(), n, -1), 1u);
         data.resize(n);
         return data;
     },
     "00010000 2A5A6970", true},
};

class GoldenBytes : public ::testing::TestWithParam<GoldenCase>
{
};

TEST_P(GoldenBytes, MatchTheWireLayout)
{
    const GoldenCase &c = GetParam();
    Bytes actual = c.make();
    const Bytes expected = FromHex(c.hex);
    // Only prefix cases are cut down, and only when longer, so a short result still fails the
    // comparison.
    if (c.bPrefixOnly && actual.size() > expected.size())
        actual.resize(expected.size());
    // Comparing hex texts makes a failure print both images readably, with the case name beside
    // them.
    EXPECT_EQ(ToHex(actual), ToHex(expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Build, GoldenBytes, ::testing::ValuesIn(kGolden),
                         [](const auto &info) {
                             // Parameterised test names may hold only letters, digits and
                             // underscores, so every other character of the case name becomes '_'.
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(Build, CompressionAndWideFlagsInTheHeader)
{
    // A 180-byte text is too small to compress: even with CmpUse(1) the flag word keeps only the
    // 'wanted' bit, and the sent size equals the compressed size.
    CTestTrans small(11);
    small.Encrypt(TRANS_ENC_NONE_OK);
    small.CmpUse(1);
    small.AddString(4, std::string(180, 'x').c_str());
    const Bytes smallWire = SentBytes(small);
    EXPECT_EQ(ToHex(Bytes(smallWire.begin() + 8, smallWire.begin() + 12)), "00 00 00 40") << "small: not compressed";
    EXPECT_EQ(small.SizeSend(), small.SizeSendCmp());

    // Six hundred repeated bytes do compress, so the sent flag word carries both the 'wanted' and
    // the 'is compressed' bits.
    CTestTrans m(3);
    m.Encrypt(TRANS_ENC_NONE_OK);
    m.CmpUse(1);
    m.AddString(4, std::string(600, 'a').c_str());
    const Bytes wire = SentBytes(m);
    ASSERT_GE(wire.size(), 16u);
    EXPECT_EQ(ToHex(Bytes(wire.begin() + 8, wire.begin() + 12)), "00 00 00 60") << "compressed body";
    // The buffer now holds the compressed message; CmpUse keeps 'wanted' and drops 'is compressed'.
    m.CmpUse(1);
    EXPECT_EQ(ToHex(Bytes(m.BufferAddress() + 8, m.BufferAddress() + 12)), "00 00 00 40");
    m.CmpUse(0);
    // WCS sets a bit of its own beside the compression bits; clearing it after CmpUse(0) leaves
    // the flag word zero.
    m.WCS(1);
    EXPECT_EQ(ToHex(Bytes(m.BufferAddress() + 8, m.BufferAddress() + 12)), "00 00 00 80");
    m.WCS(0);
    EXPECT_EQ(ToHex(Bytes(m.BufferAddress() + 8, m.BufferAddress() + 12)), "00 00 00 00");
}

TEST(Build, ResetDropsItemsAndKeepsTheHeader)
{
    CTestTrans m(9);
    m.Encrypt(3);
    m.CmpUse(1);
    m.AddString(4, "text");
    m.AddBinaryData(0, reinterpret_cast<const unsigned char *>(std::string(9000, 'b').data()), 9000);
    // Reset drops both items, including the 9000 bytes of binary data, but keeps level 3, the
    // compression flag and opcode 9; Initialise(4) then changes the opcode and clears the flags
    // while the level stays.
    m.Reset();
    EXPECT_EQ(m.Used(), 16u);
    EXPECT_EQ(ToHex(m.Buffer()), "00 00 00 00 03 00 00 00 00 00 00 40 09 00 00 00");
    m.Initialise(4);
    EXPECT_EQ(ToHex(m.Buffer()), "00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00");
}

TEST(Build, GrowsPastTheInlineBufferKeepingEveryByte)
{
    Bytes big(20000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7);
    CTestTrans m;
    m.AddString(0, "before");
    m.AddBinaryData(1, big.data(), unsigned(big.size()));
    m.AddString(0, "after");
    // 16 header bytes, then "before" as a 16-byte item header plus 7 bytes filled to 8 (24), the
    // binary item's 16-byte header and its 20000 bytes (already a multiple of four), then "after"
    // as 16 plus 8 (24).
    ASSERT_EQ(m.Used(), 16u + 24 + 16 + 20000 + 24);
    const Bytes items = Items(m);
    // The binary data begins after the first item's 24 bytes and its own 16-byte item header.
    EXPECT_TRUE(std::equal(big.begin(), big.end(), items.begin() + 24 + 16));
    // The last item's data: "after", its zero byte and two fill bytes.
    EXPECT_EQ(ToHex(Bytes(items.end() - 8, items.end())), "61 66 74 65 72 00 00 00");
}

// A message must never pass the size peers accept, padding item included; an Add that would is
// refused, and the message then is not sent at all rather than sent in part.
TEST(Build, AnAddPastTheSizeLimitFailsTheWholeMessage)
{
    // The limit less the message header, the item header and the 24 bytes kept for the padding
    // item: the largest binary item that still fits.
    const size_t nLargest = TRANS_MAX_MESSAGE_SIZE - 16 - 16 - 24;
    Bytes big(nLargest + 4);
    CTestTrans m(2);
    // Four bytes past the largest: the add is refused without writing any part of the item, so
    // Used stays at the header's 16.
    m.AddBinaryData(0, big.data(), unsigned(nLargest + 4));
    EXPECT_EQ(m.BuildFailed(), 1u);
    EXPECT_EQ(m.Used(), 16u);
    m.AddUINT(1, 1);  // later adds are refused as well
    EXPECT_EQ(m.Used(), 16u);

    SocketPair pair = LocalPair();
    CUniConn conn(pair.a.Get());
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.Send(conn), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("not sent on socket"));
    // Closing the write side lets ReadAll reach the end, showing that no byte of the failed
    // message reached the peer.
    shutdown(pair.a.Get(), SHUT_WR);
    EXPECT_TRUE(ReadAll(pair.b.Get()).empty());

    // Reset clears the failure; the largest item then fits exactly, leaving Used 24 bytes short of
    // the limit for the padding item.
    m.Reset();
    EXPECT_EQ(m.BuildFailed(), 0u);
    m.AddBinaryData(0, big.data(), unsigned(nLargest));
    EXPECT_EQ(m.BuildFailed(), 0u);
    EXPECT_EQ(m.Used(), TRANS_MAX_MESSAGE_SIZE - 24);
}
} // namespace
