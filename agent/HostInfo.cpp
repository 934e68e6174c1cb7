/*
 * Gathers the facts the agent reports about its build and its host. BuildDate reformats the
 * compiler's date once, and BuildNumberFromDate turns such a date into a day count through
 * DaysFromCivil. BastelBuildNumber ends the process when that count cannot be made. HostInfo fills
 * a string list with labelled lines from uname, the environment, the process and its working
 * directory. NetworkInfo logs the resolved names and IPv4 addresses, and MACAddress formats the
 * lowest address from the network card list.
 */
#include "agent/HostInfo.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Log.h"

const char kProductText[] = "Talvik JOM Agent v3.0";
// The producer text of the build information; consoles show it.
const char kProducerText[] = "TALVIK";
const char kRevisionNote[] = "Build 7632: JOM 3.0 update";
const char kBuildMachine[] = JOM_BUILD_MACHINE;
const char kBuildSystem[] = JOM_BUILD_SYSTEM;

// The platform line keeps the text consoles have always been shown.
static const char kPlatformText[] = "SUN Solaris";

static const char *const szMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char *BuildDate()
{
    // The compiler pads a one-digit day with a blank ("Jan  5 2019"); the agent writes "Jan 5 2019".
    static char szDate[32];
    // The text is built on the first call and kept, so later calls return the same buffer.
    if (szDate[0] == '\0') {
        char szMonth[8] = "";
        int nDay = 0, nYear = 0;
        // The width of 7 keeps the month inside szMonth with its terminator, and %d skips the
        // padding blank before a one-digit day.
        sscanf(__DATE__, "%7s %d %d", szMonth, &nDay, &nYear);
        snprintf(szDate, sizeof szDate, "%s %d %d", szMonth, nDay, nYear);
    }
    return szDate;
}

const char *BuildTime()
{
    return __TIME__;
}

// Days since 1 January 1970 of a date in the proleptic Gregorian calendar (month 1 to 12).
static long DaysFromCivil(long nYear, unsigned nMonth, unsigned nDay)
{
    // Counts years from March so that the leap day falls last; February 1998 is treated as part of
    // 1997.
    nYear -= nMonth <= 2;
    const long nEra = (nYear >= 0 ? nYear : nYear - 399) / 400;
    const unsigned nYearOfEra = static_cast<unsigned>(nYear - nEra * 400);
    // Days since 1 March: March gives nDay - 1, and February maps to index 11, so (153 * 11 + 2) /
    // 5 = 337 for its first day.
    const unsigned nDayOfYear = (153 * (nMonth > 2 ? nMonth - 3 : nMonth + 9) + 2) / 5 + nDay - 1;
    const unsigned nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
    // Traced for 1 January 1970: nEra 4, nYearOfEra 369, nDayOfYear 306, nDayOfEra 135080; 584388
    // + 135080 - 719468 = 0.
    return nEra * 146097 + static_cast<long>(nDayOfEra) - 719468;
}

int BuildNumberFromDate(const char *szDate)
{
    char szMonth[20] = "";
    int nDay = 0, nYear = 0;
    char chExtra;
    // A fourth, non-blank item makes sscanf return 4, so trailing text is rejected as well as too
    // few fields.
    if (szDate == nullptr || sscanf(szDate, "%19s %d %d %c", szMonth, &nDay, &nYear, &chExtra) != 3)
        return -1;
    const auto pMonth = std::find_if(std::begin(szMonths), std::end(szMonths),
                                     [&](const char *s) { return strcmp(s, szMonth) == 0; });
    if (pMonth == std::end(szMonths) || nDay < 1 || nDay > 31 || nYear < 1998 || nYear > 9999)
        return -1;
    const unsigned nMonth = static_cast<unsigned>(pMonth - std::begin(szMonths)) + 1;
    const long nDays = DaysFromCivil(nYear, nMonth, static_cast<unsigned>(nDay)) - DaysFromCivil(1998, 2, 1);
    // "Feb 1 1998" gives 0 + 4 = 4, and "Feb 2 1998" gives 5; January 1998 counts negative and
    // yields -1.
    return nDays < 0 ? -1 : static_cast<int>(nDays + 4);
}

int BastelBuildNumber()
{
    const int nBuild = BuildNumberFromDate(BuildDate());
    if (nBuild < 0) {
        // Only a broken build gets here: its date text is not a date.
        printf("Cannot derive the build number from the build date %s\n", BuildDate());
        // The process ends with status 1 rather than reporting a number that is not a date.
        exit(1);
    }
    return nBuild;
}

void HostInfo(CTransStringArray &array)
{
    constexpr size_t VALUE_SIZE = 256;
    char szVersion[VALUE_SIZE], szDate[VALUE_SIZE], szPid[VALUE_SIZE], szCwd[VALUE_SIZE];
    // The build number is derived again on each call.
    snprintf(szVersion, sizeof szVersion, "%s build %d", kProductText, BastelBuildNumber());
    struct utsname name;
    // A failing uname leaves the single word "unknown" for the whole line.
    const std::string strSystem = uname(&name) == 0
                                      ? std::string(name.sysname) + " " + name.nodename + " " +
                                            name.release + " " + name.version + " " + name.machine
                                      : "unknown";
    snprintf(szDate, sizeof szDate, "%s at %s", BuildDate(), BuildTime());
    const char *szUser = getenv("LOGNAME");
    snprintf(szPid, sizeof szPid, "%d", static_cast<int>(getpid()));
    if (getcwd(szCwd, sizeof szCwd) == nullptr)
        snprintf(szCwd, sizeof szCwd, "%s", "unknown");

    const struct {
        const char *szLabel;
        const char *szValue;
    } aLines[] = {
        {"Product ............: ", szVersion},
        {"Producer ...........: ", kProducerText},
        {"Platform ...........: ", kPlatformText},
        {"Operating System ...: ", strSystem.c_str()},
        {"Build Date .........: ", szDate},
        {"Username ...........: ", szUser != nullptr ? szUser : "unknown"},
        {"Process id .........: ", szPid},
        {"Current directory ..: ", szCwd},
    };
    constexpr int LINES = sizeof aLines / sizeof aLines[0];
    // The list is resized to the table's length first, so each SetAt below overwrites a slot and
    // no earlier entries remain.
    array.SetSize(LINES);
    for (int i = 0; i < LINES; i++) {
        char szLine[VALUE_SIZE];
        // snprintf cuts a longer label and value to 255 characters.
        snprintf(szLine, sizeof szLine, "%s%s", aLines[i].szLabel, aLines[i].szValue);
        array.SetAt(i, szLine);
    }
}

void NetworkInfo(uint16_t wPort, unsigned bLocalBind, const char *szHostName)
{
    char szName[512];
    if (szHostName == nullptr) {
        // One byte is held back so the terminator written below always fits.
        if (gethostname(szName, sizeof szName - 1) != 0)
            return;
        szName[sizeof szName - 1] = '\0';  // a cut name need not be terminated
        szHostName = szName;
    }
    const struct hostent *pHost = gethostbyname(szHostName);
    if (pHost == nullptr)
        return;
    Print("Official name of host ....: %s", pHost->h_name != nullptr ? pHost->h_name : "");
    for (int i = 0; pHost->h_aliases != nullptr && pHost->h_aliases[i] != nullptr; i++)
        Print("Alternate name %d .........: %s", i + 1, pHost->h_aliases[i]);
    // Names are printed for any address family, but addresses only for 4-byte IPv4 ones.
    if (pHost->h_addrtype == AF_INET && pHost->h_length == 4) {
        for (int i = 0; pHost->h_addr_list[i] != nullptr; i++) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(pHost->h_addr_list[i]);
            Print("Host address %d ...........: %u.%u.%u.%u", i + 1, p[0], p[1], p[2], p[3]);
        }
    }
    Print("Listening on port ........: %u", static_cast<unsigned>(wPort));
    Print("Listening locally only ...: %s", bLocalBind ? "Yes" : "No");
    // An empty line closes the block in the log.
    Print("%s", "");
}

int MACAddress(char *szAddress, const char *szSysClassNet)
{
    const std::vector<NetworkCard> aCards = ListEthernetCards(szSysClassNet);
    const bool bAnyHardware = std::any_of(aCards.begin(), aCards.end(),
                                          [](const NetworkCard &card) { return card.bHardware; });
    const NetworkCard *pLowest = nullptr;
    for (const NetworkCard &card : aCards) {
        // When at least one hardware card exists, every other interface is skipped; otherwise all
        // take part.
        if (bAnyHardware && !card.bHardware)
            continue;
        // On equal addresses the first card listed is kept.
        if (pLowest == nullptr || card.address < pLowest->address)
            pLowest = &card;
    }
    if (pLowest == nullptr)
        return 0;
    const auto &a = pLowest->address;
    // Six two-digit pairs and five colons make 17 characters, and the 18th is the terminator.
    snprintf(szAddress, 18, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return 1;
}
