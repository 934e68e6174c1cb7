// Which accounts may read, write and execute a path: asked as each account in turn, in a child
// process, so the agent never changes its own ids or groups.
//
// Rules callers rely on:
//  - ListAccounts gives the entries of the account database from its start, in its order (names
//    that occur twice come twice).
//  - CheckAccountAccess forks one child that tests every account of the list in turn. Per account it
//    takes on the account's own supplementary groups (getgrouplist, setgroups), then its group id and
//    its user id as the real ids, and asks access() for reading, writing and executing; the effective
//    ids stay the child's, so it can go on to the next account. The results come back through a pipe;
//    the caller's ids and groups never change, whatever the child does.
//  - An account whose groups or ids cannot be taken on (the caller lacks the right, or an id is not
//    valid) has bTaken false and no access. Without the right to set groups, an account whose groups
//    are already the caller's own is still tested.
//  - The group lists are looked up before the fork; the child makes system calls only.
//  - False when the child could not be started or did not report every account; nErrno says why (EIO
//    when it ended early) and the results are empty. A path that does not exist simply gives no access.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Account {
    std::string strName;
    std::string strComment;  // the comment (gecos) text
    uid_t nUid = 0;
    gid_t nGid = 0;
};

struct AccountAccess {
    int nUidResult = -1;  // result of taking on the user id (0 done, -1 refused)
    int nGidResult = -1;  // result of taking on the group id
    bool bTaken = false;  // groups and both ids were taken on: the three answers below count
    bool bRead = false;
    bool bWrite = false;
    bool bExecute = false;
};

std::vector<Account> ListAccounts();

bool CheckAccountAccess(const char *szPath, const std::vector<Account> &accounts, std::vector<AccountAccess> &results,
                        int &nErrno);
