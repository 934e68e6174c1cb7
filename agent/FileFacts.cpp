/*
 * Turns a file's stat data into the texts that listings and the search show: a size rounded up to
 * KB, a permission string, a type name, owner names and a date. COwnerNames and CFileDate each
 * keep only their last answer, so a run of entries with the same owner or the same time repeats no
 * lookup or formatting.
 */
#include "agent/FileFacts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>

// The masks are the S_IFMT type values; types missing from the table, such as sockets, read as "".
const TypeRow g_aListingTypes[6] = {
    {0x4000, "dir"},  {0x2000, "char special"}, {0x6000, "block special"},
    {0xA000, "link"}, {0x8000, "regular"},      {0x1000, "pipe or FIFO"},
};

unsigned SizeKB(off_t nBytes)
{
    if (nBytes <= 0)
        return 0;
    // Rounded up: 1 byte gives 1, 1024 gives 1, 1025 gives 2; zero or negative sizes give 0.
    const unsigned long long nKB = (static_cast<unsigned long long>(nBytes) + 1023) / 1024;
    return nKB > UINT_MAX ? UINT_MAX : static_cast<unsigned>(nKB);
}

char OwnerExecuteChar(mode_t mode)
{
    const bool bSet = mode & S_ISUID;
    const bool bExec = mode & S_IXUSR;
    // Set-id with execute shows 's'; set-id without execute shows 'S'.
    return bSet ? (bExec ? 's' : 'S') : (bExec ? 'x' : '-');
}

char GroupExecuteChar(mode_t mode)
{
    const bool bSet = mode & S_ISGID;
    const bool bExec = mode & S_IXGRP;
    return bSet ? (bExec ? 's' : 'S') : (bExec ? 'x' : '-');
}

void PermissionString(mode_t mode, char (&szPerm)[PERMISSION_SIZE])
{
    szPerm[0] = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : '-';
    szPerm[1] = mode & S_IRUSR ? 'r' : '-';
    szPerm[2] = mode & S_IWUSR ? 'w' : '-';
    szPerm[3] = OwnerExecuteChar(mode);
    szPerm[4] = mode & S_IRGRP ? 'r' : '-';
    szPerm[5] = mode & S_IWGRP ? 'w' : '-';
    szPerm[6] = GroupExecuteChar(mode);
    szPerm[7] = mode & S_IROTH ? 'r' : '-';
    szPerm[8] = mode & S_IWOTH ? 'w' : '-';
    szPerm[9] = mode & S_IXOTH ? 'x' : '-';
    szPerm[10] = '\0';
}

const char *TypeName(mode_t mode, const TypeRow *pRows, size_t nRows)
{
    for (size_t i = 0; i < nRows; ++i)
        if (pRows[i].usMask == (mode & 0xF000))
            return pRows[i].pszAttr;
    return "";
}

const std::string &COwnerNames::User(uid_t nUid)
{
    // m_bUser stops the first lookup of uid 0 from matching the zero that m_nLastUid starts with.
    if (!m_bUser || nUid != m_nLastUid) {
        const passwd *pEntry = getpwuid(nUid);
        // getpwuid returns shared storage, so the name is copied at once.
        m_strUser = pEntry ? pEntry->pw_name : std::to_string(static_cast<int>(nUid));
        m_nLastUid = nUid;
        m_bUser = true;
    }
    return m_strUser;
}

const std::string &COwnerNames::Group(gid_t nGid)
{
    if (!m_bGroup || nGid != m_nLastGid) {
        const group *pEntry = getgrgid(nGid);
        m_strGroup = pEntry ? pEntry->gr_name : std::to_string(static_cast<int>(nGid));
        m_nLastGid = nGid;
        m_bGroup = true;
    }
    return m_strGroup;
}

std::string COwnerNames::Text(uid_t nUid, gid_t nGid, const char *szSeparator)
{
    // The user name is copied before Group runs; the cached reference would not survive the next
    // lookup for another user.
    std::string strText = User(nUid);
    return strText.append(szSeparator).append(Group(nGid));
}

void COwnerNames::Forget()
{
    m_bUser = m_bGroup = false;
}

const char *CFileDate::Text(time_t t)
{
    if (m_bValid && t == m_tLast)
        return m_szText;
    // Consoles read English month abbreviations; the host's locale has no say.
    static const char *const s_aszMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    // Checking tm_mon keeps the month array index within 0 to 11.
    if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11)
        m_szText[0] = '\0';
    else
        snprintf(m_szText, sizeof m_szText, "%02d-%s-%d %02d:%02d:%02d", local.tm_mday, s_aszMonths[local.tm_mon],
                 local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    // An empty text from a failed conversion is also remembered for this time value.
    m_tLast = t;
    m_bValid = true;
    return m_szText;
}
