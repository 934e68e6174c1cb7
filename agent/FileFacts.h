// The texts a console sees for one file: size in KB, owner, dates, type names and the permission
// string. The browser's listings and the file search show a file through these, so both show it alike.
//
// Rules callers rely on:
//  - SizeKB rounds up to whole KB in 64 bits ((size + 1023) / 1024) and clamps at the largest 32-bit
//    number, so a file past 4 TiB never wraps to a small size.
//  - PermissionString is exactly ten characters, the layout of a long directory listing: type ('d'
//    directory, 'l' symbolic link, '-' anything else), then rwx for owner, group and others, where the
//    owner's and the group's execute characters come from OwnerExecuteChar / GroupExecuteChar and the
//    sticky bit is not shown.
//  - TypeName gives the name of the first row whose mask equals the mode's type bits, or "".
//  - COwnerNames looks a name up only when the id differs from the previous lookup's; an id without a
//    name reads as its signed decimal number.
//  - CFileDate writes "%d-%b-%Y %H:%M:%S" in local time with English month abbreviations whatever the
//    locale (07-Mar-2004 14:05:09); it reuses the last text when asked for the same second again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

unsigned SizeKB(off_t nBytes);

// 's' set-user-id and owner execute, 'S' set-user-id alone, 'x' owner execute alone, else '-'.
char OwnerExecuteChar(mode_t mode);
// The same with set-group-id and group execute.
char GroupExecuteChar(mode_t mode);

constexpr size_t PERMISSION_SIZE = 11;  // ten characters and the terminator
void PermissionString(mode_t mode, char (&szPerm)[PERMISSION_SIZE]);

// One row of a type-name table: the type bits of a mode word (mode & 0xF000) and their name.
struct TypeRow {
    unsigned short usMask;
    const char *pszAttr;
};
// The six rows of the listings, properties and details, in their order.
extern const TypeRow g_aListingTypes[6];
const char *TypeName(mode_t mode, const TypeRow *pRows, size_t nRows);
template <size_t N> const char *TypeName(mode_t mode, const TypeRow (&aRows)[N])
{
    return TypeName(mode, aRows, N);
}

class COwnerNames
{
public:
    const std::string &User(uid_t nUid);
    const std::string &Group(gid_t nGid);
    // "user,group" (szSeparator between them).
    std::string Text(uid_t nUid, gid_t nGid, const char *szSeparator = ",");
    // Forgets the remembered ids (the next lookup asks the databases again).
    void Forget();

private:
    bool m_bUser = false;
    bool m_bGroup = false;
    uid_t m_nLastUid = 0;
    gid_t m_nLastGid = 0;
    std::string m_strUser;
    std::string m_strGroup;
};

class CFileDate
{
public:
    const char *Text(time_t t);

private:
    bool m_bValid = false;
    time_t m_tLast = 0;
    char m_szText[64] = {};
};
