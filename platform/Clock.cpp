/*
 * Routes every clock setting through one function pointer, which starts at a setter calling
 * clock_settime on CLOCK_REALTIME; a null replacement puts that setter back.
 */
#include "platform/Clock.h"

#include <cerrno>
#include <ctime>
#include <limits>

namespace
{
int SetRealClock(int64_t nSeconds)
{
    // Negative times and times beyond time_t are refused as EINVAL before any call.
    if (nSeconds < 0 || nSeconds > std::numeric_limits<time_t>::max())
        return EINVAL;
    timespec now{};
    now.tv_sec = static_cast<time_t>(nSeconds);
    return clock_settime(CLOCK_REALTIME, &now) == 0 ? 0 : errno;
}

SystemClockSetter g_pfnSetClock = SetRealClock;
} // namespace

int SetSystemClock(int64_t nSeconds)
{
    return g_pfnSetClock(nSeconds);
}

SystemClockSetter ReplaceSystemClockSetter(SystemClockSetter pfnSetter)
{
    const SystemClockSetter pfnOld = g_pfnSetClock;
    g_pfnSetClock = pfnSetter ? pfnSetter : SetRealClock;
    return pfnOld;
}
