// The receive path of a caller that gathers a peer's bytes itself: CheckExtent says when they hold a
// whole message, TakeMessage checks, deciphers, inflates and analyses it as Receive does, and every
// failure has its reason and the log lines Receive writes for it.
#include "TransportTestKit.h"

namespace
{
using testing::HasSubstr;

enum { STR = CUniTrans::DT_STRING, UINT_ = CUniTrans::DT_UINT };

const char kConsoleKey[] = "1A2B-3C4D-5E6F-7A8B-9C0D-1E2F-3A4B-5C6D";
const char kAgentKey[] = "9999-8888-7777-6666-5555-4444-3333-2222";
constexpr size_t kBeforeLogin = 64 * 1024;

struct ExtentCase {
    const char *name;
    Bytes bytes;
    size_t nMaxSize;
    MessageExtent::State eState;
    size_t nLength;
    size_t nMissing;
    TransFailure eFailure;
};

TEST(CheckExtent, TellsNeedMoreWholeOrRefused)
{
    const Bytes message = CWire().Item(13, UINT_, LE(1)).Message();  // 36 bytes
    Bytes twoMessages = message;
    twoMessages.insert(twoMessages.end(), message.begin(), message.end());
    const CWire none;
    const ExtentCase cases[] = {
        {"nothing yet", {}, TRANS_MAX_MESSAGE_SIZE, MessageExtent::NEED_MORE, 0, 16, TRANS_FAIL_NONE},
        {"part of a header", Bytes(message.begin(), message.begin() + 10), TRANS_MAX_MESSAGE_SIZE,
         MessageExtent::NEED_MORE, 0, 6, TRANS_FAIL_NONE},
        {"header without the body", Bytes(message.begin(), message.begin() + 16), TRANS_MAX_MESSAGE_SIZE,
         MessageExtent::NEED_MORE, 36, 20, TRANS_FAIL_NONE},
        {"one byte short", Bytes(message.begin(), message.end() - 1), TRANS_MAX_MESSAGE_SIZE,
         MessageExtent::NEED_MORE, 36, 1, TRANS_FAIL_NONE},
        {"whole", message, TRANS_MAX_MESSAGE_SIZE, MessageExtent::WHOLE, 36, 0, TRANS_FAIL_NONE},
        {"whole and the next one", twoMessages, TRANS_MAX_MESSAGE_SIZE, MessageExtent::WHOLE, 36, 0,
         TRANS_FAIL_NONE},
        {"size 3", none.MessageSized(3), TRANS_MAX_MESSAGE_SIZE, MessageExtent::REFUSED, 3, 0, TRANS_FAIL_MALFORMED},
        {"level 4", none.MessageSized(16, 1, 4), TRANS_MAX_MESSAGE_SIZE, MessageExtent::REFUSED, 16, 0,
         TRANS_FAIL_MALFORMED},
        {"low flag bit", none.MessageSized(16, 1, 0, 0x100), TRANS_MAX_MESSAGE_SIZE, MessageExtent::REFUSED, 16, 0,
         TRANS_FAIL_MALFORMED},
        {"past what any peer sends", none.MessageSized(TRANS_MAX_MESSAGE_SIZE + 1), SIZE_MAX, MessageExtent::REFUSED,
         TRANS_MAX_MESSAGE_SIZE + 1, 0, TRANS_FAIL_TOO_LARGE},
        {"past the bound before login", none.MessageSized(kBeforeLogin + 1), kBeforeLogin, MessageExtent::REFUSED,
         kBeforeLogin + 1, 0, TRANS_FAIL_TOO_LARGE},
        {"at the bound before login", none.MessageSized(kBeforeLogin), kBeforeLogin, MessageExtent::NEED_MORE,
         kBeforeLogin, kBeforeLogin - 16, TRANS_FAIL_NONE},
    };
    for (const ExtentCase &c : cases) {
        SCOPED_TRACE(c.name);
        const MessageExtent extent = CUniTrans::CheckExtent(c.bytes.data(), c.bytes.size(), c.nMaxSize);
        EXPECT_EQ(extent.eState, c.eState);
        EXPECT_EQ(extent.nLength, c.nLength);
        EXPECT_EQ(extent.nMissing, c.nMissing);
        EXPECT_EQ(extent.eFailure, c.eFailure);
    }
}

// A console's request at every level, compressed or not, gathered a few bytes at a time as a
// non-blocking loop would, and taken whole: the same fields as a blocking Receive of the same bytes.
TEST(TakeMessage, GatheredBytesGiveWhatReceiveGives)
{
    for (const unsigned nLevel : {0u, 2u, 3u, 4u}) {
        for (const unsigned bCompress : {0u, 1u}) {
            SCOPED_TRACE("level " + std::to_string(nLevel) + (bCompress ? " compressed" : ""));
            CTestTrans request(15);
            request.Encrypt(nLevel);
            request.CmpUse(bCompress);
            request.AddUINT(16, 0x00010203);
            request.AddString(4, std::string(3000, 's').c_str());
            Bytes wire = SentBytes(request, kConsoleKey);
            const size_t nMessage = wire.size();
            const Bytes next = CWire().Item(13, UINT_, LE(7)).Message(30);
            wire.insert(wire.end(), next.begin(), next.end());

            // Gathered in pieces of 100 bytes until the header says the message is whole.
            size_t nHave = 0;
            MessageExtent extent{};
            do {
                nHave = std::min(wire.size(), nHave + 100);
                extent = CUniTrans::CheckExtent(wire.data(), nHave, kBeforeLogin);
            } while (extent.eState == MessageExtent::NEED_MORE);
            ASSERT_EQ(extent.eState, MessageExtent::WHOLE);
            ASSERT_EQ(extent.nLength, nMessage);

            CUniConn agent(-1);
            agent.StoreExtraKeys(kAgentKey, kConsoleKey);
            CTestTrans taken;
            ASSERT_EQ(taken.TakeMessage(agent, wire.data(), nHave, kBeforeLogin), 1u);
            EXPECT_EQ(taken.ReceiveFailure(), TRANS_FAIL_NONE);
            EXPECT_EQ(taken.OpCode(), 15u);
            EXPECT_EQ(taken.GetUINT(16), 0x00010203u);
            EXPECT_EQ(std::string(taken.GetString(4)), std::string(3000, 's'));
            EXPECT_EQ(taken.SizeRecvCmp(), nMessage);
            EXPECT_EQ(taken.CmpMsg(), bCompress);

            // The bytes after it are the next message, taken on their own.
            CTestTrans second;
            ASSERT_EQ(second.TakeMessage(agent, wire.data() + nMessage, wire.size() - nMessage), 1u);
            EXPECT_EQ(second.GetUINT(13), 7u);
        }
    }
}

// A message that fills the storage it was gathered into is taken over with it, deciphered and
// analysed where it lies; storage without the room deciphering needs is copied from instead.
TEST(TakeMessage, AMessageAloneInItsStorageIsTakenOverWithIt)
{
    const struct {
        unsigned nLevel;
        size_t nExtra;  // room in the storage past the message
        bool bTakenOver;
    } cases[] = {
        {3, 0, true},       // sent bodies at levels 2 and 3 are whole cipher blocks
        {0, 0, false},      // a body of 3001 bytes and its items: rounded up for deciphering
        {0, 64 * 1024, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.nLevel) + ", " + std::to_string(c.nExtra) + " bytes more");
        CTestTrans request(15);
        request.Encrypt(c.nLevel == 0 ? 4 : c.nLevel);
        request.AddString(4, std::string(3001, 's').c_str());
        const Bytes wire = SentBytes(request, kConsoleKey);
        const size_t nAllocated = wire.size() + c.nExtra;
        std::unique_ptr<unsigned char[]> pStorage(new unsigned char[nAllocated]);
        std::copy(wire.begin(), wire.end(), pStorage.get());
        const unsigned char *pAddress = pStorage.get();

        CUniConn agent(-1);
        agent.StoreExtraKeys(kAgentKey, kConsoleKey);
        CTestTrans taken;
        ASSERT_EQ(taken.TakeMessage(agent, std::move(pStorage), nAllocated, wire.size()), 1u);
        EXPECT_EQ(std::string(taken.GetString(4)), std::string(3001, 's'));
        EXPECT_EQ(taken.BufferAddress() == pAddress, c.bTakenOver);
    }
}

// A queued message holds about its own bytes: a large one built in a block of its own size hands the
// block to the queue, but a short reply built inside a large request's block (the request reset and
// answered in place) or one compressed far below its block is copied out, so the queue does not keep
// the large block resident while the console does not read. Either way the peer reads the message.
TEST(QueuedReply, HoldsAboutItsOwnBytes)
{
    constexpr size_t kLarge = 4 << 20;
    const struct {
        const char *name;
        bool bInRequest;  // built by resetting a large request taken over with its storage
        bool bCompress;
        size_t nBinary;   // bytes of binary data in the reply
        bool bHandedOver;
    } cases[] = {
        {"a download's reply", false, false, kLarge, true},
        {"a short reply in a large request's block", true, false, 100, false},
        {"a reply compressed far below its block", false, true, kLarge, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CTestTrans reply(26);
        if (c.bInRequest) {
            const Bytes wire = CWire().Item(1, CUniTrans::DT_BINARY, Bytes(kLarge, 'u')).Message(26);
            std::unique_ptr<unsigned char[]> pStorage(new unsigned char[wire.size()]);
            std::copy(wire.begin(), wire.end(), pStorage.get());
            CUniConn agent(-1);
            ASSERT_EQ(reply.TakeMessage(agent, std::move(pStorage), wire.size(), wire.size()), 1u);
            reply.Reset();
        }
        reply.Encrypt(4);
        reply.CmpUse(c.bCompress);
        const Bytes data(c.nBinary, 0);
        reply.AddBinaryData(1, data.data(), unsigned(data.size()));
        const unsigned char *pBlock = reply.BufferAddress();

        SocketPair pair = LocalPair();
        CUniConn conn(pair.a.Get());
        conn.QueueOutput();
        ASSERT_EQ(reply.Send(conn), 1u);
        const size_t nSent = conn.Unsent();
        EXPECT_EQ(reply.BufferAddress() != pBlock, c.bHandedOver) << "the message's block went to the queue";
        if (!c.bHandedOver) {
            EXPECT_EQ(reply.Used(), nSent) << "the message keeps its bytes as sent";
        }

        CPeer reader([&] {
            CUniConn peer(pair.b.Get());
            CTestTrans received;
            EXPECT_EQ(received.Receive(peer), 1u);
            EXPECT_EQ(received.SizeRecvCmp(), nSent);
            EXPECT_EQ(Bytes(received.GetBinary(1), received.GetBinary(1) + c.nBinary), data);
        });
        CTestTrans sender;
        while (conn.Unsent()) {
            WaitForQueuedOutput(conn);
            ASSERT_EQ(sender.SendQueued(conn, 256 * 1024), 1u);
        }
    }
}

struct TakeFailure {
    const char *name;
    Bytes wire;
    size_t nMaxSize;
    TransFailure eFailure;
    const char *logged;
};

// Each failure of a gathered message has Receive's reason and Receive's report.
TEST(TakeMessage, FailuresHaveReceivesReasonsAndReports)
{
    const Bytes script = CWire().Item(4, STR, Bytes(5000, 'a')).Body();
    const Bytes bomb = ZlibStream(Bytes(1 << 20, 0));
    const uint32_t kZipped = CUniTrans::FLAG_CMP_USE | CUniTrans::FLAG_CMP_MSG;
    Bytes damaged = ZlibStream(script);
    damaged[damaged.size() / 2] ^= 0x55;
    const Bytes whole = CWire().Item(13, UINT_, LE(1)).Message();
    const TakeFailure cases[] = {
        {"header refused", CWire().MessageSized(3), TRANS_MAX_MESSAGE_SIZE, TRANS_FAIL_MALFORMED,
         " - dropped 16 bytes\n\n"},
        {"larger than the bound before login", CWire().Raw(Bytes(kBeforeLogin, 0)).Message(), kBeforeLogin,
         TRANS_FAIL_TOO_LARGE, " - dropped 65552 bytes\n\n"},
        {"not whole yet", Bytes(whole.begin(), whole.begin() + 20), TRANS_MAX_MESSAGE_SIZE, TRANS_FAIL_MALFORMED,
         " - dropped 20 bytes\n\n"},
        {"block inflating past the bound before login", CWire().Raw(ZipBlock(1 << 20, bomb)).Message(1, 0, kZipped),
         kBeforeLogin, TRANS_FAIL_TOO_LARGE, "Error Unzipping (inflating) Received Message\n  Closing connection "},
        {"damaged block", CWire().Raw(ZipBlock(uint32_t(script.size()), damaged)).Message(1, 0, kZipped),
         TRANS_MAX_MESSAGE_SIZE, TRANS_FAIL_MALFORMED, "Error Unzipping"},
        {"items past the end", CWire().Item(4, STR, 100, Bytes(8, 'x')).Message(), TRANS_MAX_MESSAGE_SIZE,
         TRANS_FAIL_MALFORMED, "Error Pre-analyzing Received Message"},
    };
    for (const TakeFailure &c : cases) {
        SCOPED_TRACE(c.name);
        CTestTrans m;
        const CUniConn conn(-1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(m.TakeMessage(conn, c.wire.data(), c.wire.size(), c.nMaxSize), 0u);
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.logged));
        EXPECT_EQ(m.ReceiveFailure(), c.eFailure);
    }
}

// The gathering side's own failures are worded as Receive words them.
TEST(GatherFailed, ReportsAsReceiveDoes)
{
    const struct {
        TransFailure eFailure;
        size_t nCount;
        const char *logged;  // empty: nothing at the default trace level
    } cases[] = {
        {TRANS_FAIL_CLOSED, 0, ""},
        {TRANS_FAIL_TIMED_OUT, 50, "Message on socket 7 not complete within 30 seconds - 50 bytes missing\n\n"},
        {TRANS_FAIL_MALFORMED, 16, "Error in message on socket 7 - dropped 16 bytes\n\n"},
        {TRANS_FAIL_TOO_LARGE, 70000, "Error in message on socket 7 - dropped 70000 bytes\n\n"},
        {TRANS_FAIL_NO_MEMORY, 900, "Error in message on socket 7 - no memory for 900 bytes\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.eFailure);
        CTestTrans m;
        const CUniConn conn(7);
        testing::internal::CaptureStdout();
        EXPECT_EQ(m.GatherFailed(conn, c.eFailure, c.nCount), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.logged);
        EXPECT_EQ(m.ReceiveFailure(), c.eFailure);
    }
    CTestTrans m;
    errno = ECONNRESET;
    EXPECT_EQ(m.GatherFailed(CUniConn(7), TRANS_FAIL_SOCKET, 100), 0u);
    EXPECT_EQ(m.ReceiveFailure(), TRANS_FAIL_SOCKET);
    ASSERT_EQ(m.m_errors.size(), 1u);
    EXPECT_EQ(m.m_errors[0], "Error reading 100 bytes from socket 7");
}
} // namespace
