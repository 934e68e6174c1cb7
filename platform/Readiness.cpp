/*
 * Keeps one pollfd per watched descriptor in a vector: Watch appends (the index is the entry's
 * position, until Clear), Wait passes the whole vector to one poll call, and Ready converts that
 * entry's revents back to READY_ flags.
 */
#include "platform/Readiness.h"

#include <cerrno>

namespace
{
short PollEvents(unsigned nEvents)
{
    short nPoll = 0;
    if (nEvents & READY_EXCEPTION)
        nPoll |= POLLPRI;
    if (nEvents & READY_READ)
        nPoll |= POLLIN;
    if (nEvents & READY_WRITE)
        nPoll |= POLLOUT;
    return nPoll;
}

unsigned ReadyFrom(short nRevents)
{
    unsigned nReady = READY_NONE;
    if (nRevents & POLLIN)
        nReady |= READY_READ;
    if (nRevents & POLLOUT)
        nReady |= READY_WRITE;
    if (nRevents & POLLPRI)
        nReady |= READY_EXCEPTION;
    // poll reports these even when not asked for; setting both directions lets the caller's next
    // read or write meet the error.
    if (nRevents & (POLLERR | POLLHUP | POLLNVAL))
        nReady |= READY_READ | READY_WRITE;
    return nReady;
}
} // namespace

int CReadySet::Watch(int fd, unsigned nEvents)
{
    if (fd < 0 || m_entries.size() >= READY_MAX_WATCHES)
        return -1;
    m_entries.push_back(pollfd{fd, PollEvents(nEvents), 0});
    return static_cast<int>(m_entries.size() - 1);
}

int CReadySet::Wait(int nTimeoutMs)
{
    for (pollfd &entry : m_entries)
        entry.revents = 0;
    // Any negative time-out becomes -1, poll's wait without limit.
    const int nReady = poll(m_entries.data(), m_entries.size(), nTimeoutMs < 0 ? -1 : nTimeoutMs);
    if (nReady < 0 && errno == EINTR)
        return 0;
    return nReady;
}

unsigned CReadySet::Ready(int nIndex) const
{
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_entries.size())
        return READY_NONE;
    return ReadyFrom(m_entries[static_cast<size_t>(nIndex)].revents);
}
