#include "transport/TransportLimits.h"

namespace
{
std::chrono::milliseconds g_transferTimeLimit = TRANS_DEFAULT_TIME_LIMIT;
}

void SetTransferTimeLimit(std::chrono::milliseconds limit)
{
    g_transferTimeLimit = limit.count() > 0 ? limit : std::chrono::milliseconds(1);
}

std::chrono::milliseconds TransferTimeLimit()
{
    return g_transferTimeLimit;
}

std::chrono::milliseconds SendTimeLimit(size_t nBytes)
{
    // nBytes is at most a message's size, so the product stays far inside 64 bits.
    const auto atFloorRate = std::chrono::milliseconds(static_cast<long long>(nBytes) * 1000 /
                                                        static_cast<long long>(TRANS_SEND_FLOOR_RATE));
    return g_transferTimeLimit + atFloorRate;
}
