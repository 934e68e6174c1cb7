/*
 * Checks the agent's host-information helpers: turning a build-date text into a build number,
 * filling a string array with eight labelled host lines, printing the network details of a host
 * name to standard output, and choosing a MAC address from a directory tree laid out like a list
 * of network interfaces. Two tests change process-wide state (TZ, LOGNAME) and put it back before
 * they end. Card builds one fake interface entry in that tree for the MAC address test.
 */
#include "agent/HostInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/TempDir.h"

namespace fs = std::filesystem;

// The number is the count of days from Feb 1 1998 plus four. For Mar 1 2000 that is 365 + 365 + 29
// (February 2000 is a leap month) = 759 days, giving 763. A misspelled or lower-case month, a
// missing or impossible day, a date before the start and an empty text all give -1.
TEST(BuildNumber, DaysSinceFirstFebruary1998PlusFour)
{
    const struct {
        const char *szDate;
        int nBuild;
    } aCases[] = {
        {"Feb 1 1998", 4}, {"Feb 2 1998", 5}, {"Dec 21 2018", 7632}, {"Mar 1 2000", 763},
        {"Jan 1 1998", -1}, {"Dez 21 2018", -1}, {"dec 21 2018", -1}, {"Dec 2018", -1},
        {"Dec 32 2018", -1}, {"", -1},
    };
    // The time zone of the host (daylight saving time included) plays no part.
    const char *szOldTZ = getenv("TZ");
    const std::string strOldTZ = szOldTZ != nullptr ? szOldTZ : "";
    // The zones lie on both sides of UTC, so any use of local time would shift some date by a day.
    // tzset is called so that each change of TZ takes effect before the conversions run.
    for (const char *szZone : {"UTC0", "America/Sao_Paulo", "Pacific/Kiritimati"}) {
        setenv("TZ", szZone, 1);
        tzset();
        for (const auto &c : aCases)
            EXPECT_EQ(BuildNumberFromDate(c.szDate), c.nBuild) << c.szDate << " in " << szZone;
    }
    // TZ goes back exactly as it was, and is unset if it was absent, so that later tests see the
    // host's zone.
    if (szOldTZ != nullptr)
        setenv("TZ", strOldTZ.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // The binary's own build number must come from its own build date, and it must be later than
    // the Dec 21 2018 case.
    EXPECT_EQ(BastelBuildNumber(), BuildNumberFromDate(BuildDate()));
    EXPECT_GT(BastelBuildNumber(), 7632);
}

TEST(HostInfo, EightLabelledLinesWhateverTheListHeld)
{
    CTransStringArray array;
    // Twenty stale lines are set first, so the size check below proves that HostInfo shrinks the
    // array to eight and does not merely overwrite the first lines.
    for (int i = 0; i < 20; i++)
        array.SetAt(i, "old line");
    const char *szLogname = getenv("LOGNAME");
    const std::string strLogname = szLogname != nullptr ? szLogname : "";
    // With LOGNAME unset, the Username line falls back to "unknown". LOGNAME is put back only if
    // it was set before.
    unsetenv("LOGNAME");
    HostInfo(array);
    if (szLogname != nullptr)
        setenv("LOGNAME", strLogname.c_str(), 1);

    ASSERT_EQ(array.GetSize(), 8);
    const char *aszLabels[] = {"Product ............: Talvik JOM Agent v3.0 build ",
                               "Producer ...........: TALVIK",
                               "Platform ...........: SUN Solaris",
                               "Operating System ...: ",
                               "Build Date .........: ",
                               "Username ...........: unknown",
                               "Process id .........: " ,
                               "Current directory ..: "};
    for (int i = 0; i < 8; i++) {
        const std::string strLine = array.GetAt(i).Data();
        // rfind with position 0 matches only at the start, so this checks that the label is a
        // prefix of the line.
        EXPECT_EQ(strLine.rfind(aszLabels[i], 0), 0u) << strLine;
        EXPECT_LE(strLine.size(), 255u);
    }
    EXPECT_EQ(std::string(array.GetAt(6).Data()), "Process id .........: " + std::to_string(getpid()));
    EXPECT_EQ(std::string(array.GetAt(7).Data()), "Current directory ..: " + fs::current_path().string());
    EXPECT_EQ(std::string(array.GetAt(4).Data()),
              std::string("Build Date .........: ") + BuildDate() + " at " + BuildTime());
}

TEST(HostInfo, NetworkInfoOfAResolvableName)
{
    // The second call names a host that cannot be resolved and must print nothing, so the captured
    // text begins with the localhost block.
    testing::internal::CaptureStdout();
    NetworkInfo(7251, 1, "localhost");
    NetworkInfo(7251, 0, "-no-such-host");  // prints nothing
    const std::string strOutput = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOutput.rfind("Official name of host ....: localhost\n", 0), 0u) << strOutput;
    EXPECT_NE(strOutput.find("Host address 1 ...........: 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(strOutput.find("Listening on port ........: 7251\nListening locally only ...: Yes\n\n"),
              std::string::npos);
    // A flag of 1 prints "Yes". A missing "No" also shows that the failed lookup added no block of
    // its own.
    EXPECT_EQ(strOutput.find("No\n"), std::string::npos);
}

namespace {

// Each entry holds the type, addr_len and address files, plus a device subdirectory for a real
// card only.
void Card(const TempDir &tree, const std::string &strName, const std::string &strAddress, bool bDevice)
{
    const fs::path dir = tree.Path() / strName;
    fs::create_directories(dir);
    WriteWholeFile((dir / "type").string(), "1\n");
    WriteWholeFile((dir / "addr_len").string(), "6\n");
    WriteWholeFile((dir / "address").string(), strAddress + "\n");
    if (bDevice)
        fs::create_directory(dir / "device");
}

}  // namespace

TEST(MACAddress, LowestRealCardElseLowestEthernet)
{
    struct CardCase {
        const char *szName, *szAddress;
        bool bDevice;
    };
    const struct {
        const char *szCase;
        std::vector<CardCase> aCards;
        const char *szExpected;  // null: none found
    } aCases[] = {
        // The lower by byte comparison wins, written in lower case with leading zeros.
        {"two cards", {{"eth0", "08:00:20:AA:BB:CC", true}, {"eth1", "00:03:BA:11:22:33", true}}, "00:03:ba:11:22:33"},
        // A bridge or container interface with a lower address does not displace the real card.
        {"card and bridge", {{"eth0", "08:00:20:aa:bb:cc", true}, {"docker0", "02:42:00:00:00:01", false}},
         "08:00:20:aa:bb:cc"},
        {"no real card", {{"veth1", "0a:00:00:00:00:02", false}, {"veth0", "0a:00:00:00:00:01", false}},
         "0a:00:00:00:00:01"},
        {"nothing", {}, nullptr},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szCase);
        TempDir tree;
        for (const CardCase &card : c.aCards)
            Card(tree, card.szName, card.szAddress, card.bDevice);
        // The sentinel shows that the buffer stays untouched when no card is found. Eighteen bytes
        // hold "xx:xx:xx:xx:xx:xx" (17 characters) and its terminating NUL.
        char szAddress[18] = "untouched";
        EXPECT_EQ(MACAddress(szAddress, tree.Path().c_str()), c.szExpected != nullptr ? 1 : 0);
        EXPECT_STREQ(szAddress, c.szExpected != nullptr ? c.szExpected : "untouched");
    }
}
