/*
 * Renders a file's ACL as comma-separated text entries such as "user::rwx" or "group:name:r-x".
 * The file is opened relative to dirFd with O_PATH, so it is never read. Its ACL is then fetched
 * through its /proc/self/fd path. Each entry's tag picks a text form; named users and groups
 * appear by name, or by number when no name is found. For a directory with a non-empty default
 * list, those entries follow, each carrying the "default" prefix.
 */
#include "platform/AclText.h"

#include "platform/Descriptor.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <type_traits>

namespace
{
// Frees ACLs and qualifiers with acl_free when the owning pointer goes out of scope.
struct AclFree {
    void operator()(void *p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Fills "---" position by position in r, w, x order: read plus execute gives "r-x". A permset that
// cannot be read also gives "---".
std::string Perms(acl_entry_t entry)
{
    acl_permset_t permset = nullptr;
    if (acl_get_permset(entry, &permset) != 0)
        return "---";
    std::string strPerms = "---";
    if (acl_get_perm(permset, ACL_READ) == 1)
        strPerms[0] = 'r';
    if (acl_get_perm(permset, ACL_WRITE) == 1)
        strPerms[1] = 'w';
    if (acl_get_perm(permset, ACL_EXECUTE) == 1)
        strPerms[2] = 'x';
    return strPerms;
}

// The name of a named entry's user or group, or its number.
std::string Qualifier(acl_entry_t entry, bool bUser)
{
    // The qualifier is released with acl_free; if it cannot be fetched, the entry gets an empty
    // name.
    const std::unique_ptr<void, AclFree> pId(acl_get_qualifier(entry));
    if (!pId)
        return "";
    if (bUser) {
        const uid_t nUid = *static_cast<const uid_t *>(pId.get());
        const passwd *pEntry = getpwuid(nUid);
        return pEntry ? pEntry->pw_name : std::to_string(nUid);
    }
    const gid_t nGid = *static_cast<const gid_t *>(pId.get());
    const group *pEntry = getgrgid(nGid);
    return pEntry ? pEntry->gr_name : std::to_string(nGid);
}

// Puts a comma between entries but not before the first one.
void AppendEntry(std::string &strText, const char *szPrefix, const std::string &strEntry)
{
    if (!strText.empty())
        strText += ',';
    strText += szPrefix;
    strText += strEntry;
}

// Appends the entries of one list, each with szPrefix in front.
void AppendList(acl_t acl, const char *szPrefix, std::string &strText)
{
    // acl_equiv_mode returns 0 when the mode bits alone describe the list.
    const bool bMinimal = acl_equiv_mode(acl, nullptr) == 0;
    acl_entry_t entry = nullptr;
    // acl_get_entry returns 1 while entries remain; after the first call, ACL_NEXT_ENTRY continues
    // the walk.
    for (int nWhich = ACL_FIRST_ENTRY; acl_get_entry(acl, nWhich, &entry) == 1; nWhich = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        // An entry whose tag cannot be read is left out.
        if (acl_get_tag_type(entry, &tag) != 0)
            continue;
        switch (tag) {
        case ACL_USER_OBJ:
            AppendEntry(strText, szPrefix, "user::" + Perms(entry));
            break;
        case ACL_USER:
            AppendEntry(strText, szPrefix, "user:" + Qualifier(entry, true) + ":" + Perms(entry));
            break;
        case ACL_GROUP_OBJ:
            AppendEntry(strText, szPrefix, "group::" + Perms(entry));
            // A list the mode bits alone make has no mask here; consoles expect one.
            if (bMinimal)
                AppendEntry(strText, szPrefix, "mask:" + Perms(entry));
            break;
        case ACL_GROUP:
            AppendEntry(strText, szPrefix, "group:" + Qualifier(entry, false) + ":" + Perms(entry));
            break;
        case ACL_MASK:
            AppendEntry(strText, szPrefix, "mask:" + Perms(entry));
            break;
        case ACL_OTHER:
            AppendEntry(strText, szPrefix, "other:" + Perms(entry));
            break;
        // Tags of any other kind produce no text.
        default:
            break;
        }
    }
}
} // namespace

bool AclText(int dirFd, const char *szName, std::string &strText)
{
    strText.clear();
    // The file itself, reached without reading it (no read right needed, nothing opened on a device)
    // and without a path to cut.
    const CDescriptor file(openat(dirFd, szName, O_PATH | O_CLOEXEC));
    if (!file.Valid())
        return false;
    // 64 bytes hold "/proc/self/fd/" followed by any int.
    char szSelf[64];
    snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", file.Get());
    // If the access ACL cannot be fetched, the result is false with the text left empty.
    const AclPtr access(acl_get_file(szSelf, ACL_TYPE_ACCESS));
    if (!access)
        return false;
    std::string strList;
    AppendList(access.get(), "", strList);
    struct stat info;
    // Only directories carry a default list, and an empty one adds nothing.
    if (fstat(file.Get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        const AclPtr defaults(acl_get_file(szSelf, ACL_TYPE_DEFAULT));
        if (defaults && acl_entries(defaults.get()) > 0)
            AppendList(defaults.get(), "default", strList);
    }
    // strText receives the list only on success; on every failure it stays cleared.
    strText = std::move(strList);
    return true;
}
