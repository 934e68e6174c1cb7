// The browser's listings and properties: the roots, the subdirectories of a directory, every entry
// of a directory with its texts, the properties and details of one path, and the account names.
#include "agent/Browser.h"

#include "agent/HostInfo.h"
#include "agent/Session.h"
#include "common/Log.h"
#include "platform/AccountAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace
{
// "Cannot open %s" with an empty list of names.
void CannotOpen(BrowseCall &call, const char *szPath)
{
    call.Fail("Cannot open %s", szPath);
    // The reply still carries the names field, empty, beside the failure text.
    call.trans.AddDriveNames(CTransStringArray());
}

// Every entry of a directory, nine texts each (ten with bExtended).
void ListFiles(BrowseCall &call, bool bExtended)
{
    const char *szPath = call.trans.StringAddress();
    DirPtr dir(opendir(szPath));
    if (!dir) {
        CannotOpen(call, szPath);
        Trace(2, "Finished: %u\n", 0u);
        return;
    }
    // Entries are examined through the open directory's descriptor, so no full path is built
    // except for the trace below.
    const int dirFd = dirfd(dir.get());
    COwnerNames owners;
    CFileDate accessDate, changeDate, modifyDate;
    CReplyList list;
    while (const dirent *pEntry = readdir(dir.get())) {
        const char *szName = pEntry->d_name;
        Trace(2, "%s", CPeerText(szName).c_str());
        if (IsDotOrDotDot(szName))
            continue;
        struct stat info;
        // AT_SYMLINK_NOFOLLOW describes a link itself; whether it reaches a directory is asked
        // separately below.
        if (fstatat(dirFd, szName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // errno is saved before SystemMessage and Trace can overwrite it.
            const int nErrno = errno;
            const char *szMessage = SystemMessage(nErrno);
            Trace(2, "Failed to lstat(%s)", CPeerText(EntryPath(szPath, szName).c_str()).c_str());
            Trace(2, "  Error code ...: %u", unsigned(nErrno));
            Trace(2, "  Error text ...: %s", szMessage ? szMessage : "");
            Trace(2, "%s", "");
            // Still listed, with empty texts.
            bool bAdded = list.Add(szName);
            // Eight empty texts after the name, nine when extended, so an entry that cannot be
            // examined takes as many texts as a described one and the stride of nine or ten holds.
            for (int i = 0; i < (bExtended ? 9 : 8); ++i)
                bAdded = bAdded && list.Add("");
            // A refused Add ends the reading; what was gathered is then judged by the Full check
            // after the loop.
            if (!bAdded)
                break;
            continue;
        }
        char szSize[16];
        snprintf(szSize, sizeof szSize, "%u", SizeKB(info.st_size));
        char szPerm[PERMISSION_SIZE];
        PermissionString(info.st_mode, szPerm);
        // Flags end in a space: "dir " for directories, "link dir " or "link " for links, empty
        // for every other type.
        const char *szFlags = "";
        if (S_ISDIR(info.st_mode))
            szFlags = "dir ";
        else if (S_ISLNK(info.st_mode))
            szFlags = LinkLeadsToDirectory(dirFd, szName) ? "link dir " : "link ";
        // Fixed order: name, size, owner, access date, change date, modification date, type,
        // permissions, flags, then an empty tenth text when extended; the chain stops at the first
        // refused Add.
        const bool bAdded = list.Add(szName) && list.Add(szSize) && list.Add(owners.Text(info.st_uid, info.st_gid)) &&
                            list.Add(accessDate.Text(info.st_atime)) && list.Add(changeDate.Text(info.st_ctime)) &&
                            list.Add(modifyDate.Text(info.st_mtime)) &&
                            list.Add(TypeName(info.st_mode, g_aListingTypes)) && list.Add(szPerm) &&
                            list.Add(szFlags) && (!bExtended || list.Add(""));
        if (!bAdded)
            break;
    }
    Trace(2, "Finished: %u\n", unsigned(list.Count()));
    // A full list is not sent at all: only bTooLarge is set and bSuccess is left untouched.
    if (list.Full()) {
        call.bTooLarge = true;
        return;
    }
    call.trans.AddDriveNames(list.List());
    call.bSuccess = 1;
}

// The seven positional texts of BROWSE_DETAILS, or the eighteen labelled ones of BROWSE_PROPERTIES.
void DescribePath(BrowseCall &call, bool bLabelled)
{
    const char *szPath = call.trans.StringAddress();
    CTransStringArray texts;
    struct stat info;
    // lstat describes a link, not its target. When it fails, the empty array is still sent and the
    // call still reports success.
    if (lstat(szPath, &info) == 0) {
        COwnerNames owners;
        CFileDate date;
        char szPerm[PERMISSION_SIZE];
        PermissionString(info.st_mode, szPerm);
        std::string strType = TypeName(info.st_mode, g_aListingTypes);
        char szSize[16];
        // Only the labelled form carries a unit: a SizeKB result of 12 becomes "12KB" there and
        // "12" in the details.
        snprintf(szSize, sizeof szSize, bLabelled ? "%uKB" : "%u", SizeKB(info.st_size));
        if (bLabelled) {
            char szLinks[32], szInode[80];
            // Widening to unsigned long long makes %llu fit whatever width nlink_t, dev_t and
            // ino_t have.
            snprintf(szLinks, sizeof szLinks, "%llu", static_cast<unsigned long long>(info.st_nlink));
            snprintf(szInode, sizeof szInode, "device:%llu, number:%llu", static_cast<unsigned long long>(info.st_dev),
                     static_cast<unsigned long long>(info.st_ino));
            // Nine label and value pairs laid out flat: labels at even positions, each value right
            // after its label.
            const std::string aPairs[18] = {"Size",          szSize,
                                            "Owner",         owners.Text(info.st_uid, info.st_gid, ", "),
                                            "Last Accessed", date.Text(info.st_atime),
                                            "Last Changed",  date.Text(info.st_ctime),
                                            "Last Modified", date.Text(info.st_mtime),
                                            "Permissions",   szPerm,
                                            "Attributes",    strType,
                                            "Links",         szLinks,
                                            "Inode",         szInode};
            for (int i = 0; i < 18; ++i)
                texts.SetAt(i, aPairs[i].c_str());
        } else {
            std::string strTarget;
            // A link's type gains " to " and its target, read relative to the current directory
            // like the lstat above; an unreadable target leaves the type alone.
            if (S_ISLNK(info.st_mode) && ReadLinkAt(AT_FDCWD, szPath, strTarget))
                strType += " to " + strTarget;
            // Positional order: size, owner joined with ", ", the access, change and modification
            // dates, type, permissions.
            const std::string aDetails[7] = {szSize,
                                             owners.Text(info.st_uid, info.st_gid, ", "),
                                             date.Text(info.st_atime),
                                             date.Text(info.st_ctime),
                                             date.Text(info.st_mtime),
                                             strType,
                                             szPerm};
            for (int i = 0; i < 7; ++i)
                texts.SetAt(i, aDetails[i].c_str());
        }
    }
    call.trans.AddScriptOutput(texts);
    call.bSuccess = 1;
}
} // namespace

void CBrowser::Roots(CSession &, BrowseCall &call)
{
    CTransStringArray roots, info;
    // The only root offered is the file system root; the host's information travels with it.
    roots.SetAt(0, "/");
    HostInfo(info);
    call.trans.AddDriveNames(roots);
    call.trans.AddSystemInfo(info);
    call.bSuccess = 1;
}

void CBrowser::Dirs(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    DirPtr dir(opendir(szPath));
    if (!dir) {
        CannotOpen(call, szPath);
        return;
    }
    const int dirFd = dirfd(dir.get());
    CReplyList names;
    while (const dirent *pEntry = readdir(dir.get())) {
        const char *szName = pEntry->d_name;
        struct stat info;
        // Unlike the file listing, entries that cannot be examined are left out entirely.
        if (IsDotOrDotDot(szName) || fstatat(dirFd, szName, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Directories, and links that lead to one, are listed; a refused Add abandons the reply as
        // too large with no names sent.
        if ((S_ISDIR(info.st_mode) || (S_ISLNK(info.st_mode) && LinkLeadsToDirectory(dirFd, szName))) &&
            !names.Add(szName)) {
            call.bTooLarge = true;
            return;
        }
    }
    call.trans.AddDriveNames(names.List());
    call.bSuccess = 1;
}

void CBrowser::Files(CSession &, BrowseCall &call)
{
    ListFiles(call, false);
}

void CBrowser::FilesExt(CSession &, BrowseCall &call)
{
    ListFiles(call, true);
}

void CBrowser::Properties(CSession &, BrowseCall &call)
{
    DescribePath(call, true);
}

void CBrowser::Details(CSession &, BrowseCall &call)
{
    DescribePath(call, false);
}

void CBrowser::Accounts(CSession &, BrowseCall &call)
{
    CReplyList users, groups;
    // Account names are gathered in ListAccounts order until the list refuses one.
    for (const Account &account : ListAccounts())
        if (!users.Add(account.strName))
            break;
    // setgrent rewinds the group database so the walk starts at its first group; endgrent closes
    // it afterwards.
    setgrent();
    while (const group *pGroup = getgrent())
        if (!groups.Add(pGroup->gr_name))
            break;
    endgrent();
    if (users.Full() || groups.Full()) {
        call.bTooLarge = true;
        return;
    }
    call.trans.AddNames(users.List());
    call.trans.AddMembers(groups.List());
    // Groups alone do not make a success: with no account names the call fails, though both lists
    // are still attached.
    call.bSuccess = users.Count() > 0 ? 1 : 0;
}
