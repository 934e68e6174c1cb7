/*
 * Rate-limits security lines per peer: each call finds or claims that peer's budget in a fixed
 * table, starts a fresh one-second window when the last began a second or more ago, counts and
 * drops lines past the burst, and otherwise prints the line with the count dropped since.
 */
#include "agent/SecurityLog.h"

#include "agent/Reply.h"
#include "common/Log.h"

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
using Clock = std::chrono::steady_clock;

// One peer's budget in the current second.
struct PeerBudget {
    char szPeer[PEER_TEXT_SIZE] = {};
    Clock::time_point second{};
    int nWritten = 0;
    unsigned nSuppressed = 0;
    Clock::time_point lastUsed{};
};

// More peers than the agent has channels; the least recently used budget makes room for a new peer.
std::array<PeerBudget, 128> g_budgets;

PeerBudget &BudgetOf(const char *szPeer)
{
    PeerBudget *pOldest = &g_budgets[0];
    for (PeerBudget &budget : g_budgets) {
        if (std::strcmp(budget.szPeer, szPeer) == 0)
            return budget;
        // Unused slots keep a default lastUsed, the earliest time, so they are claimed before any
        // live peer's budget is evicted.
        if (budget.lastUsed < pOldest->lastUsed)
            pOldest = &budget;
    }
    *pOldest = PeerBudget();
    snprintf(pOldest->szPeer, sizeof pOldest->szPeer, "%s", szPeer);
    return *pOldest;
}
} // namespace

void SecurityLog(const char *szPeer, const char *pFormat, ...)
{
    const CPeerText peer(szPeer && *szPeer ? szPeer : "<unknown>");
    const Clock::time_point now = Clock::now();
    PeerBudget &budget = BudgetOf(peer.c_str());
    budget.lastUsed = now;
    // The window is fixed from its first line: begun at 10.0 s, a call at 10.9 s still counts
    // against it, one at 11.0 s resets it.
    if (now - budget.second >= std::chrono::seconds(1)) {
        budget.second = now;
        budget.nWritten = 0;
    }
    if (budget.nWritten >= SECURITY_LOG_BURST) {
        ++budget.nSuppressed;
        return;
    }
    ++budget.nWritten;

    char szText[1024];
    va_list args;
    va_start(args, pFormat);
    vsnprintf(szText, sizeof szText, pFormat, args);
    va_end(args);
    if (budget.nSuppressed) {
        Print("Security: %s - %s (%u more lines for this peer left out)", peer.c_str(), szText, budget.nSuppressed);
        budget.nSuppressed = 0;
    } else {
        Print("Security: %s - %s", peer.c_str(), szText);
    }
}
