// The console-agent message: field limits, titles, replies and the failure report.
#include "ProtocolWire.h"
#include "transport/ServerTransport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Tests the server-protocol message class CSvrTrans. They cover which item codes each data type
// accepts, the title looked up for each type and code pair or packed key, the field dump built
// from those titles, and replies sent back over a socket pair. They also check the report
// CommsError prints to stdout. The SvrTrans fixture comes from TransportTest, which shortens the
// transfer time limit for each test and restores it and the trace level afterwards.
class SvrTrans : public TransportTest {};

TEST_F(SvrTrans, ReceivesCodesBelowEachLimitAndRefusesTheLimit)
{
    // For each row, a message holding one item with code limit-1 must be received (result 1), and
    // one with code equal to the limit must be refused (result 0). For example, the BOOL row sends
    // code 2, which is kept, then code 3, which is refused. The UINT array row sends an item with
    // no data.
    CheckCodeLimits<CSvrTrans>({
        {CUniTrans::DT_BOOL, 3, {1, 0, 0, 0}},
        {CUniTrans::DT_STRING, 22, {'x', 0, 0, 0}},
        {CUniTrans::DT_STRING_ARRAY, 15, {0, 0, 0, 0}},
        {CUniTrans::DT_UINT, 23, {7, 0, 0, 0}},
        {CUniTrans::DT_UINT_ARRAY, 9, {}},
    });
}

// One expectation: the title both lookup forms must return for this type and code.
struct TitleCase {
    unsigned type;
    unsigned code;
    const char *title;
};

// The last four rows are codes at a type's limit, the BOOL code the vocabulary leaves unused, and
// type NONE; each of them must map to "<unknown>".
const TitleCase kTitleSpotChecks[] = {
    {CUniTrans::DT_STRING, SVR_IC_STRING_SVRTITLE, "Server title"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_AUTHSVR, "Authorization Server"},
    {CUniTrans::DT_STRING, SVR_IC_STRING_SOURCE, "Source"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_MILLITM, "Milliseconds"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_TIME, "Time (seconds)"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_TOTAL_ENTRIES, "total entries"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_TYPE, "Type"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_REPLY_SENDER, "Reply to sender"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_LENGTH, "Length"},
    {CUniTrans::DT_BOOL, SVR_IC_BOOL_USE_DOMAIN, "Use Domain"},
    {CUniTrans::DT_BOOL, SVR_IC_BOOL_TO_PROXY, "Connect To Proxy"},
    {CUniTrans::DT_BINARY, SVR_IC_BINARY_DATA, "Binary data"},
    {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_SUBJECT_NAMES, "Subject names"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_UINT_ARRAY_DRIVE_USED, "Drive used"},
    {CUniTrans::DT_UINT_ARRAY, SVR_IC_BINARY_SECTION, "Section data"},
    // Outside the vocabulary.
    {CUniTrans::DT_BOOL, SVR_IC_BOOL_UNUSED, "<unknown>"},
    {CUniTrans::DT_UINT, SVR_IC_UINT_MAX, "<unknown>"},
    {CUniTrans::DT_BINARY, SVR_IC_BINARY_DATA_MAX, "<unknown>"},
    {CUniTrans::DT_NONE, 0, "<unknown>"},
};

TEST(SvrTransTitles, SpotChecks)
{
    for (const TitleCase &c : kTitleSpotChecks) {
        EXPECT_STREQ(theTitles.GetTitle(c.type, c.code), c.title) << c.type << "/" << c.code;
        // The packed key puts the type in the upper 16 bits and the code in the lower 16, so type
        // 1 with code 5 becomes 0x00010005; both forms must agree.
        EXPECT_STREQ(theTitles.GetTitle(c.type << 16 | c.code), c.title) << c.type << "/" << c.code;
    }
}

TEST(SvrTransTitles, EveryCodeBelowTheLimitsHasATitleAndNoneAbove)
{
    const struct {
        unsigned type, limit;
    } limits[] = {
        {CUniTrans::DT_BOOL, SVR_IC_BOOL_MAX},
        {CUniTrans::DT_BINARY, SVR_IC_BINARY_DATA_MAX},
        {CUniTrans::DT_STRING, SVR_IC_STRING_MAX},
        {CUniTrans::DT_STRING_ARRAY, SVR_IC_STRING_ARRAY_MAX},
        {CUniTrans::DT_UINT, SVR_IC_UINT_MAX},
        {CUniTrans::DT_UINT_ARRAY, SVR_IC_UINT_ARRAY_MAX},
    };
    // For each type, every code from 0 (1 for BOOL) up to limit-1 must have a real title, and the
    // three codes limit, limit+1 and limit+2 must not.
    for (const auto &l : limits) {
        // BOOL 0 is the one unused code of the vocabulary.
        for (unsigned code = l.type == CUniTrans::DT_BOOL ? 1 : 0; code < l.limit; ++code)
            EXPECT_STRNE(theTitles.GetTitle(l.type, code), "<unknown>") << l.type << "/" << code;
        for (unsigned code = l.limit; code < l.limit + 3; ++code)
            EXPECT_STREQ(theTitles.GetTitle(l.type, code), "<unknown>") << l.type << "/" << code;
    }
}

TEST(SvrTransTitles, FieldDumpOfAReceivedMessageUsesTheTitles)
{
    CSvrTrans msg;
    // The wire carries two items, one with a known title and one with the unused BOOL code, so the
    // dump shows both a named line and an "<unknown>" line.
    ASSERT_EQ(1u, ReceiveWire(msg, CWire()
                                           .Item(SVR_IC_UINT_REPLY_SENDER, CUniTrans::DT_UINT, {1, 0, 0, 0})
                                           .Item(SVR_IC_BOOL_UNUSED, CUniTrans::DT_BOOL, {0, 0, 0, 0})
                                           .Message(MSG_SVR_CHALLENGE)).nResult);
    CTransStringArray lines;
    // Each field gives one line: its title, a space, dots out to a shared width, then ": value".
    // The longest title here has 15 characters, so the column is 19 wide: "Reply to sender" gets 3
    // dots and "<unknown>" (9 characters) gets 9.
    msg.AnalyseFields(lines);
    ASSERT_EQ(lines.GetSize(), 2);
    EXPECT_STREQ(lines.GetAt(0).Data(), "Reply to sender ...: 1");
    EXPECT_STREQ(lines.GetAt(1).Data(), "<unknown> .........: 0");
}

// A request built and sent by a console, received by the agent, answered with
// Reply or ReplyOK and read back by the console.
struct Exchange {
    // Members are built in declaration order, so the pair exists before the two connections take
    // its descriptors; the agent owns end a and the console owns end b.
    SocketPair pair = LocalPair();
    CUniConn agentConn{pair.a.Get()};
    CUniConn consoleConn{pair.b.Get()};
    CSvrTrans request;
    CSvrTrans reply;

    // Sends a console message carrying the op code, the level, a count and a text, and receives it
    // into request. An ASSERT failure here returns only from this helper, so the test goes on with
    // whatever request holds.
    void Request(unsigned op, unsigned level)
    {
        CSvrTrans console;
        console.OpCode(op);
        console.Encrypt(level);
        console.AddCount1(5);
        console.AddText("request text");
        ASSERT_EQ(1u, console.Send(consoleConn));
        ASSERT_EQ(1u, request.Receive(agentConn));
    }
};

TEST_F(SvrTrans, ReplyCarriesStatusAndErrorWithTheRequestsOpCodeAndLevel)
{
    Exchange x;
    x.Request(MSG_SVR_CHALLENGE, TRANS_ENC_SECURE);
    CTransString error;
    error = "Invalid challenge length.";
    // Reply is called on the received request, so the answer keeps its op code and level but
    // carries only a status and an error field.
    x.request.Reply(x.agentConn, 0, error);

    ASSERT_EQ(1u, x.reply.Receive(x.consoleConn));
    EXPECT_EQ(x.reply.OpCode(), unsigned(MSG_SVR_CHALLENGE));
    EXPECT_EQ(x.reply.Encrypt(), unsigned(TRANS_ENC_SECURE));
    EXPECT_EQ(x.reply.UIntStatus(), 0u);
    EXPECT_STREQ(x.reply.StringError(), "Invalid challenge length.");
    // The request's own fields are gone.
    EXPECT_EQ(x.reply.UIntCount1(), 0u);
    EXPECT_STREQ(x.reply.StringText(), "");
}

TEST_F(SvrTrans, ReplyOKSendsStatusOneAndAnEmptyErrorField)
{
    Exchange x;
    // Level 3 with the handshake's extra keys, which the reply must keep.
    x.agentConn.StoreExtraKeys("agent-side key text", "console-side key text");
    // Each end stores the same two keys in mirrored order (its own first), so the two ends match
    // for the level-3 exchange.
    x.consoleConn.StoreExtraKeys("console-side key text", "agent-side key text");
    x.Request(MSG_START_TLS, TRANS_ENC_SECURER);
    // ReplyOK sends status 1 with an empty error string, which the dump below shows as a blank
    // value.
    x.request.ReplyOK(x.agentConn);

    ASSERT_EQ(1u, x.reply.Receive(x.consoleConn));
    EXPECT_EQ(x.reply.OpCode(), unsigned(MSG_START_TLS));
    EXPECT_EQ(x.reply.Encrypt(), unsigned(TRANS_ENC_SECURER));
    CTransStringArray lines;
    x.reply.AnalyseFields(lines);
    // Exactly two fields are expected, so no field from the request can have leaked into the
    // reply.
    ASSERT_EQ(lines.GetSize(), 2);
    EXPECT_STREQ(lines.GetAt(0).Data(), "Status ...: 1");
    EXPECT_STREQ(lines.GetAt(1).Data(), "Error ....: ");
}

// Makes the protected CommsError callable from the test.
class CommsErrorProbe : public CSvrTrans {
public:
    using CSvrTrans::CommsError;
};

TEST_F(SvrTrans, CommsErrorReportsTheSystemErrorOfTheFailure)
{
    const struct {
        int error;
        const char *code;
        const char *text;
    } cases[] = {
        {0, "  Error code ...: 0\n", "  Error text ...: <none>\n"},
        {EPIPE, "  Error code ...: 32\n", "  Error text ...: Broken pipe\n"},
    };
    for (const auto &c : cases) {
        CommsErrorProbe msg;
        // CommsError writes its report to stdout rather than returning it, so stdout is captured
        // around the call.
        testing::internal::CaptureStdout();
        // errno is set just before the call because the report reads it.
        errno = c.error;
        msg.CommsError("Error sending %u bytes to socket %u", 40u, 7u);
        const int after = errno;
        const std::string out = testing::internal::GetCapturedStdout();
        // The expected output is a fixed header line, the formatted message indented by two
        // spaces, the code line, the text line, and then a blank line.
        EXPECT_EQ(out, std::string("JOM Agent for Windows\n") + "  Error sending 40 bytes to socket 7\n" +
                           c.code + c.text + "\n");
        // The report must leave errno as it found it.
        EXPECT_EQ(after, c.error);
    }
}

}  // namespace
