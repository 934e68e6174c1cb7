// Waiting until descriptors are ready to read or write: the one place the agent waits on sockets.
//
// The server loop lists the descriptors of one wait in a CReadySet, waits, and then sees only which
// entries are ready; it knows nothing of the system call underneath (poll).
//
// Rules callers rely on:
//  - Any descriptor number can be watched (there is no fixed set size). A negative descriptor, or an
//    entry past READY_MAX_WATCHES, is refused by Watch (-1) and never waited on.
//  - An entry's result is a mix of READY_READ, READY_WRITE and READY_EXCEPTION (urgent data, what the
//    exception set of the classic wait reported), each only when the entry asked for it. An error or
//    hang-up on the descriptor counts as readable and writable, asked or not, so the caller's next
//    read or write meets it and learns why.
//  - Wait returns the number of ready entries; 0 after the time-out, and also when a signal interrupted
//    the wait ("no events this time", the caller simply waits again); -1 with errno only when the wait
//    itself failed. A negative time-out waits without limit.
//  - One descriptor with a deadline is DescriptorWait.h's business, not this set's.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

enum ReadyEvents : unsigned {
    READY_NONE = 0,
    READY_READ = 1,
    READY_WRITE = 2,
    READY_EXCEPTION = 4,
};

// More than any number of descriptors the agent keeps open at once.
constexpr size_t READY_MAX_WATCHES = 1024;

class CReadySet
{
public:
    // Forgets every entry and its result.
    void Clear() { m_entries.clear(); }
    // Adds a descriptor with the wanted events (READY_READ, READY_WRITE, READY_EXCEPTION, any mix;
    // urgent data is reported only when asked for); the entry's index, or -1 when refused.
    int Watch(int fd, unsigned nEvents);
    int Wait(int nTimeoutMs);
    // The result of entry nIndex from the last Wait (READY_NONE before one, or for a bad index).
    unsigned Ready(int nIndex) const;
    size_t Size() const { return m_entries.size(); }

private:
    std::vector<pollfd> m_entries;
};
