// The Authorization Server message: limits, the two-way Status and Value
// fields, replies, titles and the recorded transport error.
#include "ProtocolWire.h"
#include "transport/AuthTransport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class AuthTrans : public TransportTest {};

TEST_F(AuthTrans, ReceivesCodesBelowEachLimitAndRefusesTheLimit)
{
    // Each entry gives a data type, the first refused code for it, and sample data for one item.
    // Codes below the limit are received, and the limit itself is refused.
    CheckCodeLimits<CAuthTrans>({
        {CUniTrans::DT_BOOL, 3, {1, 0, 0, 0}},
        {CUniTrans::DT_STRING, 8, {'x', 0, 0, 0}},
        {CUniTrans::DT_STRING_ARRAY, 4, {0, 0, 0, 0}},
        {CUniTrans::DT_UINT, 7, {7, 0, 0, 0}},
        {CUniTrans::DT_UINT_ARRAY, 4, {}},
    });
}

TEST_F(AuthTrans, StatusAndValueTakeANumberOrAText)
{
    CAuthTrans msg;
    msg.AddStatus(0);
    msg.AddStatus("");
    msg.AddValue(0);
    msg.AddValue(7u);
    msg.AddValue("v");
    // A number goes out as a UINT item under the number code, and a text goes out as a STRING item
    // under the text code. The empty text still takes 4 zero bytes. A literal 0 picks the number
    // overload, and both AddValue numbers are kept in the order they were added.
    EXPECT_EQ(BuiltItems(msg), CWire()
                                   .Item(AUTH_IC_UINT_STATUS, CUniTrans::DT_UINT, {0, 0, 0, 0})
                                   .Item(AUTH_IC_STRING_STATUS, CUniTrans::DT_STRING, {0, 0, 0, 0})
                                   .Item(AUTH_IC_UINT_VALUE, CUniTrans::DT_UINT, {0, 0, 0, 0})
                                   .Item(AUTH_IC_UINT_VALUE, CUniTrans::DT_UINT, {7, 0, 0, 0})
                                   .Item(AUTH_IC_STRING_VALUE, CUniTrans::DT_STRING, {'v', 0, 0, 0})
                                   .Body());
}

TEST_F(AuthTrans, ReplyAndReplyOKOverASocketPair)
{
    // Each case replies either with ReplyOK or with Reply using a status and a text, which may be
    // null. Each case lists the status and text the client must then read.
    const struct {
        bool ok;
        unsigned status;
        const char *text;
    } cases[] = {
        {false, 0, "No such installation key"},
        {false, 1, nullptr},
        {true, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null text");
        SocketPair pair = LocalPair();
        CUniConn clientConn(pair.a.Get());
        CUniConn serverConn(pair.b.Get());
        CAuthTrans request;
        request.OpCode(AUTH_USE_INSTALLKEY);
        request.AddKeyNum(99);
        // Each case uses a fresh socket pair. The client sends first, so the server's Receive has
        // a request to reply to.
        ASSERT_EQ(1u, request.Send(clientConn));

        CAuthTrans server;
        ASSERT_EQ(1u, server.Receive(serverConn));
        if (c.ok)
            server.ReplyOK(serverConn);
        else
            server.Reply(serverConn, c.status, c.text);

        CAuthTrans reply;
        // The reply keeps the request's opcode. It does not echo the key number, since UIntKeyNum
        // reads 0.
        ASSERT_EQ(1u, reply.Receive(clientConn));
        EXPECT_EQ(reply.OpCode(), unsigned(AUTH_USE_INSTALLKEY));
        EXPECT_EQ(reply.UIntStatus(), c.status);
        EXPECT_STREQ(reply.StringStatus(), c.text ? c.text : "");
        EXPECT_EQ(reply.UIntKeyNum(), 0u);
        // Every field has no title in this protocol.
        CTransStringArray lines;
        reply.AnalyseFields(lines);
        // Each reply carries exactly the two status fields, even when the text was null or empty.
        ASSERT_EQ(lines.GetSize(), 2);
        EXPECT_EQ(std::string(lines.GetAt(0).Data()).rfind("<unknown> ", 0), 0u);
        EXPECT_EQ(std::string(lines.GetAt(1).Data()).rfind("<unknown> ", 0), 0u);
    }
}

TEST_F(AuthTrans, FailedSendRecordsTheSystemError)
{
    // A write to a closed peer fails with EPIPE.
    SocketPair pair = LocalPair();
    pair.b.Close();
    CUniConn conn(pair.a.Get());
    CAuthTrans msg;
    msg.OpCode(AUTH_GET_COMPRESS);
    EXPECT_EQ(0u, msg.Send(conn));
    // LastError holds the system error number, here EPIPE (32), and LastErrorText formats it as
    // "Error code 32".
    EXPECT_EQ(msg.LastError(), 32);
    EXPECT_STREQ(msg.LastErrorText(), "Error code 32");
}

}  // namespace
