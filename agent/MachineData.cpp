// Machine data (op 11) and setting the clock first (op 28): the host's date and time, its time zone,
// name, system and build, and how many consoles the agent serves.
//
// The new time of op 28 is the console's, moved by the host's offset from UTC (positive east of
// UTC), in 64-bit seconds; a clock the agent may not set stays as it was and the reply is the same.
#include "agent/Session.h"

#include "agent/Browser.h"
#include "agent/ServerApp.h"
#include "agent/HostInfo.h"
#include "common/Config.h"
#include "common/Log.h"
#include "platform/Clock.h"

#include <sys/time.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{
// The texts of this reply hold at most 255 characters.
constexpr size_t MACHINE_TEXT_SIZE = 256;
// The agent's version as consoles show it beside the build number.
constexpr const char *kVersionText = "v3.0";

// Seconds the host's local time is ahead of UTC at `now`: the UTC fields of now read as local time,
// against now's own local fields.
int64_t LocalOffset(time_t now)
{
    struct tm utc {}, local {};
    if (!gmtime_r(&now, &utc) || !localtime_r(&now, &local))
        return 0;
    return int64_t(difftime(mktime(&local), mktime(&utc)));
}

// "%c" of a time in UTC.
void UtcText(int64_t nTime, char (&szText)[MACHINE_TEXT_SIZE])
{
    const time_t t = time_t(nTime);
    struct tm utc {};
    szText[0] = '\0';
    if (gmtime_r(&t, &utc))
        strftime(szText, sizeof szText, "%c", &utc);
}

void SetMachineTime(unsigned nConsoleTime)
{
    const int64_t nOffset = LocalOffset(time(nullptr));
    char szBefore[MACHINE_TEXT_SIZE], szAfter[MACHINE_TEXT_SIZE];
    UtcText(nConsoleTime, szBefore);
    const int64_t nTime = int64_t(nConsoleTime) + nOffset;
    UtcText(nTime, szAfter);
    const int nError = SetSystemClock(nTime);
    const int nStatus = nError == 0 ? 0 : -1;

    Trace(2, "Setting time");
    Trace(2, "  Offset ..: %u seconds", unsigned(nOffset));
    Trace(2, "  Before ..: %s", szBefore);
    Trace(2, "  After ...: %s", szAfter);
    Trace(2, "  Value....: %lld seconds", static_cast<long long>(nTime));
    Trace(2, "  Status...: %u", unsigned(nStatus));
    if (nStatus != 0) {
        const char *szMessage = SystemMessage(nError);
        Trace(2, "  Error....: %s", szMessage ? szMessage : "");
    }
    Trace(2, "%s", "");
}

// The time-zone text: TZ as the agent's environment sets it (also when empty), else the zone's
// abbreviation for local time now.
void ZoneText(time_t now, char (&szZone)[MACHINE_TEXT_SIZE])
{
    if (const char *szTZ = getenv("TZ")) {
        snprintf(szZone, sizeof szZone, "%s", szTZ);
        return;
    }
    tzset();
    struct tm local {};
    szZone[0] = '\0';
    if (localtime_r(&now, &local) && strftime(szZone, sizeof szZone, "%Z", &local) == 0)
        szZone[0] = '\0';
}
} // namespace

void CSession::MachineData(CSvrTrans &request)
{
    Trace(2, "CSession::MachineData()");
    Trace(2, "%s", "");
    if (request.OpCode() == MSG_MACHINE_DATA_SET_TIME)
        SetMachineTime(request.UIntCount1());

    // The date and time as they are after any setting, and the zone as the system reports it.
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    struct timeval tv {};
    struct timezone tz {};
    gettimeofday(&tv, &tz);
    CTransUINTArray anTime;
    anTime.SetSize(TRANS_DATE_MAX);
    anTime.SetAt(TRANS_DATE_YEAR, unsigned(local.tm_year + 1900));
    anTime.SetAt(TRANS_DATE_MONTH, unsigned(local.tm_mon + 1));
    anTime.SetAt(TRANS_DATE_DAY, unsigned(local.tm_mday));
    anTime.SetAt(TRANS_DATE_HOUR, unsigned(local.tm_hour));
    anTime.SetAt(TRANS_DATE_MINUTE, unsigned(local.tm_min));
    anTime.SetAt(TRANS_DATE_SECOND, unsigned(local.tm_sec));
    anTime.SetAt(TRANS_DATE_MILLISECONDS, 0);
    anTime.SetAt(TRANS_ZONE_MINUTES_WEST, unsigned(tz.tz_minuteswest));
    anTime.SetAt(TRANS_ZONE_DSTTIME, unsigned(tz.tz_dsttime));

    char szZone[MACHINE_TEXT_SIZE];
    ZoneText(now, szZone);

    utsname name{};
    if (uname(&name) != 0)
        name = utsname{};
    char szComputer[MACHINE_TEXT_SIZE], szSystem[MACHINE_TEXT_SIZE], szBuild[MACHINE_TEXT_SIZE],
        szBuilt[MACHINE_TEXT_SIZE];
    snprintf(szComputer, sizeof szComputer, "%s", name.nodename);
    snprintf(szSystem, sizeof szSystem, "%s %s %s", name.sysname, name.release, name.version);
    snprintf(szBuild, sizeof szBuild, "%s build %d", kVersionText, BastelBuildNumber());
    snprintf(szBuilt, sizeof szBuilt, "%s at %s", BuildDate(), BuildTime());
    CTransStringArray astrSystem;
    astrSystem.SetAt(0, szSystem);
    astrSystem.SetAt(1, szBuild);
    astrSystem.SetAt(2, szBuilt);

    CSvrTrans reply;
    StartReply(reply, request, request.OpCode());
    reply.AddTime(request.UIntTime());
    reply.AddMillitm(request.UIntMillitm());
    reply.AddCount1(unsigned(m_nTraceLevel));
    reply.AddCount2(ServerApp()->Comms().ClientCount());
    reply.AddCount3(MAX_CLIENT_CONNECTIONS);
    reply.AddComputer(szComputer);
    reply.AddSystemInfo(astrSystem);
    reply.AddTypes(anTime);
    reply.AddTimeZone(szZone);
    reply.Send(ReplyConnection(ROUTE_FEEDBACK, request.UIntReplySender()));
}
