// Analysis of received messages: every item is checked before any value is stored, and nothing is
// read beyond the bytes that arrived or beyond an item's own data.
#include "TransportTestKit.h"

#include <functional>

namespace
{
using Check = std::function<void(CTestTrans &)>;
using testing::HasSubstr;
using testing::Not;

// Short aliases for the CUniTrans data types, so each case below can pass the item type to
// CWire::Item on one line.
enum { BOOL_ = CUniTrans::DT_BOOL, BIN = CUniTrans::DT_BINARY, STR = CUniTrans::DT_STRING,
       LIST = CUniTrans::DT_STRING_ARRAY, UINT_ = CUniTrans::DT_UINT, UARR = CUniTrans::DT_UINT_ARRAY,
       NONE = CUniTrans::DT_NONE };

// One received message and what must come of it: nResult is 1 when the message is accepted and 0
// when it is refused, each logged line must appear as a whole line of the report, and check, when
// set, inspects the message afterwards.
struct AnalysisCase {
    const char *name;
    Bytes wire;
    unsigned nResult;
    std::vector<std::string> logged;  // report lines expected at trace level 4
    Check check = {};
};

std::vector<AnalysisCase> Cases()
{
    std::vector<AnalysisCase> cases;
    // With no items, every getter falls back to its default: 0, an empty string, an empty list or
    // a null binary. This holds for each code from 0 to 22, including 22, which a received item
    // may not carry.
    cases.push_back({"header only", CWire().Message(), 1, {}, [](CTestTrans &m) {
                         for (unsigned code = 0; code < 23; ++code) {
                             EXPECT_EQ(m.GetUINT(code), 0u);
                             EXPECT_STREQ(m.GetString(code), "");
                         }
                         EXPECT_EQ(m.GetBOOL(2), 0u);
                         EXPECT_EQ(m.GetStringArray(3).GetSize(), 0);
                         EXPECT_EQ(m.GetBinary(0), nullptr);
                     }});
    // Offset 16 is where the first item starts, just after the 16-byte message header, and the
    // refused item still counts as read.
    cases.push_back({"unknown type first", CWire().Item(0, 7, LE(1)).Message(), 0,
                     {"  Buffer offset .......: 16", "  Invalid field type ..: 7", "  Fields read .....: 1"}});
    // Each item here takes a 16-byte item header plus 4 data bytes, so the size word is 16 + 2 ×
    // 20 = 56. Code 22 is refused even when the item is the last in the message.
    cases.push_back({"code at the limit, last item", CWire().Item(0, STR, Bytes(4)).Item(22, STR, Bytes(4)).Message(),
                     0, {"  Fields read .....: 2", "  Header size .....: 56"}});
    // The message ends at 16 + 16 + 4 = 36, but the stated length 8 would put the end of the item
    // at 40.
    cases.push_back({"length 4 bytes past the end", CWire().Item(1, UINT_, 8, LE(5)).Message(), 0,
                     {"  Buffer offset .......: 40", "  Invalid offset, max .: 36"}});
    // After the first item (16 to 36), eight extra bytes make the message 44 bytes long. The
    // second item header would start at 36 and the item would reach 52, so the message is refused
    // with both items counted as read.
    cases.push_back({"item header cut off by the end", CWire().Item(1, UINT_, LE(5)).U32(1).U32(4).Message(), 0,
                     {"  Buffer offset .......: 52", "  Invalid offset, max .: 44", "  Fields read .....: 2"}});
    // The end offset 32 + 0xFFFFFFF0 does not fit in 32 bits, yet the length is still refused
    // against the message end of 36 rather than slipping under it.
    cases.push_back({"length near 2^32", CWire().Item(1, UINT_, 0xFFFFFFF0, LE(5)).Message(), 0,
                     {"  Invalid offset, max .: 36"}});
    // A size word of 10 ends the message before the 16-byte header does, so the check fails at the
    // first item offset.
    cases.push_back({"size word smaller than the header", CWire().MessageSized(10), 0,
                     {"  Buffer offset .......: 16", "  Invalid offset, end .: 10", "  Buffer used .....: 10"}});
    // A message built with the extra 0x10000000 argument is still accepted, and its item is read
    // as usual.
    cases.push_back({"ignored flag 0x10000000", CWire().Item(1, UINT_, LE(5)).Message(1, 0, 0x10000000), 1, {},
                     [](CTestTrans &m) { EXPECT_EQ(m.GetUINT(1), 5u); }});
    // Two items with the same code are both accepted, and the getter returns the later one.
    cases.push_back({"last of two items with one code wins",
                     CWire().Item(3, STR, FromHex("61000000")).Item(3, STR, FromHex("62000000")).Message(), 1, {},
                     [](CTestTrans &m) { EXPECT_STREQ(m.GetString(3), "b"); }});
    // An entry that starts with 0xFF is kept as an empty entry in its place, so "AB" is not read.
    // The list ends at the lone zero byte. GetStringArrayBase gives 32, where the item data
    // begins: 16 for the message header plus 16 for the item header.
    cases.push_back({"string list with an FF entry", CWire().Item(2, LIST, FromHex("7800 FF414200 7900 00")).Message(),
                     1, {}, [](CTestTrans &m) {
                         const CTransStringArray &list = m.GetStringArray(2);
                         ASSERT_EQ(list.GetSize(), 3);
                         EXPECT_STREQ(list.GetAt(0).Data(), "x");
                         EXPECT_EQ(list.GetAt(1).Size(), 0);
                         EXPECT_STREQ(list.GetAt(2).Data(), "y");
                         EXPECT_EQ(m.GetStringArrayBase(2), 32u);
                     }});
    // Ten data bytes hold two whole 4-byte numbers, and the 2 bytes left over are not made into a
    // third.
    cases.push_back({"number list with a 2-byte remainder", CWire().Item(4, UARR, FromHex("01000000 02000000 0300")).Message(),
                     1, {}, [](CTestTrans &m) {
                         const CTransUINTArray &list = m.GetUINTArray(4);
                         ASSERT_EQ(list.GetSize(), 2);
                         EXPECT_EQ(list.GetAt(1), 2u);
                     }});
    // A binary item is stored whatever its code, and GetBinary(0) returns its data.
    cases.push_back({"binary with any code", CWire().Item(99, BIN, FromHex("DEADBEEF")).Message(), 1, {},
                     [](CTestTrans &m) {
                         ASSERT_NE(m.GetBinary(0), nullptr);
                         EXPECT_EQ(ToHex(Bytes(m.GetBinary(0), m.GetBinary(0) + 4)), "DE AD BE EF");
                     }});
    // A padding item is accepted whatever its length, and nothing from it is stored.
    cases.push_back({"padding item of any length", CWire().Item(0, NONE, Bytes(12)).Message(), 1, {}});
    // Binary and padding items have no code limit: the highest 32-bit code is as good as any.
    cases.push_back({"binary and padding with the highest code",
                     CWire().Item(0xFFFFFFFF, BIN, FromHex("CAFEBABE")).Item(0xFFFFFFFF, NONE, Bytes(4)).Message(), 1,
                     {}, [](CTestTrans &m) {
                         ASSERT_NE(m.GetBinary(0), nullptr);
                         EXPECT_EQ(ToHex(Bytes(m.GetBinary(0), m.GetBinary(0) + 4)), "CA FE BA BE");
                     }});
    // Items a careful sender never makes: read within their own data, never beyond it.
    cases.push_back({"string without its zero byte",
                     CWire().Item(4, STR, FromHex("61626364")).Item(5, STR, FromHex("65000000")).Message(), 1, {},
                     [](CTestTrans &m) {
                         EXPECT_STREQ(m.GetString(4), "abcd");
                         EXPECT_STREQ(m.GetString(5), "e");
                     }});
    // A string item with a length of 0 reads as an empty string.
    cases.push_back({"string item without data", CWire().Item(4, STR, {}).Message(), 1, {},
                     [](CTestTrans &m) { EXPECT_STREQ(m.GetString(4), ""); }});
    // A last entry with no zero byte ends at the end of its item. A list that is only an 0xFF byte
    // still holds one entry.
    cases.push_back({"string list without its end",
                     CWire().Item(1, LIST, FromHex("616200 6364")).Item(2, LIST, FromHex("FF")).Message(), 1, {},
                     [](CTestTrans &m) {
                         const CTransStringArray &list = m.GetStringArray(1);
                         ASSERT_EQ(list.GetSize(), 2);
                         EXPECT_STREQ(list.GetAt(0).Data(), "ab");
                         EXPECT_STREQ(list.GetAt(1).Data(), "cd");
                         EXPECT_EQ(m.GetStringArray(2).GetSize(), 1);
                     }});
    // Numbers shorter than 4 bytes are read little-endian from the bytes present: 01 02 gives
    // 0x0201, no bytes gives 0, and FF gives 0xFF.
    cases.push_back({"numbers shorter than 4 bytes",
                     CWire().Item(1, BOOL_, FromHex("0102")).Item(2, UINT_, {}).Item(3, UINT_, FromHex("FF")).Message(), 1,
                     {}, [](CTestTrans &m) {
                         EXPECT_EQ(m.GetBOOL(1), 0x0201u);
                         EXPECT_EQ(m.GetUINT(2), 0u);
                         EXPECT_EQ(m.GetUINT(3), 0xFFu);
                     }});
    return cases;
}

class Analysis : public TransportTest
{
};

TEST_F(Analysis, ChecksEveryItemBeforeStoringAny)
{
    for (const AnalysisCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        // The trace level is set before each receive, so the report lines that the logged entries
        // expect are written.
        m_nTraceLevel = 4;
        CTestTrans m;
        const Received r = ReceiveWire(m, c.wire);
        EXPECT_EQ(r.nResult, c.nResult);
        for (const std::string &line : c.logged)
            EXPECT_THAT(r.log, HasSubstr(line + "\n"));
        if (c.nResult == 0) {
            // Every refused message must produce the pre-analysis error, with the closing of the
            // connection and the buffer address in the report.
            EXPECT_THAT(r.log, HasSubstr("Error Pre-analyzing Received Message\n  Closing connection "));
            EXPECT_THAT(r.log, HasSubstr("  Buffer address ..: "));
        } else {
            EXPECT_THAT(r.log, Not(HasSubstr("Error Pre-analyzing")));
        }
        if (c.check)
            c.check(m);
    }
}

// A message whose code sits at the limit only after valid items yields none of them.
TEST_F(Analysis, AFailedMessageStoresNothing)
{
    CTestTrans m;
    ASSERT_EQ(ReceiveWire(m, CWire().Item(4, STR, FromHex("6F6C6400")).Message()).nResult, 1u);
    EXPECT_STREQ(m.GetString(4), "old");
    // The second message holds a valid string first, then a number item whose length 9 exceeds its
    // 4 data bytes.
    const Received r = ReceiveWire(m, CWire().Item(4, STR, FromHex("6E657700")).Item(9, UINT_, 9, LE(1)).Message());
    EXPECT_EQ(r.nResult, 0u);
    // After the refusal, the old "old" value is gone and the new "new" value was never stored, so
    // both fields read as defaults.
    EXPECT_STREQ(m.GetString(4), "");
    EXPECT_EQ(m.GetUINT(9), 0u);
}

TEST_F(Analysis, ValuesOfAnEarlierMessageDoNotShowThrough)
{
    CTestTrans m;
    ASSERT_EQ(ReceiveWire(m, CWire().Item(4, STR, FromHex("61000000")).Item(1, UINT_, LE(7)).Message()).nResult, 1u);
    m.Reset();  // a reply built on the request still reads the request's fields
    EXPECT_STREQ(m.GetString(4), "a");
    // The next Receive clears what Reset left readable, so field 4 and field 1 from the first
    // message are empty and only field 2 of the new message holds a value.
    ASSERT_EQ(ReceiveWire(m, CWire().Item(2, UINT_, LE(8)).Message()).nResult, 1u);
    EXPECT_STREQ(m.GetString(4), "");
    EXPECT_EQ(m.GetUINT(1), 0u);
    EXPECT_EQ(m.GetUINT(2), 8u);
    // A code beyond every known field returns the default of each type rather than failing.
    EXPECT_STREQ(m.GetString(999), "");
    EXPECT_EQ(m.GetStringArray(999).GetSize(), 0);
    EXPECT_EQ(m.GetUINTArray(999).GetSize(), 0);
}

TEST_F(Analysis, FieldLinesLineUpTheirColons)
{
    CTestTrans m;
    // Five items are received, but the padding item gives no line, so four lines are expected.
    // Names are padded with dots so that every colon lines up one column after the longest name,
    // "Use Domain". A BOOL of 0xFFFFFFFF prints as -1, and a list without a title prints its entry
    // count.
    ASSERT_EQ(ReceiveWire(m, CWire()
                                 .Item(13, UINT_, LE(1))
                                 .Item(4, STR, FromHex("68690000"))
                                 .Item(1, BOOL_, LE(0xFFFFFFFF))
                                 .Item(0, NONE, Bytes(4))
                                 .Item(2, LIST, FromHex("610000 00"))
                                 .Message())
                  .nResult,
              1u);
    CTransStringArray lines;
    m.AnalyseFields(lines);
    ASSERT_EQ(lines.GetSize(), 4);
    EXPECT_STREQ(lines.GetAt(0).Data(), "Status .......: 1");
    EXPECT_STREQ(lines.GetAt(1).Data(), "Text .........: hi");
    EXPECT_STREQ(lines.GetAt(2).Data(), "Use Domain ...: -1");
    EXPECT_STREQ(lines.GetAt(3).Data(), "<unknown> ....: 1 entries");

    CTestTrans empty;
    ASSERT_EQ(ReceiveWire(empty, CWire().Message()).nResult, 1u);
    // The same lines array is reused, and it ends up empty, so AnalyseFields replaces what the
    // array held before.
    empty.AnalyseFields(lines);
    EXPECT_EQ(lines.GetSize(), 0);
}

TEST_F(Analysis, TheValueRecordStopsAt256Fields)
{
    CWire wire;
    // 300 items cycle through codes 0 to 22, so each code repeats, and the last item, 299, lands
    // on code 299 % 23 = 0.
    for (uint32_t i = 0; i < 300; ++i)
        wire.Item(i % 23, UINT_, LE(i));
    CTestTrans m;
    ASSERT_EQ(ReceiveWire(m, wire.Message()).nResult, 1u);
    EXPECT_EQ(m.GetUINT(299 % 23), 299u);
    CTransStringArray lines;
    m.AnalyseFields(lines);
    ASSERT_EQ(lines.GetSize(), 256);
    EXPECT_STREQ(lines.GetAt(255).Data(), "<unknown> ...: 255");
}
} // namespace
