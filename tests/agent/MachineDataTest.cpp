// Machine data (op 11) and setting the clock (op 28) through a stand-in clock setter: the real clock
// is never moved. Zones are chosen with TZ for the time of one test.
#include "SessionHarness.h"

#include "agent/HostInfo.h"
#include "agent/ServerApp.h"
#include "common/Config.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace
{
// g_nSetTo keeps -1 until the setter is called, so a test can tell whether the clock was asked to
// move at all; g_nSetError is what the setter returns, and 0 means success.
int64_t g_nSetTo = -1;
int g_nSetError = 0;
// Records the requested seconds in g_nSetTo and returns g_nSetError, without touching the system
// clock.
int StandInSetter(int64_t nSeconds)
{
    g_nSetTo = nSeconds;
    return g_nSetError;
}

// TZ as a test wants it, put back afterwards.
class CZone
{
public:
    // The old TZ is saved only when it was set, so the destructor can tell an unset TZ (nullopt)
    // from an empty one and restore it exactly.
    explicit CZone(const char *szTZ)
    {
        if (const char *szOld = getenv("TZ"))
            m_strSaved = szOld;
        Set(szTZ);
    }
    // Puts back the saved TZ, or unsets TZ when there was none before.
    ~CZone() { Set(m_strSaved ? m_strSaved->c_str() : nullptr); }

private:
    // A null szTZ unsets TZ. tzset makes the C library read TZ again, so localtime and strftime
    // use the new zone straight away.
    static void Set(const char *szTZ)
    {
        if (szTZ)
            setenv("TZ", szTZ, 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> m_strSaved;
};

class MachineDataTest : public testing::Test
{
protected:
    // Logs in first, then installs the recording setter and resets both globals. Each test
    // therefore starts with no recorded set and a setter that reports success.
    void SetUp() override
    {
        m_h.LogIn();
        m_pfnSaved = ReplaceSystemClockSetter(StandInSetter);
        g_nSetTo = -1;
        g_nSetError = 0;
    }
    // Restores the setter that SetUp replaced.
    void TearDown() override { ReplaceSystemClockSetter(m_pfnSaved); }

    // Sends nOpCode with fixed window, connection, time and millitm values that the reply must
    // echo back; nNewTime travels in Count1. If the count of replies is not exactly one, an empty
    // CSvrTrans is returned, so the caller's checks fail instead of indexing a missing reply.
    std::unique_ptr<CSvrTrans> Ask(unsigned nOpCode, unsigned nNewTime = 0)
    {
        CSvrTrans request;
        NewRequest(request, nOpCode);
        request.AddWindow(31);
        request.AddConnection(33);
        request.AddTime(123456);
        request.AddMillitm(789);
        request.AddCount1(nNewTime);
        Replies replies = m_h.Exchange(request);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1)
            return std::make_unique<CSvrTrans>();
        EXPECT_EQ(replies[0]->OpCode(), nOpCode);
        return std::move(replies[0]);
    }

    CSessionHarness m_h;
    SystemClockSetter m_pfnSaved = nullptr;
};

TEST_F(MachineDataTest, TheReplyDescribesHostBuildClockAndZone)
{
    // The trace level is raised to 4 only for this exchange, because the reply's Count1 is
    // expected to carry it back.
    const int nSavedTrace = m_nTraceLevel;
    m_nTraceLevel = 4;
    // In POSIX TZ the sign is reversed, so JST-9 means nine hours east of UTC.
    const CZone zone("JST-9");
    // before and the later time(nullptr) bound the second in which the host read its clock.
    const time_t before = time(nullptr);
    const auto reply = Ask(MSG_MACHINE_DATA);
    m_nTraceLevel = nSavedTrace;

    EXPECT_EQ(reply->UIntWindow(), 31u);
    EXPECT_EQ(reply->UIntConnection(), 33u);
    EXPECT_EQ(reply->UIntTime(), 123456u);
    EXPECT_EQ(reply->UIntMillitm(), 789u);
    EXPECT_EQ(reply->UIntCount1(), 4u);
    EXPECT_EQ(reply->UIntCount2(), ServerApp()->Comms().ClientCount());
    EXPECT_EQ(reply->UIntCount3(), 64u);
    EXPECT_STREQ(reply->StringTimeZone(), "JST-9");
    EXPECT_EQ(g_nSetTo, -1);  // op 11 sets nothing

    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_STREQ(reply->StringComputer(), name.nodename);
    const CTransStringArray &info = reply->StringArraySystemInfo();
    ASSERT_EQ(info.GetSize(), 3);
    EXPECT_EQ(std::string(info.GetAt(0).Data()),
              std::string(name.sysname) + " " + name.release + " " + name.version);
    EXPECT_EQ(std::string(info.GetAt(1).Data()), "v3.0 build " + std::to_string(BastelBuildNumber()));
    EXPECT_EQ(std::string(info.GetAt(2).Data()), std::string(BuildDate()) + " at " + BuildTime());

    // The date in the host's zone (nine hours east here), within the second the request took.
    const CTransUINTArray &anTime = reply->UIntArrayTypes();
    ASSERT_EQ(anTime.GetSize(), int(TRANS_DATE_MAX));
    struct tm shown = {};
    shown.tm_year = int(anTime.GetAt(TRANS_DATE_YEAR)) - 1900;
    shown.tm_mon = int(anTime.GetAt(TRANS_DATE_MONTH)) - 1;
    shown.tm_mday = int(anTime.GetAt(TRANS_DATE_DAY));
    shown.tm_hour = int(anTime.GetAt(TRANS_DATE_HOUR));
    shown.tm_min = int(anTime.GetAt(TRANS_DATE_MINUTE));
    shown.tm_sec = int(anTime.GetAt(TRANS_DATE_SECOND));
    // timegm reads the fields as UTC, and subtracting 9 × 3600 removes the JST-9 shift. For
    // example, a shown 09:00:00 becomes 00:00:00 UTC of the same day.
    const time_t tShown = timegm(&shown) - 9 * 3600;
    EXPECT_GE(tShown, before);
    EXPECT_LE(tShown, time(nullptr));
    EXPECT_EQ(anTime.GetAt(TRANS_DATE_MILLISECONDS), 0u);
}

TEST_F(MachineDataTest, TheZoneTextIsTheEnvironmentsOrTheSystemsAbbreviation)
{
    {
        // With TZ set but empty, the reply's zone text is empty as well and is not filled in from
        // the system.
        const CZone empty("");
        EXPECT_STREQ(Ask(MSG_MACHINE_DATA)->StringTimeZone(), "");
    }
    // With TZ unset, the expected text is the abbreviation strftime %Z gives for the current local
    // time, so this holds whatever zone the host uses.
    const CZone none(nullptr);
    char szZone[64] = {};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(szZone, sizeof szZone, "%Z", &local);
    EXPECT_STREQ(Ask(MSG_MACHINE_DATA)->StringTimeZone(), szZone);
}

TEST_F(MachineDataTest, SettingTheClockAddsTheZonesOffsetInSixtyFourBits)
{
    // nExpected is the console time plus the zone's offset east of UTC. CET-1 gives +3600 and EST5
    // gives −5 × 3600 = −18000. In the last case, 0xFFFFFFF0 + 32400 exceeds 32 bits and must
    // survive in the int64_t.
    struct Case {
        const char *szTZ;
        unsigned nConsoleTime;
        int64_t nExpected;
    } const cases[] = {
        {"CET-1", 1500000000u, 1500000000 + 3600},
        {"EST5", 1500000000u, 1500000000 - 5 * 3600},
        {"UTC0", 1500000000u, 1500000000},
        // Past 2106 on the way, not wrapped to 1970.
        {"JST-9", 0xFFFFFFF0u, int64_t(0xFFFFFFF0u) + 9 * 3600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szTZ);
        // Each case sets its own zone, which is restored when the iteration ends.
        const CZone zone(c.szTZ);
        const auto reply = Ask(MSG_MACHINE_DATA_SET_TIME, c.nConsoleTime);
        EXPECT_EQ(g_nSetTo, c.nExpected);
        EXPECT_EQ(reply->UIntCount3(), 64u);
        EXPECT_EQ(reply->UIntArrayTypes().GetSize(), int(TRANS_DATE_MAX));
    }

    // Without the right to set the clock the reply is the same, with the clock as it was.
    g_nSetError = EPERM;
    const CZone zone("UTC0");
    const time_t before = time(nullptr);
    const auto reply = Ask(MSG_MACHINE_DATA_SET_TIME, 86400);
    EXPECT_EQ(g_nSetTo, 86400);
    EXPECT_GE(reply->UIntArrayTypes().GetAt(TRANS_DATE_YEAR), unsigned(gmtime(&before)->tm_year + 1900));
    EXPECT_EQ(reply->UIntCount2(), ServerApp()->Comms().ClientCount());
}
} // namespace
