// Setting the system's wall clock: the one place the agent changes the host's time.
//
// Rules callers rely on:
//  - SetSystemClock sets the wall clock to nSeconds since 1970-01-01 UTC (whole seconds, 64-bit, so
//    no date wraps) and returns 0, or the error number when the clock was left as it was (EPERM
//    without the right to set it, EINVAL for a time the system cannot hold).
//  - The setting goes through one replaceable function. Tests put a stand-in there with
//    ReplaceSystemClockSetter, so no test ever moves the real clock; the function returns the
//    setter it replaced, which the test puts back.
//  - Nothing here reads the clock: readers use time() or, for budgets that must not jump when the
//    clock is set, the monotonic clock.
#pragma once

#include <cstdint>

// Sets the clock to nSeconds; 0 when done, else the error number.
using SystemClockSetter = int (*)(int64_t nSeconds);

int SetSystemClock(int64_t nSeconds);
SystemClockSetter ReplaceSystemClockSetter(SystemClockSetter pfnSetter);
