// Binary fields of both protocols. A peer writes the count big-endian and each
// group of four data bytes reversed; the agent writes the count little-endian
// and the bytes in order. Each direction is checked against bytes written
// here, never against the other direction of the same code.
#include "ProtocolWire.h"
#include "transport/AuthTransport.h"
#include "transport/ServerTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

class BinaryField : public TransportTest {};

// Reverses the order of the four bytes, so 0x00000008 becomes 0x08000000.
unsigned ByteSwap(unsigned n)
{
    return (n >> 24) | ((n >> 8) & 0xFF00u) | ((n << 8) & 0xFF0000u) | (n << 24);
}

// The carried value is the number of data bytes the field holds in whole 4-byte groups after the
// count word.
struct ReadCase {
    std::string name;
    std::optional<Bytes> itemData;  // none: the message lacks the field
    unsigned count;                 // as the peer meant it
    std::optional<Bytes> buffer;    // none: no buffer handed out (a refused count)
    unsigned carried;
};

// Each group is reversed on reading: 1 2 3 4 becomes 4 3 2 1. A handed-out buffer is the carried
// bytes plus 4 zero bytes, for example 8 + 4 = 12. A count of 5 expects the fifth byte at the end
// of the second group (0 0 0 5). A count above the carried bytes, a negative count, or a
// little-endian 8 (read as 0x08000000) gives count 0 and no buffer.
const ReadCase kReadCases[] = {
    {"two whole groups",
     Bytes{0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 8,
     Bytes{4, 3, 2, 1, 8, 7, 6, 5, 0, 0, 0, 0}, 8},
    {"partial last group filled at its end before reversal",
     Bytes{0, 0, 0, 5, 4, 3, 2, 1, 0, 0, 0, 5}, 5,
     Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}, 8},
    {"bytes after the last whole group are not carried",
     Bytes{0, 0, 0, 4, 4, 3, 2, 1, 0xAA, 0xBB}, 4,
     Bytes{1, 2, 3, 4, 0, 0, 0, 0}, 4},
    {"empty field", Bytes{0, 0, 0, 0}, 0, Bytes{0, 0, 0, 0}, 0},
    // Accessors do not fail: an absent field is count 0 and a buffer of 0 bytes.
    {"absent field", std::nullopt, 0, Bytes{}, 0},
    {"count one past the carried bytes", Bytes{0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8}, 0,
     std::nullopt, 8},
    {"count word alone claiming data", Bytes{0, 0, 0, 4}, 0, std::nullopt, 0},
    {"negative count", Bytes{0xFF, 0xFF, 0xFF, 0xF8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, std::nullopt, 8},
    {"count little-endian, as the agent writes it", Bytes{8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 0,
     std::nullopt, 8},
};

Bytes MessageWithField(unsigned code, const std::optional<Bytes> &itemData)
{
    // A missing itemData gives a message with no items at all, so the field is absent.
    CWire wire;
    if (itemData)
        wire.Item(code, CUniTrans::DT_UINT_ARRAY, *itemData);
    return wire.Message();
}

void ExpectBuffer(const std::unique_ptr<unsigned char[]> &got, const std::optional<Bytes> &want)
{
    // No expected buffer means the reader must return null. Otherwise only the expected number of
    // bytes is compared.
    if (!want) {
        EXPECT_EQ(got, nullptr);
        return;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got.get(), got.get() + want->size()), *want);
}

// Runs every case through one class's reader, which gives the buffer and sets
// the count (as the peer meant it) and the carried bytes.
template <class Msg, class Read>
void CheckReadCases(unsigned code, Read read)
{
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(c.name);
        Msg msg;
        ASSERT_EQ(1u, ReceiveWire(msg, MessageWithField(code, c.itemData)).nResult);
        // Both outputs start at ~0u, so a reader that leaves one unset fails the comparison.
        unsigned count = ~0u, carried = ~0u;
        const std::unique_ptr<unsigned char[]> data = read(msg, count, carried);
        EXPECT_EQ(count, c.count);
        ExpectBuffer(data, c.buffer);
        EXPECT_EQ(carried, c.carried);
    }
}

TEST_F(BinaryField, ConsoleFieldsReadInThePeersForm)
{
    CheckReadCases<CSvrTrans>(SVR_IC_BINARY_CHALLENGE, [](CSvrTrans &msg, unsigned &count, unsigned &carried) {
        int word = -1;
        auto data = msg.GetBinaryChallenge(word);
        // The handlers reverse the count word they are given.
        count = ByteSwap(static_cast<unsigned>(word));
        carried = msg.CarriedChallenge();
        return data;
    });
}

TEST_F(BinaryField, ServerFieldsReadInThePeersFormWithTheCountReversedAlready)
{
    CheckReadCases<CAuthTrans>(AUTH_IC_BINARY_KEY, [](CAuthTrans &msg, unsigned &count, unsigned &carried) {
        int n = -1;
        auto data = msg.GetBinaryKey(n);
        // CAuthTrans gives the count already in host order, so it is used as it is.
        count = static_cast<unsigned>(n);
        carried = msg.CarriedKey();
        return data;
    });
}

TEST_F(BinaryField, ServerKeyBlockOfSixteenBytes)
{
    Bytes field = {0, 0, 0, 0x10};
    for (unsigned char b = 1; b <= 16; ++b)
        field.push_back(b);
    CAuthTrans msg;
    ASSERT_EQ(1u, ReceiveWire(msg, MessageWithField(AUTH_IC_BINARY_KEY, field)).nResult);
    int count = 0;
    const auto data = msg.GetBinaryKey(count);
    EXPECT_EQ(count, 16);
    // Four groups of four reversed, then the 4 zero bytes that every buffer carries at its end, 20
    // bytes in all.
    ExpectBuffer(data, Bytes{4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13, 0, 0, 0, 0});
}

TEST_F(BinaryField, EachConsoleAccessorReadsItsOwnCode)
{
    const Bytes wire = CWire()
                           .Item(SVR_IC_BINARY_CHALLENGE, CUniTrans::DT_UINT_ARRAY, {0, 0, 0, 1, 0, 0, 0, 5})
                           .Item(SVR_IC_BINARY_KEY, CUniTrans::DT_UINT_ARRAY, {0, 0, 0, 1, 0, 0, 0, 6})
                           .Item(SVR_IC_BINARY_RESPONSE, CUniTrans::DT_UINT_ARRAY, {0, 0, 0, 1, 0, 0, 0, 7})
                           .Item(SVR_IC_BINARY_SECTION, CUniTrans::DT_UINT_ARRAY, {0, 0, 0, 1, 0, 0, 0, 8})
                           .Message(MSG_SVR_CHALLENGE);
    CSvrTrans msg;
    ASSERT_EQ(1u, ReceiveWire(msg, wire).nResult);
    int count = 0;
    // The group 00 00 00 05 reverses to 05 00 00 00, so the first byte of each buffer shows which
    // field it was read from.
    EXPECT_EQ(msg.GetBinaryChallenge(count)[0], 5);
    EXPECT_EQ(msg.GetBinaryKey(count)[0], 6);
    EXPECT_EQ(msg.GetBinaryResponse(count)[0], 7);
    EXPECT_EQ(msg.GetBinarySection(count)[0], 8);
}

// What the agent writes: count little-endian, bytes in order, zero fill.
struct WriteCase {
    std::string name;
    Bytes data;
    // The count is signed, so a negative count can be passed to the writers.
    int count;
    Bytes itemData;
};

std::vector<WriteCase> WriteCases()
{
    Bytes sixtyFour;
    for (int i = 0; i < 64; ++i)
        sixtyFour.push_back(static_cast<unsigned char>(i * 7));
    Bytes challengeData = {0x40, 0, 0, 0};
    challengeData.insert(challengeData.end(), sixtyFour.begin(), sixtyFour.end());
    // 64 bytes give the count 0x40 little-endian followed by the data as it is. 5 bytes are padded
    // with zeros to 8. A negative count writes a count of 0 and no data.
    return {
        {"64 bytes", sixtyFour, 64, challengeData},
        {"5 bytes", {1, 2, 3, 4, 5}, 5, {5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"no bytes", {}, 0, {0, 0, 0, 0}},
        {"negative count", {1, 2, 3}, -3, {0, 0, 0, 0}},
    };
}

TEST_F(BinaryField, AgentWritesCountLittleEndianAndBytesInOrder)
{
    for (const WriteCase &c : WriteCases()) {
        SCOPED_TRACE(c.name);
        CSvrTrans console;
        // The same data goes to a CSvrTrans writer and a CAuthTrans writer, and both must produce
        // identical item data under their own codes.
        console.AddBinaryChallenge(c.data.data(), c.count);
        EXPECT_EQ(BuiltItems(console), CWire().Item(SVR_IC_BINARY_CHALLENGE, CUniTrans::DT_UINT_ARRAY, c.itemData).Body());
        CAuthTrans server;
        server.AddBinaryInstallID(c.data.data(), c.count);
        EXPECT_EQ(BuiltItems(server), CWire().Item(AUTH_IC_BINARY_INSTALL_ID, CUniTrans::DT_UINT_ARRAY, c.itemData).Body());
    }
}

TEST_F(BinaryField, EachWriterUsesItsOwnCode)
{
    const unsigned char byte = 0x5A;
    // One data byte gives the count 1 little-endian, then the byte padded to a whole group.
    const Bytes one = {1, 0, 0, 0, 0x5A, 0, 0, 0};
    CSvrTrans console;
    console.AddBinaryChallenge(&byte, 1);
    console.AddBinaryKey(&byte, 1);
    console.AddBinaryResponse(&byte, 1);
    console.AddBinarySection(&byte, 1);
    CWire consoleWant;
    // The console writers use codes 5 to 8 in the order they were called.
    for (unsigned code : {5u, 6u, 7u, 8u})
        consoleWant.Item(code, CUniTrans::DT_UINT_ARRAY, one);
    EXPECT_EQ(BuiltItems(console), consoleWant.Body());

    CAuthTrans server;
    server.AddBinaryChallenge(&byte, 1);
    server.AddBinaryKey(&byte, 1);
    server.AddBinaryResponse(&byte, 1);
    server.AddBinaryInstallID(&byte, 1);
    CWire serverWant;
    // The server writers use codes 0 to 3, in the same call order.
    for (unsigned code : {0u, 1u, 2u, 3u})
        serverWant.Item(code, CUniTrans::DT_UINT_ARRAY, one);
    EXPECT_EQ(BuiltItems(server), serverWant.Body());
}

}  // namespace
