// The browser's permission records (the numbered owner, mode and access-list combinations a console
// has been sent on this connection), the listing that carries them, and the access of every account.
#include "agent/Browser.h"

#include "agent/Session.h"
#include "common/Log.h"
#include "platform/AccountAccess.h"
#include "platform/AclText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace
{
// The type names of this listing: only links and FIFOs are named.
const TypeRow s_aAclTypes[2] = {{0xA000, "link"}, {0x1000, "pipe or FIFO"}};

// The access-list text of a record: entries separated by '|' rather than ',', no '|' at the end.
std::string RecordAclText(int dirFd, const char *szName)
{
    std::string strText;
    AclText(dirFd, szName, strText);
    // For example "a,b," becomes "a|b"; an empty text stays empty.
    std::replace(strText.begin(), strText.end(), ',', '|');
    if (!strText.empty() && strText.back() == '|')
        strText.pop_back();
    return strText;
}
} // namespace

void CSession::ForgetPermissionRecords()
{
    // Numbering restarts at zero with SESSION_CACHE_ENTRIES blank slots and an empty index, so
    // number and key stay paired.
    m_nCache = 0;
    m_aCache.Clean();
    m_aCache.SetSize(SESSION_CACHE_ENTRIES);
    m_cacheIndex.clear();
}

std::string CBrowser::Reference(CSession &session, const std::string &strKey)
{
    // A key already sent is answered by its number alone; a new key takes the next number and is
    // sent once as "number|key", e.g. "0|key" the first time and "0" afterwards.
    const auto known = session.m_cacheIndex.find(strKey);
    if (known != session.m_cacheIndex.end())
        return std::to_string(known->second);
    const int nRecord = session.m_nCache++;
    session.m_aCache.SetAt(nRecord, strKey.c_str());
    session.m_cacheIndex.emplace(strKey, nRecord);
    return std::to_string(nRecord) + "|" + strKey;
}

void CSession::ClassifyFile(const char *pszPath, std::string &strAccess)
{
    strAccess.clear();
    struct stat info;
    if (lstat(pszPath, &info) != 0)
        return;
    COwnerNames owners;
    char szPerm[PERMISSION_SIZE];
    PermissionString(info.st_mode, szPerm);
    // Built from owner and permissions only, with no access-list part, yet numbered from the same
    // session records as FilesAcl.
    const std::string strKey = owners.Text(info.st_uid, info.st_gid) + "|" + szPerm;
    strAccess = CBrowser::Reference(*this, strKey);
}

void CBrowser::FilesAcl(CSession &session, BrowseCall &call)
{
    // A nonzero type in the request restarts the numbering before anything is listed.
    if (call.trans.UIntType() != 0)
        session.ForgetPermissionRecords();
    // Records made for a reply that is then too large to send would be numbers the console never
    // learnt: they are taken back.
    const int nRecordsBefore = session.m_nCache;

    const CTransStringArray &dirs = call.trans.StringArrayNames();
    CReplyList list;
    COwnerNames owners;
    // Directories are taken in request order until the list is full; each entry's fifth text is
    // its directory's position in the request.
    for (int nPath = 0; nPath < dirs.GetSize() && !list.Full(); ++nPath) {
        const std::string strSeq = std::to_string(nPath);
        const char *szDir = dirs.GetAt(nPath).Data();
        DirPtr dir(opendir(szDir ? szDir : ""));
        if (!dir)
            continue;  // its number stays unused
        owners.Forget();
        const int dirFd = dirfd(dir.get());
        while (const dirent *pEntry = readdir(dir.get())) {
            const char *szName = pEntry->d_name;
            Trace(2, "%s", CPeerText(szName).c_str());
            struct stat info;
            if (IsDotOrDotDot(szName) || fstatat(dirFd, szName, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            std::string strFlags;
            // Flags: "dir " for directories; for links "link ", then "dir " if the followed target
            // is a directory, then always "ignore ".
            if (S_ISDIR(info.st_mode)) {
                strFlags = "dir ";
            } else if (S_ISLNK(info.st_mode)) {
                struct stat target;
                strFlags = "link ";
                // Flags 0 follow the link; a dangling link fails here and gets no "dir ".
                if (fstatat(dirFd, szName, &target, 0) == 0 && S_ISDIR(target.st_mode))
                    strFlags += "dir ";
                strFlags += "ignore ";
            }
            char szPerm[PERMISSION_SIZE];
            PermissionString(info.st_mode, szPerm);
            // Owner, permissions and access list together decide the record, so entries sharing
            // all three share a number.
            const std::string strKey = owners.Text(info.st_uid, info.st_gid) + "|" + szPerm +
                                       "|" + RecordAclText(dirFd, szName);
            // Five texts per entry: name, type (only links and FIFOs are named here), flags,
            // record reference, directory position.
            if (!(list.Add(szName) && list.Add(TypeName(info.st_mode, s_aAclTypes)) && list.Add(strFlags) &&
                  list.Add(Reference(session, strKey)) && list.Add(strSeq)))
                break;
        }
    }
    Trace(2, "Finished: %u\n", unsigned(list.Count()));
    if (list.Full()) {
        session.ForgetRecordsFrom(nRecordsBefore);
        call.bTooLarge = true;
        return;
    }
    call.trans.AddDriveNames(list.List());
    call.bSuccess = 1;
}

void CSession::ForgetRecordsFrom(int nRecord)
{
    // Each record from nRecord on leaves the index by its stored key and its slot is blanked;
    // records below stay.
    for (int i = nRecord; i < m_nCache; ++i) {
        const char *szKey = m_aCache.GetAt(i).Data();
        m_cacheIndex.erase(szKey ? szKey : "");
        m_aCache.SetAt(i, "");
    }
    m_nCache = nRecord;
}

void CBrowser::UserAccess(CSession &, BrowseCall &call)
{
    const std::vector<Account> accounts = ListAccounts();
    std::vector<AccountAccess> results;
    int nErrno = 0;
    // The access of every account to the requested path is checked at once; a failure answers with
    // its errno and nothing else.
    if (!CheckAccountAccess(call.trans.StringAddress(), accounts, results, nErrno)) {
        call.FailErrno(nErrno);
        return;
    }
    CReplyList lines;
    for (size_t i = 0; i < accounts.size(); ++i) {
        const Account &account = accounts[i];
        const AccountAccess &access = results[i];
        Trace(2, "Name: %s Status: %u %u", CPeerText(account.strName.c_str()).c_str(), unsigned(access.nUidResult),
              unsigned(access.nGidResult));
        if (!access.bTaken)
            continue;
        Trace(2, "++");
        // "name|comment|letters", letters from R, W, X in that order for what is granted: read and
        // execute give "RX", nothing gives an empty last part.
        const std::string strLine = account.strName + "|" + account.strComment + "|" + (access.bRead ? "R" : "") +
                                    (access.bWrite ? "W" : "") + (access.bExecute ? "X" : "");
        Trace(2, "Result: %s", CPeerText(strLine.c_str()).c_str());
        // One line too many fails the reply as too large, with no names sent.
        if (!lines.Add(strLine)) {
            call.bTooLarge = true;
            return;
        }
    }
    call.trans.AddNames(lines.List());
    call.bSuccess = 1;
}
