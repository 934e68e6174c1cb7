#include "transport/TransportLimits.h"

#include <sys/socket.h>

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

CSocketTimeouts::CSocketTimeouts(int socket) : m_socket(socket) {}

CSocketTimeouts::~CSocketTimeouts()
{
    if (m_bSavedRecv)
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &m_savedRecv, sizeof m_savedRecv);
    if (m_bSavedSend)
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &m_savedSend, sizeof m_savedSend);
}

void CSocketTimeouts::Set(int option, std::chrono::milliseconds limit)
{
    bool &bSaved = option == SO_RCVTIMEO ? m_bSavedRecv : m_bSavedSend;
    timeval &saved = option == SO_RCVTIMEO ? m_savedRecv : m_savedSend;
    if (!bSaved) {
        socklen_t nLength = sizeof saved;
        if (getsockopt(m_socket, SOL_SOCKET, option, &saved, &nLength) != 0)
            return;
        bSaved = true;
    }
    // A zero time-out means "wait for ever" to the socket layer: never hand it one.
    const long long nMillis = limit.count() > 0 ? limit.count() : 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(nMillis / 1000);
    tv.tv_usec = static_cast<suseconds_t>((nMillis % 1000) * 1000);
    setsockopt(m_socket, SOL_SOCKET, option, &tv, sizeof tv);
}

void CSocketTimeouts::LimitReceive(std::chrono::milliseconds limit)
{
    Set(SO_RCVTIMEO, limit);
}

void CSocketTimeouts::LimitSend(std::chrono::milliseconds limit)
{
    Set(SO_SNDTIMEO, limit);
}

bool CSocketTimeouts::ReceiveUntil(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (now >= deadline)
        return false;
    // Round up so that the last call still waits for what is left rather than returning at once.
    LimitReceive(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    return true;
}
