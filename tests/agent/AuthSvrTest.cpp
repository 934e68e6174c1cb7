// The Authorization Server client against the fake server: the opening exchanges, the key
// exchange with every reply a hostile or broken server may send, and what reaches the log.
#include "agent/AuthSvr.h"

#include "FakeAuthServer.h"
#include "Loopback.h"
#include "common/Config.h"
#include "common/Log.h"
#include "transport/TransportLimits.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Expected error for every key block that fails its checks: a wrong nonce echo, a block sent in
// clear, one sealed under another key, one too short, one whose key length runs past it, or no
// block at all.
const char kSecurityError[] = "Security error - please ensure the Authorization Server is the latest version.";
// Only a prefix: the cases append the slot as an unsigned decimal and the range text, so slot
// 0xFFFFFFFF reads "4294967295; slots are 0 to 9.".
const char kSlotError[] = "The Authorization Server named key slot ";
// Expected for the empty key, the 239-character key and the key holding a zero byte; the
// 238-character key in KeyExchange passes, so 1 and 238 are the inclusive bounds.
const char kKeyError[] =
    "The Authorization Server sent a key that cannot be stored (it must have 1 to 238 characters and no zero byte).";

// The 500 ms transfer limit makes the SILENT cases fail quickly instead of waiting out the
// default.
class AuthSvrClient : public ::testing::Test {
protected:
    void SetUp() override { SetTransferTimeLimit(std::chrono::milliseconds(500)); }
    // The transfer limit and m_nTraceLevel are process-wide settings, so both go back to their
    // defaults here or they would carry into later tests.
    void TearDown() override
    {
        SetTransferTimeLimit(TRANS_DEFAULT_TIME_LIMIT);
        m_nTraceLevel = 0;
    }

    // What one UseInstallKey gave.
    struct KeyResult {
        // nKey starts at -1 and the strings start empty, so a result the client never filled in
        // keeps these values.
        unsigned bOK = 0;
        std::string strKey, strDomain, strError;
        int nKey = -1;
        unsigned nDomainID = 0;
    };
    static KeyResult UseKey(CAuthSvr &client, const std::string &strInstallKey)
    {
        // Preset to "untouched" so a failing UseInstallKey that leaves the key buffer alone can be
        // told from one that wipes it; every failure case expects this text back.
        char szKey[512] = "untouched";
        char szDomain[512] = "";
        char szError[512] = "";
        KeyResult r;
        r.bOK = client.UseInstallKey(strInstallKey.c_str(), szKey, r.nKey, r.nDomainID, szDomain, szError);
        r.strKey = szKey;
        r.strDomain = szDomain;
        r.strError = szError;
        return r;
    }
    static unsigned Connect(CAuthSvr &client, const CFakeAuthServer &server, std::string &strError)
    {
        // Preset to "left over" so a successful Connect must clear the error buffer itself;
        // ConnectRecordsTheOpeningAnswers expects it empty.
        char szError[512] = "left over";
        const unsigned bOK = client.Connect("127.0.0.1", server.PortText().c_str(), szError);
        strError = szError;
        return bOK;
    }

    // A fake server run by the script and a client that has tried to connect to it.
    struct Exchange {
        // server is declared before client, so the fake server is listening before the client
        // exists; Connect runs only in the body, once both members are built.
        explicit Exchange(FakeAuthScript script) : server(std::move(script))
        {
            bConnected = Connect(client, server, strError);
        }
        CFakeAuthServer server;
        CAuthSvr client;
        std::string strError;
        unsigned bConnected = 0;
    };
    // Only the answers are scripted; every other script field keeps its default.
    static FakeAuthScript Answering(std::vector<FakeAnswer> answers)
    {
        FakeAuthScript script;
        script.answers = std::move(answers);
        return script;
    }
};

}  // namespace

TEST_F(AuthSvrClient, ConnectRecordsTheOpeningAnswers)
{
    // In the second case the server still offers a domain, but status 0 must make the client
    // report no domain and ID 0.
    const struct {
        const char *szName;
        unsigned nCompress, nDomainStatus, bUseDomain;
        uint32_t nDomainID;
        unsigned bExpectUseDomain;
        uint32_t nExpectDomainID;
    } aCases[] = {
        {"domain served", 1, 1, 1, 0x00A1B2C3, 1, 0x00A1B2C3},
        {"no domain info", 0, 0, 1, 0x00A1B2C3, 0, 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        FakeAuthScript script;
        script.nCompress = c.nCompress;
        script.nDomainStatus = c.nDomainStatus;
        script.bUseDomain = c.bUseDomain;
        script.nDomainID = c.nDomainID;
        const Exchange x(script);
        ASSERT_EQ(x.bConnected, 1u);
        EXPECT_EQ(x.strError, "");
        EXPECT_EQ(x.client.Compress(), c.nCompress);
        EXPECT_EQ(x.client.UseDomain(), c.bExpectUseDomain);
        EXPECT_EQ(x.client.DomainID(), c.nExpectDomainID);
        // Connect sends exactly these two requests, in this order, each at level 2.
        EXPECT_EQ(x.server.OpCodes(), (std::vector<unsigned>{AUTH_GET_COMPRESS, AUTH_GET_DOMAIN_INFO}));
        for (const FakeAuthRequest &request : x.server.Requests())
            EXPECT_EQ(request.nLevel, 2u);
    }
}

// A port text past 16 bits still reaches the server, and Port() returns the text as it was given.
// For example, port 40000 is sent as "105536".
TEST_F(AuthSvrClient, HostNamesAndPortTexts)
{
    CFakeAuthServer server;
    CAuthSvr client;
    std::string strError;
    // A name resolves; the port text is cut to 16 bits.
    const std::string strPort = std::to_string(server.Port() + 65536);
    char szError[512];
    ASSERT_EQ(client.Connect("localhost", strPort.c_str(), szError), 1u) << szError;
    EXPECT_STREQ(client.HostName(), "localhost");
    EXPECT_STREQ(client.Port(), strPort.c_str());
    // A second Connect drops the first connection and makes its own.
    ASSERT_EQ(Connect(client, server, strError), 1u) << strError;
    // Two opening requests from each Connect, all four reaching the same server.
    EXPECT_EQ(server.OpCodes().size(), 4u);
}

TEST_F(AuthSvrClient, ConnectFailsWithTheReason)
{
    const std::string strExchange = "Authorization Server exchange failed: ";
    const struct {
        const char *szName;
        std::vector<FakeAnswer> answers;
        std::string strError;
        // How many requests the server received before the failure, showing at which step Connect
        // gave up.
        size_t nRequests;
    } aCases[] = {
        {"closes at once", {FakeAnswer::CLOSE}, strExchange + "the server closed the connection", 1},
        {"closes after the first exchange", {FakeAnswer::REPLY, FakeAnswer::CLOSE},
         strExchange + "the server closed the connection", 2},
        {"silent", {FakeAnswer::SILENT}, strExchange + "no reply within the time limit", 1},
        {"silent on the second", {FakeAnswer::REPLY, FakeAnswer::SILENT},
         strExchange + "no reply within the time limit", 2},
        {"garbage", {FakeAnswer::GARBAGE}, strExchange + "the reply is not a valid message", 1},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const Exchange x(Answering(c.answers));
        EXPECT_EQ(x.bConnected, 0u);
        EXPECT_EQ(x.strError, c.strError);
        EXPECT_EQ(x.server.Requests().size(), c.nRequests);
    }

    CAuthSvr client;
    char szError[512];
    // ClosedLoopbackPort supplies a loopback port with no listener, so the error is the system's
    // refusal text rather than the exchange prefix.
    EXPECT_EQ(client.Connect("127.0.0.1", std::to_string(ClosedLoopbackPort()).c_str(), szError), 0u);
    EXPECT_STREQ(szError, strerror(ECONNREFUSED));
    // A name that does not resolve reports the resolver's own reason (an empty name is looked up
    // nowhere but in the hosts file).
    EXPECT_EQ(client.Connect("", "7250", szError), 0u);
    EXPECT_STREQ(szError, gai_strerror(EAI_NONAME));
}

TEST_F(AuthSvrClient, KeyExchange)
{
    // Bytes 0x01 and 0xff check that any non-zero byte comes back unchanged.
    const std::string strKey = "domain key \x01 with odd bytes \xff";
    // Offers as a hostile or broken server makes them; key text "" means: expect a failure.
    const struct {
        const char *szName;
        std::function<void(FakeKeyOffer &)> setUp;
        std::string strError;
        std::string strKey;
    } aCases[] = {
        {"valid", [&](FakeKeyOffer &o) { o.strKey = strKey; }, "", strKey},
        {"longest key", [](FakeKeyOffer &o) { o.strKey = std::string(238, 'k'); }, "", std::string(238, 'k')},
        {"refused with a reason",
         [](FakeKeyOffer &o) {
             o.nStatus = 0;
             // The expected reason "Installation key unknown " shows each tab and newline replaced
             // by a space.
             o.strStatus = "Installation key\tunknown\n";
         },
         "Installation key unknown ", ""},
        {"nonce echo differs",
         [](FakeKeyOffer &o) {
             o.block = [](uint32_t nNonce, const KeyHalf &key) {
                 // Sealed with the right key, so the nonce echo is the only thing wrong.
                 return SealKeyBlock(PlainKeyBlock(nNonce + 1, "planted"), key);
             };
         },
         kSecurityError, ""},
        {"block in clear, not whole cipher blocks",
         [](FakeKeyOffer &o) {
             o.block = [](uint32_t nNonce, const KeyHalf &) {
                 ByteString block = PlainKeyBlock(nNonce, "planted");
                 // Cut to 12 bytes; as the case name says, that is not a whole number of cipher
                 // blocks.
                 block.resize(5 + 7);
                 return block;
             };
         },
         kSecurityError, ""},
        {"block in clear, whole cipher blocks",
         [](FakeKeyOffer &o) {
             // The correct block, but never sealed.
             o.block = [](uint32_t nNonce, const KeyHalf &) { return PlainKeyBlock(nNonce, "planted"); };
         },
         kSecurityError, ""},
        {"enciphered under another key",
         [](FakeKeyOffer &o) {
             o.block = [](uint32_t nNonce, const KeyHalf &) {
                 // Sealed under a key half the client does not hold.
                 return SealKeyBlock(PlainKeyBlock(nNonce, "planted"), KeyHalf{1, 2, 3, 4, 5, 6, 7, 8});
             };
         },
         kSecurityError, ""},
        {"shorter than a cipher block",
         [](FakeKeyOffer &o) {
             o.block = [](uint32_t nNonce, const KeyHalf &) {
                 ByteString block = PlainKeyBlock(nNonce, "");
                 // Cut to 5 bytes, less than one cipher block.
                 block.resize(5);
                 return block;
             };
         },
         kSecurityError, ""},
        {"key length past the block",
         [](FakeKeyOffer &o) {
             o.block = [](uint32_t nNonce, const KeyHalf &key) {
                 ByteString block = PlainKeyBlock(nNonce, "short key");
                 // The length byte claims 200 while the block is sealed correctly, so only the
                 // length check can refuse it.
                 block[0] = 200;
                 return SealKeyBlock(block, key);
             };
         },
         kSecurityError, ""},
        {"no key block", [](FakeKeyOffer &o) { o.block = [](uint32_t, const KeyHalf &) { return ByteString(); }; },
         kSecurityError, ""},
        {"slot 10", [](FakeKeyOffer &o) { o.nKeyNum = 10; }, std::string(kSlotError) + "10; slots are 0 to 9.", ""},
        {"slot -1", [](FakeKeyOffer &o) { o.nKeyNum = 0xFFFFFFFF; },
         std::string(kSlotError) + "4294967295; slots are 0 to 9.", ""},
        {"empty key", [](FakeKeyOffer &o) { o.strKey = ""; }, kKeyError, ""},
        {"key of 239 characters", [](FakeKeyOffer &o) { o.strKey = std::string(239, 'k'); }, kKeyError, ""},
        {"key holding a zero byte", [](FakeKeyOffer &o) { o.strKey = std::string("key\0tail", 8); }, kKeyError, ""},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        FakeAuthScript script;
        // Each case changes only its own fields of the default offer.
        c.setUp(script.offer);
        Exchange x(script);
        ASSERT_EQ(x.bConnected, 1u) << x.strError;

        const KeyResult r = UseKey(x.client, x.server.InstallationKey());
        // An empty expected key marks a case that must fail.
        EXPECT_EQ(r.bOK, c.strKey.empty() ? 0u : 1u);
        EXPECT_EQ(r.strError, c.strError);
        EXPECT_EQ(r.strKey, c.strKey.empty() ? "untouched" : c.strKey);
        // A refused offer carries no slot or domain, so these are checked only when nStatus is
        // non-zero.
        if (script.offer.nStatus != 0) {
            // Slot and domain come from the reply, also when the block is refused.
            EXPECT_EQ(r.nKey, int(script.offer.nKeyNum));
            EXPECT_EQ(r.nDomainID, script.offer.nDomainID);
            EXPECT_EQ(r.strDomain, script.offer.strDomain);
        }

        const std::vector<FakeAuthRequest> requests = x.server.Requests();
        // The two opening requests plus the one key request.
        ASSERT_EQ(requests.size(), 3u);
        const FakeAuthRequest &request = requests[2];
        EXPECT_EQ(request.nOpCode, unsigned(AUTH_USE_INSTALLKEY));
        EXPECT_EQ(request.nLevel, 2u);
        // The request's nKeyNum carries the client's nonce, which EveryRequestHasItsOwnNonce
        // relies on; it must not be zero.
        EXPECT_NE(request.nKeyNum, 0u);
        EXPECT_EQ(request.installID, ByteString(x.server.InstallID().begin(), x.server.InstallID().end()));
        EXPECT_EQ(request.nComponent, 2u);
    }
}

TEST_F(AuthSvrClient, EveryRequestHasItsOwnNonce)
{
    Exchange x(FakeAuthScript{});
    ASSERT_EQ(x.bConnected, 1u) << x.strError;
    EXPECT_EQ(UseKey(x.client, x.server.InstallationKey()).bOK, 1u);
    EXPECT_EQ(UseKey(x.client, x.server.InstallationKey()).bOK, 1u);
    const std::vector<FakeAuthRequest> requests = x.server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // Requests 2 and 3 are the two key requests on one connection, and their nonces must differ.
    EXPECT_NE(requests[2].nKeyNum, requests[3].nKeyNum);
}

TEST_F(AuthSvrClient, FailedKeyExchanges)
{
    const std::string strExchange = "Authorization Server exchange failed: ";
    const struct {
        const char *szName;
        std::vector<FakeAnswer> answers;
        std::string strInstallKey;  // empty: the server's own
        std::string strError;
        size_t nRequests;
    } aCases[] = {
        {"invalid installation key", {}, "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345",
         "The given installation key is not in a valid format.", 2},
        {"server closes", {FakeAnswer::REPLY, FakeAnswer::REPLY, FakeAnswer::CLOSE}, "",
         strExchange + "the server closed the connection", 3},
        {"server silent", {FakeAnswer::REPLY, FakeAnswer::REPLY, FakeAnswer::SILENT}, "",
         strExchange + "no reply within the time limit", 3},
        {"garbage", {FakeAnswer::REPLY, FakeAnswer::REPLY, FakeAnswer::GARBAGE}, "",
         strExchange + "the reply is not a valid message", 3},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        Exchange x(Answering(c.answers));
        ASSERT_EQ(x.bConnected, 1u) << x.strError;
        const KeyResult r = UseKey(x.client, c.strInstallKey.empty() ? x.server.InstallationKey() : c.strInstallKey);
        EXPECT_EQ(r.bOK, 0u);
        EXPECT_EQ(r.strError, c.strError);
        EXPECT_EQ(r.strKey, "untouched");
        EXPECT_EQ(x.server.Requests().size(), c.nRequests);
    }

    // Without a connection nothing can be sent.
    CAuthSvr client;
    // A client that never connected must fail without touching the key buffer.
    const KeyResult r = UseKey(client, CFakeAuthServer().InstallationKey());
    EXPECT_EQ(r.bOK, 0u);
    // rfind at position 0 tests for a prefix; the text after the prefix is not fixed.
    EXPECT_EQ(r.strError.rfind(strExchange + "the request could not be sent", 0), 0u) << r.strError;
}

TEST_F(AuthSvrClient, KeysNeverReachTheLog)
{
    FakeAuthScript script;
    script.offer.strKey = "secret domain key";
    // The escape byte comes back as a space, giving "Domain [2J name" both in the result and in
    // the log.
    script.offer.strDomain = "Domain\x1b[2J name";
    m_nTraceLevel = 9;
    // The capture covers both Connect and the key exchange, so every line they trace is caught.
    testing::internal::CaptureStdout();
    Exchange x(script);
    const KeyResult r = UseKey(x.client, x.server.InstallationKey());
    const std::string strLog = testing::internal::GetCapturedStdout();
    // The asserts come after GetCapturedStdout, so a failing ASSERT cannot return while stdout is
    // still captured.
    ASSERT_EQ(x.bConnected, 1u);
    EXPECT_EQ(r.bOK, 1u);
    EXPECT_EQ(r.strDomain, "Domain [2J name");
    EXPECT_NE(strLog.find("Key exchange complete"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("Domain Name ...: Domain [2J name\n"), std::string::npos) << strLog;
    // Neither the domain key nor the installation key may appear at trace level 9.
    EXPECT_EQ(strLog.find("secret domain key"), std::string::npos);
    EXPECT_EQ(strLog.find(x.server.InstallationKey()), std::string::npos);
}
