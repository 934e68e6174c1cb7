// A SIGPIPE handler that counts instead of ending the program or being ignored. Tests of code that
// writes to peers install one and expect the count to stay 0: the agent's own writes must report a
// peer that has gone as an error, never raise the signal (whose handler the agent logs from).
#pragma once

#include <signal.h>

class CBrokenPipeCounter {
public:
    CBrokenPipeCounter()
    {
        struct sigaction counting = {};
        counting.sa_handler = CountOne;
        sigemptyset(&counting.sa_mask);
        sigaction(SIGPIPE, &counting, &m_saved);
        s_nRaised = 0;
    }
    ~CBrokenPipeCounter() { sigaction(SIGPIPE, &m_saved, nullptr); }
    CBrokenPipeCounter(const CBrokenPipeCounter &) = delete;
    CBrokenPipeCounter &operator=(const CBrokenPipeCounter &) = delete;

    // Signals raised since the counter was installed or last reset.
    int Raised() const { return s_nRaised; }
    void Reset() { s_nRaised = 0; }

private:
    static void CountOne(int) { s_nRaised = s_nRaised + 1; }

    static inline volatile sig_atomic_t s_nRaised = 0;
    struct sigaction m_saved = {};
};
