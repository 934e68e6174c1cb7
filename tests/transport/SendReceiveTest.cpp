// Messages carried over loopback TCP at every level, compressed and not, small and large.
#include "TransportTestKit.h"

#include "crypto/Blowfish.h"
#include "transport/Zip.h"

#include <chrono>
#include <sys/socket.h>

namespace
{
using testing::HasSubstr;

enum { BOOL_ = CUniTrans::DT_BOOL, STR = CUniTrans::DT_STRING, UINT_ = CUniTrans::DT_UINT };

// The two key texts are stored mirrored on the ends that use them: the sender keeps them as local
// and remote, and the receiver keeps them swapped, so each side's local key is the other side's
// remote one.
const char kLocalKey[] = "1A2B-3C4D-5E6F-7A8B-9C0D-1E2F-3A4B-5C6D";
const char kRemoteKey[] = "9999-8888-7777-6666-5555-4444-3333-2222";

// Fills m with one item of every type, then a text that brings the message to about nTarget bytes.
void Fill(CUniTrans &m, size_t nTarget)
{
    // One item of each kind the transport carries: bool, uint, string, string array, uint array
    // and binary, each under its own code, which ExpectFilled reads back.
    m.AddBOOL(1, 1);
    m.AddUINT(13, 0xCAFEF00D);
    m.AddString(4, "status text");
    CTransStringArray list;
    list.SetAt(0, "first");
    // An empty string sits in the middle so the receiver must keep its slot; ExpectFilled checks
    // that index 1 comes back with size 0.
    list.SetAt(1, "");
    list.SetAt(2, "third");
    m.AddStringArray(7, list);
    CTransUINTArray numbers;
    numbers.SetSize(3);
    numbers.SetAt(0, 1);
    numbers.SetAt(1, 0xFFFFFFFF);
    numbers.SetAt(2, 3);
    m.AddUINTArray(3, numbers);
    const unsigned char binary[] = {9, 8, 7, 6, 5};
    m.AddBinaryData(0, binary, sizeof binary);
    std::string filler;
    // The filler grows one numbered line at a time until the margin check passes, so the message
    // ends near nTarget rather than exactly on it.
    while (m.Used() + 16 + filler.size() + 4 < nTarget)
        filler += "line of script output " + std::to_string(filler.size()) + "\n";
    m.AddString(12, filler.c_str());
}

// Checks every item Fill added; of the filler it looks only for its first line, because the rest
// depends on the target size.
void ExpectFilled(CTestTrans &m)
{
    EXPECT_EQ(m.GetBOOL(1), 1u);
    EXPECT_EQ(m.GetUINT(13), 0xCAFEF00Du);
    EXPECT_STREQ(m.GetString(4), "status text");
    const CTransStringArray &list = m.GetStringArray(7);
    ASSERT_EQ(list.GetSize(), 3);
    EXPECT_STREQ(list.GetAt(0).Data(), "first");
    EXPECT_EQ(list.GetAt(1).Size(), 0);
    EXPECT_STREQ(list.GetAt(2).Data(), "third");
    const CTransUINTArray &numbers = m.GetUINTArray(3);
    ASSERT_EQ(numbers.GetSize(), 3);
    EXPECT_EQ(numbers.GetAt(1), 0xFFFFFFFFu);
    ASSERT_NE(m.GetBinary(0), nullptr);
    EXPECT_EQ(ToHex(Bytes(m.GetBinary(0), m.GetBinary(0) + 5)), "09 08 07 06 05");
    EXPECT_THAT(m.GetString(12), HasSubstr("line of script output 0\n"));
}

// One round trip: the level asked for, whether keys are stored, the level the receiver must
// report, compression, and the target message size.
struct RoundTrip {
    unsigned nLevel;
    bool bKeys;  // extra keys stored (mirrored) on both ends
    unsigned nWireLevel;
    bool bCompress;
    size_t nSize;
};

std::vector<RoundTrip> RoundTrips()
{
    const struct {
        unsigned nLevel;
        bool bKeys;
        unsigned nWireLevel;
    } levels[] = {{0, false, 2}, {1, false, 2}, {2, true, 2}, {3, true, 3}, {3, false, 2}, {4, true, 0}};
    std::vector<RoundTrip> trips;
    // Six levels, two compression settings and four sizes make 48 trips.
    for (const auto &level : levels)
        for (const bool bCompress : {false, true})
            for (const size_t nSize : {256, 7992, 8008, 70000})
                trips.push_back({level.nLevel, level.bKeys, level.nWireLevel, bCompress, nSize});
    return trips;
}

class SendReceive : public TransportTest, public testing::WithParamInterface<RoundTrip>
{
};

TEST_P(SendReceive, CarriesEveryItemType)
{
    const RoundTrip &t = GetParam();
    SocketPair pair = LoopbackTcpPair();
    CUniConn sender(pair.a.Get());
    CUniConn receiver(pair.b.Get());
    if (t.bKeys) {
        sender.StoreExtraKeys(kLocalKey, kRemoteKey);
        receiver.StoreExtraKeys(kRemoteKey, kLocalKey);
    }
    CTestTrans out(26);
    out.Encrypt(t.nLevel);
    out.CmpUse(t.bCompress);
    Fill(out, t.nSize);
    unsigned nSent = 0;
    CTestTrans in;
    unsigned nReceived = 0;
    {
        // The send runs on a peer thread while this thread receives, so a large message is read as
        // it is written instead of waiting on a full socket.
        CPeer peer([&] { nSent = out.Send(sender); });
        nReceived = in.Receive(receiver);
    }
    ASSERT_EQ(nReceived, 1u);
    EXPECT_EQ(nSent, 1u);
    EXPECT_TRUE(out.m_errors.empty());
    EXPECT_EQ(in.OpCode(), 26u);
    EXPECT_EQ(in.Encrypt(), t.nWireLevel);
    // Bodies under 256 bytes are never compressed.
    const bool bZipped = t.bCompress && out.SizeSend() - 16 >= 256;
    EXPECT_EQ(in.CmpMsg(), bZipped ? 1u : 0u);
    EXPECT_EQ(in.CmpUse(), t.bCompress ? 1u : 0u);
    // Used on the sender then holds the body as it was sent, compressed if it was, so the
    // receiver's size before inflating must match it.
    EXPECT_EQ(in.SizeRecvCmp(), out.Used()) << "as it travelled";
    EXPECT_EQ(in.SizeRecv(), out.SizeSend()) << "once inflated";
    if (bZipped) {
        EXPECT_LT(out.SizeSendCmp(), out.SizeSend());
    }
    ExpectFilled(in);
}

// Names such as level3keys_zip_70000 must be unique; the keys mark keeps the two level-3 rows
// apart.
INSTANTIATE_TEST_SUITE_P(Loopback, SendReceive, testing::ValuesIn(RoundTrips()), [](const auto &info) {
    const RoundTrip &t = info.param;
    return "level" + std::to_string(t.nLevel) + (t.bKeys ? "keys" : "") + (t.bCompress ? "_zip_" : "_") +
           std::to_string(t.nSize);
});

// The body deciphered with a key text built here by hand, as a console builds it.
Bytes DecipherByHand(const Bytes &wire, const std::string &keyText)
{
    // The 16-byte header travels in clear; only the body after it is deciphered, in place, and
    // Decrypt must report 1.
    Bytes body(wire.begin() + 16, wire.end());
    CBlowfish2 cipher(reinterpret_cast<const unsigned char *>(keyText.data()), int(keyText.size()));
    EXPECT_EQ(cipher.Decrypt(body.data(), int(body.size())), 1u);
    return body;
}

TEST(MessageKey, Level2BodyDeciphersUnderSizeAndOpCode)
{
    CTestTrans m(24);
    m.Encrypt(2);
    m.AddUINT(13, 1);
    const Bytes wire = SentBytes(m);
    ASSERT_EQ(wire.size(), 56u) << "36 bytes and a 4-byte padding item";
    EXPECT_EQ(ToHex(Bytes(wire.begin(), wire.begin() + 16)), "38 00 00 00 02 00 00 00 00 00 00 00 18 00 00 00");
    // The key text is the wire size and the opcode, each in eight hex digits: 0x38 is the 56 bytes
    // asserted above and 0x18 is opcode 24.
    EXPECT_EQ(ToHex(DecipherByHand(wire, "00000038-00000018")),
              ToHex(FromHex("0D000000 04000000 00000000 04000000 01000000"
                            "00000000 06000000 00000000 04000000 00000000")));
}

TEST(MessageKey, EmptyMessageGetsAnEightBytePaddingItem)
{
    CTestTrans m(5);
    const Bytes wire = SentBytes(m);
    // Here the key is built from 0x28, the 40-byte size, and 0x5, the opcode.
    ASSERT_EQ(wire.size(), 40u);
    EXPECT_EQ(ToHex(DecipherByHand(wire, "00000028-00000005")),
              ToHex(FromHex("00000000 06000000 00000000 08000000 00000000 00000000")));
}

TEST(MessageKey, Level3MixesInTheLocalKeyOrFallsBackToLevel2)
{
    CTestTrans keyed(30);
    keyed.Encrypt(3);
    const Bytes wire = SentBytes(keyed, kLocalKey);
    // Byte 4 of the header holds the level, as the header checked in the level-2 test shows with
    // 02.
    EXPECT_EQ(wire[4], 3);
    // At level 3 the local key is appended after the size and the opcode, here 0x1E for opcode 30.
    EXPECT_EQ(DecipherByHand(wire, std::string("00000028-0000001E-") + kLocalKey).at(4), 6) << "padding item";

    CTestTrans plain(30);
    plain.Encrypt(3);
    const Bytes wire2 = SentBytes(plain);
    EXPECT_EQ(wire2[4], 2) << "no local key: level 2 on the wire";
    EXPECT_EQ(DecipherByHand(wire2, "00000028-0000001E").at(4), 6);
    EXPECT_EQ(plain.Encrypt(), 3u) << "the level asked for is kept";
}

TEST(MessageKey, CompressedBodyIsFilledToWholeBlocks)
{
    CTestTrans m(11);
    m.Encrypt(2);
    m.CmpUse(1);
    m.AddString(4, std::string(3000, 'x').c_str());
    const Bytes wire = SentBytes(m);
    ASSERT_GT(wire.size(), 16u);
    // After compression the ciphered body is padded to whole 8-byte cipher blocks.
    EXPECT_EQ((wire.size() - 16) % 8, 0u);
    EXPECT_EQ(ToHex(Bytes(wire.begin() + 8, wire.begin() + 12)), "00 00 00 60");
    const Bytes block = DecipherByHand(wire, [&] {
        char sz[32];
        // The key is built from the actual wire size, because compression makes that size unknown
        // in advance.
        snprintf(sz, sizeof sz, "%08X-0000000B", unsigned(wire.size()));
        return std::string(sz);
    }());
    unsigned char *pOut = nullptr;
    unsigned nOut = 0;
    const unsigned nBlock = unsigned(block.size());
    // The deciphered block must inflate back to the full uncompressed body; ZipInflate allocates
    // pOut, which ZipFreeBuffer releases.
    ASSERT_EQ(ZipInflate(block.data(), nBlock, pOut, nOut), 1u);
    EXPECT_EQ(nOut, m.SizeSend() - 16u);
    ZipFreeBuffer(pOut);
}

class SendReceiveLog : public TransportTest
{
};

TEST_F(SendReceiveLog, LargeMessagesGoOutIn32KiBWrites)
{
    // At trace level 9 each write is logged to stdout, which is captured below.
    m_nTraceLevel = 9;
    CTestTrans m(2);
    m.Encrypt(TRANS_ENC_NONE_OK);
    // With 32 bytes taken off the data, Used comes to exactly 70000.
    const Bytes data(70000 - 32, 1);
    m.AddBinaryData(0, data.data(), unsigned(data.size()));
    ASSERT_EQ(m.Used(), 70000u);
    SocketPair pair = LoopbackTcpPair();
    CUniConn conn(pair.a.Get());
    const int fdPeer = pair.b.Get();
    Bytes received;
    testing::internal::CaptureStdout();
    {
        CPeer peer([&] { received = ReadAll(fdPeer, 70000); });
        EXPECT_EQ(m.Send(conn), 1u);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string socket = std::to_string(conn.Socket());
    // The writes are 32768, 32768 and 4464, which add up to 70000; each log line shows what is
    // left before that write: 70000, then 37232, then 4464.
    EXPECT_THAT(log, HasSubstr("Sent 32768 / 70000 bytes on socket " + socket + "\n\nSent 32768 / 37232 bytes on socket " +
                               socket + "\n\nSent 4464 / 4464 bytes on socket " + socket + "\n"));
    EXPECT_EQ(received.size(), 70000u);
}

TEST_F(SendReceiveLog, LevelOneBodiesAreInvertedBack)
{
    Bytes wire = CWire().Item(13, UINT_, LE(0x01020304)).Message(1, 1);
    // The body is inverted here by hand, leaving the header as it is; the receiver must invert it
    // back to the original value.
    for (size_t i = 16; i < wire.size(); ++i)
        wire[i] = uint8_t(~wire[i]);
    CTestTrans m;
    ASSERT_EQ(ReceiveWire(m, wire).nResult, 1u);
    EXPECT_EQ(m.GetUINT(13), 0x01020304u);
    EXPECT_EQ(m.Encrypt(), 1u);
}

TEST_F(SendReceiveLog, SendReceiveFailsWhenThePeerClosesAfterReading)
{
    SocketPair pair = LocalPair();
    const int fdPeer = pair.b.Get();
    CPeer peer([&] {
        // The peer reads 40 bytes, the size of an empty level-2 message, then shuts down, so the
        // send goes through but no reply ever comes.
        ReadAll(fdPeer, 40);
        shutdown(fdPeer, SHUT_RDWR);
    });
    CUniConn conn(pair.a.Get());
    CTestTrans m(19);
    CTransString strError;
    EXPECT_EQ(m.SendReceive(conn, strError), 0u);
    EXPECT_EQ(strError.Size(), 0);
    EXPECT_TRUE(m.m_errors.empty()) << "a peer that closes is not a communication error";
}

TEST_F(SendReceiveLog, TheLargestMessageIsAccepted)
{
    // A size test: 100 MiB need not arrive within a second, nor within the usual limit on a busy
    // machine under the sanitizers.
    SetTransferTimeLimit(std::chrono::seconds(240));
    // The 32 bytes taken off bring the whole message to exactly TRANS_MAX_MESSAGE_SIZE, as the
    // size check below requires.
    const Bytes data(TRANS_MAX_MESSAGE_SIZE - 32, 0x5A);
    CTestTrans m;
    const Received r = ReceiveWire(m, CWire().Item(0, CUniTrans::DT_BINARY, data).Message());
    ASSERT_EQ(r.nResult, 1u);
    EXPECT_EQ(m.SizeRecv(), TRANS_MAX_MESSAGE_SIZE);
    EXPECT_EQ(m.GetBinary(0)[data.size() - 1], 0x5A);
}

TEST_F(SendReceiveLog, CloneCopiesAndReanalyses)
{
    CTestTrans m;
    const Bytes data(9000, 3);
    // The string item is given as raw bytes and must read back as "ab".
    ASSERT_EQ(ReceiveWire(m, CWire().Item(4, STR, FromHex("61620000")).Item(0, CUniTrans::DT_BINARY, data).Message()).nResult,
              1u);
    CTestTrans copy;
    EXPECT_EQ(copy.Clone(m), 1u);
    EXPECT_STREQ(copy.GetString(4), "ab");
    ASSERT_NE(copy.GetBinary(0), nullptr);
    EXPECT_NE(copy.GetBinary(0), m.GetBinary(0)) << "the copy has its own buffer";
    EXPECT_EQ(copy.GetBinary(0)[8999], 3);
    // Cloning a message into itself must also succeed and leave its items readable.
    EXPECT_EQ(copy.Clone(copy), 1u);
    EXPECT_STREQ(copy.GetString(4), "ab");
}
} // namespace
