/*
 * Finds out which accounts may read, write and execute a path without changing the caller's own
 * ids. The parent first looks up each account's supplementary groups. It then forks one child,
 * which takes on each account in turn and writes one fixed-size Report per account into a pipe, in
 * list order. The parent reads exactly one Report per account, reaps the child and turns the flags
 * into AccountAccess values. Because the group lookups happen before the fork, the child only
 * makes system calls.
 */
#include "platform/AccountAccess.h"

#include "platform/Descriptor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace
{
// What the child reports per account, in the order of the list.
struct Report {
    // The return value of setreuid, or -1 when the account's ids were never tried.
    int32_t nUidResult;
    int32_t nGidResult;
    uint32_t nFlags;
};
// Bits of Report::nFlags; the read, write and execute bits are only ever set together with
// REPORT_TAKEN.
constexpr uint32_t REPORT_TAKEN = 1, REPORT_READ = 2, REPORT_WRITE = 4, REPORT_EXECUTE = 8;

// An account's groups as the child will set them, prepared before the fork.
struct GroupPlan {
    std::vector<gid_t> groups;
    bool bAlreadyOurs = false;  // the caller's own groups are exactly these
};

// Sorting and removing duplicates lets two group lists be compared as sets, so {10, 4, 10} becomes
// {4, 10}.
std::vector<gid_t> Sorted(std::vector<gid_t> groups)
{
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

std::vector<gid_t> OwnGroups()
{
    // A second count that differs from the first empties the list, which then leaves only the
    // effective group.
    const int nCount = getgroups(0, nullptr);
    std::vector<gid_t> groups(nCount > 0 ? size_t(nCount) : 0);
    if (nCount > 0 && getgroups(nCount, groups.data()) != nCount)
        groups.clear();
    groups.push_back(getegid());  // the effective group counts for access as one of the groups
    return Sorted(groups);
}

GroupPlan PlanGroups(const Account &account, const std::vector<gid_t> &ownGroups)
{
    GroupPlan plan;
    // Starts with 32 slots and makes at most 8 tries; for an account in 40 groups, the first try
    // fails with nGot = 40 and the second succeeds. If every try fails, the account gets just its
    // primary group.
    int nCount = 32;
    for (int nTry = 0; nTry < 8; ++nTry) {
        plan.groups.resize(size_t(nCount));
        int nGot = nCount;
        if (getgrouplist(account.strName.c_str(), account.nGid, plan.groups.data(), &nGot) >= 0) {
            plan.groups.resize(size_t(nGot));
            break;
        }
        // Too small: nGot holds the number needed.
        nCount = nGot > nCount ? nGot : nCount * 2;
        plan.groups.clear();
    }
    if (plan.groups.empty())
        plan.groups.push_back(account.nGid);
    // setregid will add the account's group, and ownGroups holds the effective group, so both
    // sides are compared as sorted sets.
    std::vector<gid_t> wanted = plan.groups;
    wanted.push_back(account.nGid);
    plan.bAlreadyOurs = Sorted(wanted) == ownGroups;
    return plan;
}

// Retries writes interrupted by a signal; a write that fails or writes nothing returns false.
bool WriteAll(int fd, const void *pData, size_t nBytes)
{
    const char *p = static_cast<const char *>(pData);
    while (nBytes > 0) {
        const ssize_t nWritten = write(fd, p, nBytes);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            return false;
        p += nWritten;
        nBytes -= size_t(nWritten);
    }
    return true;
}

// The child: system calls only from here on.
[[noreturn]] void TestAccounts(const char *szPath, const std::vector<Account> &accounts,
                               const std::vector<GroupPlan> &plans, int fdReport)
{
    signal(SIGPIPE, SIG_IGN);  // a parent gone away ends the writes, not the child by a handler
    for (size_t i = 0; i < accounts.size(); ++i) {
        const Account &account = accounts[i];
        Report report{-1, -1, 0};
        // -1 would mean "leave this id as it is": the previous account's would be tested.
        const bool bValidIds = account.nUid != uid_t(-1) && account.nGid != gid_t(-1);
        // A refused setgroups is tolerated only when the groups would not change, so the test
        // still reflects the account.
        const bool bGroups = setgroups(plans[i].groups.size(), plans[i].groups.data()) == 0 || plans[i].bAlreadyOurs;
        if (bValidIds && bGroups) {
            // Only the real ids change, since -1 leaves the effective ids as they are; the child
            // keeps its rights for the next account.
            report.nGidResult = setregid(account.nGid, gid_t(-1));
            report.nUidResult = setreuid(account.nUid, uid_t(-1));
        }
        // access() answers for the real ids, which are now the account's.
        if (bValidIds && bGroups && report.nGidResult == 0 && report.nUidResult == 0) {
            report.nFlags = REPORT_TAKEN;
            if (access(szPath, R_OK) == 0)
                report.nFlags |= REPORT_READ;
            if (access(szPath, W_OK) == 0)
                report.nFlags |= REPORT_WRITE;
            if (access(szPath, X_OK) == 0)
                report.nFlags |= REPORT_EXECUTE;
        }
        // A failed report ends the child with status 1; the parent then sees a short read.
        if (!WriteAll(fdReport, &report, sizeof report))
            _exit(1);
    }
    _exit(0);
}
} // namespace

std::vector<Account> ListAccounts()
{
    std::vector<Account> accounts;
    setpwent();
    while (const passwd *pEntry = getpwent())
        accounts.push_back({pEntry->pw_name ? pEntry->pw_name : "", pEntry->pw_gecos ? pEntry->pw_gecos : "",
                            pEntry->pw_uid, pEntry->pw_gid});
    endpwent();
    return accounts;
}

bool CheckAccountAccess(const char *szPath, const std::vector<Account> &accounts, std::vector<AccountAccess> &results,
                        int &nErrno)
{
    results.clear();
    nErrno = 0;
    const std::vector<gid_t> ownGroups = OwnGroups();
    std::vector<GroupPlan> plans;
    plans.reserve(accounts.size());
    for (const Account &account : accounts)
        plans.push_back(PlanGroups(account, ownGroups));

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        nErrno = errno;
        return false;
    }
    CDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = fork();
    if (child < 0) {
        nErrno = errno;
        return false;
    }
    if (child == 0)
        TestAccounts(szPath, accounts, plans, writeEnd.Get());
    // The parent's copy of the write end must be closed, or read would never see end of file if
    // the child ends early.
    writeEnd.Reset();

    std::vector<Report> reports(accounts.size());
    const size_t nWanted = reports.size() * sizeof(Report);
    size_t nGot = 0;
    char *pReports = reinterpret_cast<char *>(reports.data());
    // Reads until every report has arrived or the pipe ends; 3 accounts of 12-byte reports make 36
    // bytes.
    while (nGot < nWanted) {
        const ssize_t nRead = read(readEnd.Get(), pReports + nGot, nWanted - nGot);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0)
            break;
        nGot += size_t(nRead);
    }
    readEnd.Reset();
    int nStatus = 0;
    // The child is always reaped, even after a short read; its exit status is not looked at,
    // because only the byte count decides.
    while (waitpid(child, &nStatus, 0) < 0 && errno == EINTR) {
    }
    // Not every account was reported, so nErrno is EIO and the results stay empty.
    if (nGot < nWanted) {
        nErrno = EIO;
        return false;
    }
    results.reserve(reports.size());
    for (const Report &report : reports) {
        AccountAccess access;
        access.nUidResult = report.nUidResult;
        access.nGidResult = report.nGidResult;
        access.bTaken = report.nFlags & REPORT_TAKEN;
        access.bRead = report.nFlags & REPORT_READ;
        access.bWrite = report.nFlags & REPORT_WRITE;
        access.bExecute = report.nFlags & REPORT_EXECUTE;
        results.push_back(access);
    }
    return true;
}
