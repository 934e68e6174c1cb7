#include "platform/DescriptorWait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

WaitResult WaitForDescriptor(int fd, WaitFor eWhat, WaitClock::time_point deadline)
{
    pollfd pfd{};
    pfd.fd = fd;
    pfd.events = eWhat == WaitFor::READ ? POLLIN : POLLOUT;
    for (;;) {
        // Rounded up, so that the last wait covers what is left instead of returning at once.
        const long long nMillis =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
        const int nTimeout = static_cast<int>(std::clamp<long long>(nMillis, 0, INT_MAX));
        pfd.revents = 0;
        const int nReady = poll(&pfd, 1, nTimeout);
        if (nReady > 0) {
            if (pfd.revents & POLLNVAL) {
                errno = EBADF;
                return WaitResult::FAILED;
            }
            return WaitResult::READY;
        }
        if (nReady == 0) {
            if (nTimeout == 0 || WaitClock::now() >= deadline)
                return WaitResult::TIMED_OUT;
            continue;  // woken a little early: wait out the rest
        }
        if (errno != EINTR)
            return WaitResult::FAILED;
    }
}
