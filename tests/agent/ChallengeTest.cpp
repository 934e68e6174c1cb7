// The challenge and response against a console's half of it: logins with the right key, a wrong key
// and none, keys in scattered slots, the console's challenge lengths, replays, and the extra keys of
// level 3.
#include "ConsoleWire.h"
#include "SessionHarness.h"

#include "agent/KeyStore.h"
#include "agent/ProgramDirectory.h"
#include "common/Config.h"
#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The one error text the agent gives for every failed response in these tests: a wrong key, no
// challenge pending on the session, and a challenge already used up.
constexpr const char *kMismatch = "Server <-> Client security key mismatch.";

// Each test gets a fresh TempDir and a fresh session harness, so keys saved by one test never
// reach another.
class ChallengeTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Keys saved through SaveKey land under this temporary directory; a fatal ASSERT here
        // skips the test body.
        ASSERT_TRUE(SetProgramDirectory((m_dir / "TalvikJOMAgent").c_str(), "/"));
        snprintf(m_szMACAddress, sizeof m_szMACAddress, "%s", "02:00:5e:10:20:30");
    }
    // Clears the program directory before m_dir is destroyed, so nothing after this test keeps the
    // removed path.
    void TearDown() override { SetProgramDirectory("", ""); }

    // Saves key into slot nSlot, bound to domain nDomain when bDomain is set. SaveKey's printing
    // is captured and dropped to keep test output quiet. A failing ASSERT here returns only from
    // this helper, so callers carry on after a failed save.
    static void Key(int nSlot, const std::string &key, unsigned bDomain = 0, unsigned nDomain = 0)
    {
        testing::internal::CaptureStdout();
        const unsigned bSaved = SaveKey(bDomain, nDomain, nSlot, key.c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(bSaved);
    }

    // Op 24 of a console holding `key`; the one reply.
    std::unique_ptr<CSvrTrans> Challenge(CSessionHarness &h, CConsoleLogin &login, ByteString challenge = {},
                                         unsigned bUseDomain = 0, unsigned nDomain = 0)
    {
        // An empty challenge lets BuildChallenge make up its own bytes, which the console keeps
        // for later proofs.
        CSvrTrans request;
        login.BuildChallenge(request, std::move(challenge), bUseDomain, nDomain);
        Replies replies = h.Exchange(request);
        EXPECT_EQ(replies.size(), 1u);
        // A missing reply yields an empty message, so callers can still dereference the result;
        // the EXPECT above has already marked the failure.
        return replies.empty() ? std::make_unique<CSvrTrans>() : std::move(replies[0]);
    }
    std::unique_ptr<CSvrTrans> Response(CSessionHarness &h, const CConsoleLogin &login, const CSvrTrans &challenge,
                                        unsigned nCount2, unsigned bUseDomain = 0, unsigned nDomain = 0)
    {
        CSvrTrans request;
        // nCount2 is the 1-based position the console claims for its own entry among the agent's
        // proofs.
        login.BuildResponse(request, challenge, nCount2, bUseDomain, nDomain);
        Replies replies = h.Exchange(request);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? std::make_unique<CSvrTrans>() : std::move(replies[0]);
    }

    TempDir m_dir;
    CSessionHarness m_h;
};

TEST_F(ChallengeTest, RightKeyLogsInAndGivesLevelThree)
{
    Key(0, "alpha-key");
    CConsoleLogin login("alpha-key");
    const auto challenge = Challenge(m_h, login);
    EXPECT_EQ(challenge->OpCode(), unsigned(MSG_SVR_CHALLENGE));
    // With one key in slot 0 the agent reports one entry, a 64-byte challenge of its own and a
    // 32-byte key field.
    EXPECT_EQ(challenge->UIntStatus(), 1u);
    EXPECT_STREQ(challenge->StringError(), "");
    EXPECT_EQ(challenge->UIntCount1(), 1u);
    EXPECT_EQ(AgentBinary(*challenge, SVR_IC_BINARY_CHALLENGE).size(), 64u);
    EXPECT_EQ(AgentBinary(*challenge, SVR_IC_BINARY_KEY).size(), 32u);
    // FindOwnEntry is 1-based and returns 0 when no entry matches, so position 1 is the only saved
    // key.
    const unsigned nPosition = login.FindOwnEntry(*challenge);
    ASSERT_EQ(nPosition, 1u);
    // A challenge alone raises the session to level 1; only a matching response reaches 3.
    EXPECT_EQ(m_h.Session().Authenticated(), 1u);

    const auto response = Response(m_h, login, *challenge, nPosition);
    EXPECT_EQ(response->OpCode(), unsigned(MSG_SVR_RESPONSE));
    EXPECT_EQ(response->UIntStatus(), 1u);
    EXPECT_EQ(response->UIntCount2(), 1u);
    EXPECT_EQ(m_h.Session().Authenticated(), 3u);

    // Level 3 both ways: the console's local key is the agent's remote one and the reverse.
    login.StoreExtraKeys(m_h.Console());
    // A level-3 request answered at level 3 shows both sides now hold matching extra keys; the
    // reply type is compared with a fixed value.
    CSvrTrans request;
    NewRequest(request, MSG_GET_SVR_TYPE, 3);
    const Replies replies = m_h.Exchange(request);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->Encrypt(), 3u);
    EXPECT_EQ(replies[0]->UIntType(), 0x60001004u);
}

TEST_F(ChallengeTest, WrongKeyOrNoKeysDoNotLogIn)
{
    CConsoleLogin login("the-console-key");
    const auto none = Challenge(m_h, login);
    // With no keys saved the status is 0 but the agent's challenge is still carried.
    EXPECT_EQ(none->UIntStatus(), 0u);
    EXPECT_STREQ(none->StringError(), "No security keys defined.");
    EXPECT_EQ(AgentBinary(*none, SVR_IC_BINARY_CHALLENGE).size(), 64u);  // sent whatever the outcome
    EXPECT_EQ(m_h.Session().Authenticated(), 0u);

    Key(4, "the-agent-key");
    // A key in slot 4 that differs from the console's: the challenge succeeds, yet no entry is the
    // console's, and a response claiming position 1 is refused, leaving level 1.
    const auto challenge = Challenge(m_h, login);
    EXPECT_EQ(challenge->UIntStatus(), 1u);
    EXPECT_EQ(login.FindOwnEntry(*challenge), 0u);  // the console sees the agent lacks its key
    const auto response = Response(m_h, login, *challenge, 1);
    EXPECT_EQ(response->UIntStatus(), 0u);
    EXPECT_EQ(response->UIntCount2(), 0u);
    EXPECT_STREQ(response->StringError(), kMismatch);
    EXPECT_EQ(m_h.Session().Authenticated(), 1u);
}

TEST_F(ChallengeTest, KeysInScatteredSlotsAnswerInSlotOrder)
{
    Key(2, "key-two");
    Key(7, "key-seven");
    CConsoleLogin two("key-two");
    CConsoleLogin seven("key-seven");
    const auto challenge = Challenge(m_h, seven);
    // Slots 2 and 7 give two entries of 64 bytes each, 128 in all; the first belongs to slot 2, so
    // entries follow slot order, not slot numbers.
    EXPECT_EQ(challenge->UIntCount1(), 2u);
    const ByteString proofs = AgentBinary(*challenge, SVR_IC_BINARY_RESPONSE);
    ASSERT_EQ(proofs.size(), 128u);
    EXPECT_EQ(ByteString(proofs.begin(), proofs.begin() + 64), two.AgentProof(seven.Challenge()));
    EXPECT_EQ(seven.FindOwnEntry(*challenge), 2u);

    // The console's entries in any order: [slot 7's proof, slot 2's proof] matches slot 2 first, at
    // position 2.
    const ByteString agentChallenge = AgentBinary(*challenge, SVR_IC_BINARY_CHALLENGE);
    // The response is built by hand so its entries can be put in an order BuildResponse would not
    // use: slot 7's proof first, then slot 2's.
    ByteString entries = seven.ConsoleProof(agentChallenge);
    const ByteString second = two.ConsoleProof(agentChallenge);
    entries.insert(entries.end(), second.begin(), second.end());
    CSvrTrans request;
    NewRequest(request, MSG_SVR_RESPONSE);
    AddConsoleBinary(request, SVR_IC_BINARY_RESPONSE, entries);
    // Count1 gives the number of entries carried, Count2 the claimed position; the reply echoes 2.
    request.AddCount1(2);
    request.AddCount2(2);
    const Replies replies = m_h.Exchange(request);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->UIntStatus(), 1u);
    EXPECT_EQ(replies[0]->UIntCount2(), 2u);
}

TEST_F(ChallengeTest, ConsoleChallengeLengths)
{
    Key(0, "alpha-key");
    // 0, 8 and 1024 bytes are accepted. 12, which lies between two accepted lengths, and 1032,
    // past 1024, are refused.
    struct Case {
        size_t nBytes;
        const char *szError;
    } const cases[] = {
        {0, ""},  // no challenge: an empty response for each key
        {8, ""},
        {1024, ""},
        {12, "Invalid challenge length."},
        {1032, "Invalid challenge length."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nBytes) + " bytes");
        CConsoleLogin login("alpha-key");
        CSvrTrans request;
        login.BuildChallenge(request, ByteString(c.nBytes, 0x5A));
        // Replaces the request with a bare op 24 so no challenge field is sent at all.
        if (c.nBytes == 0) {  // BuildChallenge makes up bytes for an empty one: send none at all
            NewRequest(request, MSG_SVR_CHALLENGE);
        }
        const Replies replies = m_h.Exchange(request);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_STREQ(replies[0]->StringError(), c.szError);
        // Status is 1 exactly when the error text is empty.
        EXPECT_EQ(replies[0]->UIntStatus(), *c.szError ? 0u : 1u);
        // With one key saved, the response holds as many bytes as the challenge did, and none when
        // refused.
        EXPECT_EQ(AgentBinary(*replies[0], SVR_IC_BINARY_RESPONSE).size(), *c.szError ? 0u : c.nBytes);
    }
}

TEST_F(ChallengeTest, ChallengeCountPastTheCarriedBytesIsRefused)
{
    Key(0, "alpha-key");
    // Each claimed count is larger than the 8 bytes actually carried. 16 is just past them;
    // 0xFFFFFFF8 plus those 8 would wrap to 0 in 32 bits.
    for (unsigned nClaimed : {16u, 0x80000000u, 0xFFFFFFF8u}) {
        SCOPED_TRACE(nClaimed);
        CSvrTrans request;
        NewRequest(request, MSG_SVR_CHALLENGE);
        // The first element holds the claimed byte count; the other two carry the 8 challenge
        // bytes.
        CTransUINTArray values;  // 8 bytes carried
        values.SetSize(3);
        // The count is stored byte-swapped relative to the host order.
        values.SetAt(0, __builtin_bswap32(nClaimed));
        request.AddUINTArray(SVR_IC_BINARY_CHALLENGE, values);
        const Replies replies = m_h.Exchange(request);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_STREQ(replies[0]->StringError(), "Invalid challenge length.");
    }
}

TEST_F(ChallengeTest, AResponseAnswersOneChallengeOnce)
{
    Key(0, "alpha-key");
    CConsoleLogin login("alpha-key");
    const auto challenge = Challenge(m_h, login);

    // A response before any challenge of this session fails.
    CSessionHarness other;
    // A separate harness has issued no challenge, so the same response is refused there and its
    // level stays 0.
    EXPECT_STREQ(Response(other, login, *challenge, 1)->StringError(), kMismatch);
    EXPECT_EQ(other.Session().Authenticated(), 0u);

    EXPECT_EQ(Response(m_h, login, *challenge, 1)->UIntStatus(), 1u);
    // The same response again: the challenge is used up.
    CSessionTestPeer::SetAuthenticated(m_h.Session(), 1);
    EXPECT_STREQ(Response(m_h, login, *challenge, 1)->StringError(), kMismatch);
    EXPECT_EQ(CSessionTestPeer::ChallengePending(m_h.Session()), 0u);

    // A new console on the channel finds no challenge left pending.
    Challenge(m_h, login);
    EXPECT_EQ(CSessionTestPeer::ChallengePending(m_h.Session()), 1u);
    // Re-initialising the session for a new console clears both the pending challenge and the
    // level.
    m_h.Session().Initialise("127.0.0.1", 1, 1, m_h.Session().Connection());
    EXPECT_EQ(CSessionTestPeer::ChallengePending(m_h.Session()), 0u);
    EXPECT_EQ(m_h.Session().Authenticated(), 0u);
}

TEST_F(ChallengeTest, PositionPastTheKeysLogsInWithoutExtraKeys)
{
    Key(0, "alpha-key");
    CConsoleLogin login("alpha-key");
    const auto challenge = Challenge(m_h, login);
    // Position 5 is past the single key, yet the login still reaches level 3, only without a local
    // encryption key on the agent's side.
    EXPECT_EQ(Response(m_h, login, *challenge, 5)->UIntStatus(), 1u);
    EXPECT_EQ(m_h.Session().Authenticated(), 3u);
    EXPECT_EQ(m_h.Session().Connection().EncryptLocalKey(), nullptr);

    // Without keys on the agent's side a level-3 request cannot be read: the channel fails closed.
    login.StoreExtraKeys(m_h.Console());
    CSvrTrans request;
    NewRequest(request, MSG_GET_SVR_TYPE, 3);
    // With no agent key the level-3 request gets no reply, and receiving on the channel is marked
    // failed.
    EXPECT_TRUE(m_h.Exchange(request).empty());
    EXPECT_TRUE(m_h.ReceiveFailed());
}

TEST_F(ChallengeTest, DomainKeysOnlyWhenTheConsoleAsksForTheDomain)
{
    Key(1, "plain-key");
    Key(3, "domain-key", 1, 0x1a2b);
    CConsoleLogin domain("domain-key");
    const auto plain = Challenge(m_h, domain);
    // A plain challenge offers only slot 1's non-domain key, so the domain key's console finds no
    // entry.
    EXPECT_EQ(plain->UIntCount1(), 1u);
    EXPECT_EQ(domain.FindOwnEntry(*plain), 0u);

    // Asking for domain 0x1a2b offers only that domain's key in slot 3, found at position 1. The
    // response must name the same domain to succeed.
    const auto challenge = Challenge(m_h, domain, {}, 1, 0x1a2b);
    EXPECT_EQ(challenge->UIntCount1(), 1u);
    const unsigned nPosition = domain.FindOwnEntry(*challenge);
    ASSERT_EQ(nPosition, 1u);
    EXPECT_EQ(Response(m_h, domain, *challenge, nPosition, 1, 0x1a2b)->UIntStatus(), 1u);
}

TEST_F(ChallengeTest, DomainMembership)
{
    std::string strReason;
    // Two domains are registered; 0x1a2c is left out to test a non-member.
    ASSERT_EQ(AddDomain(0x1a2b, strReason), 1u) << strReason;
    ASSERT_EQ(AddDomain(0x00000102, strReason), 1u) << strReason;
    for (const auto &[nDomain, bMember] : {std::pair{0x1a2bu, 1u}, {0x102u, 1u}, {0x1a2cu, 0u}}) {
        CSvrTrans request;
        NewRequest(request, MSG_CHECK_DOMAIN_MEMBER);
        request.AddDomainID(nDomain);
        const Replies replies = m_h.Exchange(request);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]->BoolUseDomain(), bMember);
        // The status is 1 for members and non-members alike; membership is reported only through
        // BoolUseDomain.
        EXPECT_EQ(replies[0]->UIntStatus(), 1u);
    }
}
} // namespace
