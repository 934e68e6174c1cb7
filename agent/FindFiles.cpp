// Find files (op 27): a depth-first search of a directory tree for entries that meet the console's
// criteria, answered in batches.
//
// One request walks until its file budget or its time budget is spent, or the tree is exhausted. The
// session keeps the walk's position between requests (the cursor: one open directory stream per
// level from the start directory down to where the walk stopped), so the next request goes on from
// there. Each entry is reported, when it matches, before the walk enters it.
//
// The walk never follows a link: directories below the start are opened relative to their parent
// without following a link, and entries are examined relative to their open directory. A directory
// whose identity (device and inode) is already on the current path (a bind mount of an ancestor) is
// not entered again. Paths are never cut: an entry whose path would pass the limit is skipped.
#include "agent/Session.h"

#include "agent/FileFacts.h"
#include "agent/FindFileDefs.h"
#include "agent/TextLines.h"
#include "common/Config.h"
#include "common/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Strings a match adds to the result.
constexpr unsigned FIND_STRINGS_PER_FILE = 10;
// Longest directory text of a level and longest entry path.
constexpr size_t FIND_PATH_MAX = FIND_PATH_SIZE - 1;
// A reply stops this far below what its lists may carry: the entries added after the last test (at
// most one for each level entered) still fit.
constexpr size_t FIND_REPLY_LIMIT = REPLY_LIST_LIMIT - FIND_LEVELS * FIND_STRINGS_PER_FILE * FIND_PATH_SIZE;

bool Tracing()
{
    return m_nTraceLevel >= 2;
}

// The leading decimal number of a text, as consoles write the search's numbers; 0 for none.
int64_t TextNumber(const char *szText)
{
    return strtoll(szText, nullptr, 10);
}

void LowerCase(char *szText)
{
    for (; *szText; ++szText)
        *szText = static_cast<char>(tolower(static_cast<unsigned char>(*szText)));
}
} // namespace

// One request's walk: its budgets, what it found and where it stopped.
struct CSession::FindWalk {
    uint64_t nMaxStrings = 0;  // the file budget in strings (files x 10)
    std::chrono::steady_clock::time_point until;
    unsigned bNoMatch = 0;  // a pattern longer than any text it could be found in
    unsigned bMore = 0;     // a budget stopped the walk
    CTransStringArray aFilenames;
    int nFilenames = 0;
    size_t nReplyBytes = 0;
    char szCurrent[1024] = {};  // the directory to resume in
    // Most entries share their owner and group with the entry before, and often their dates.
    COwnerNames owners;
    CFileDate access, create, modify;
};

// What the search reports of an entry, worked out once when it is needed.
struct CSession::FindPieces {
    bool bExamined = false;
    struct stat st {};
    unsigned nKB = 0;
    char szSize[16] = {};
    std::string strOwner;  // "user,group"
    const char *szAttributes = "";
    char szProtection[PERMISSION_SIZE] = {};
    const char *szFlags = "";
};

void CSession::ExamineEntry(int fdDir, const char *szName, FindWalk &walk, FindPieces &pieces)
{
    pieces.bExamined = true;
    struct stat &st = pieces.st;
    if (fstatat(fdDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        st = {};
        return;
    }

    pieces.nKB = SizeKB(st.st_size);
    snprintf(pieces.szSize, sizeof pieces.szSize, "%u", pieces.nKB);
    pieces.strOwner = walk.owners.User(st.st_uid) + "," + walk.owners.Group(st.st_gid);
    pieces.szAttributes = TypeName(st.st_mode, g_aListingTypes);
    PermissionString(st.st_mode, pieces.szProtection);
    pieces.szFlags = S_ISDIR(st.st_mode) ? "dir " : S_ISLNK(st.st_mode) ? "link " : "";
}

// The search criteria on an examined entry (the name criterion is tested before).
bool CSession::EntryMatches(const FindPieces &pieces) const
{
    const struct stat &st = pieces.st;
    if (m_bSeaFilesize) {
        const unsigned nKB = pieces.nKB, nSize = m_nSeaFilesize;
        switch (m_nSeaSizeOptions & SEA_MATCH_MASK1) {
        case SEA_MATCH_EQ:
            if (nKB != nSize)
                return false;
            break;
        case SEA_MATCH_LT:
            if (nKB >= nSize)
                return false;
            break;
        case SEA_MATCH_GT:
            if (nKB <= nSize)
                return false;
            break;
        default:
            break;
        }
    }
    if (m_bSeaDate) {
        // The kind names the time and whether the condition keeps or drops what it selects.
        int64_t nTime = st.st_ctime;
        bool bPositive = false;
        switch (m_nSeaDateOpts & SEA_OPT_DATE_MASK) {
        case SEA_OPT_DATE_CREATED:
            bPositive = true;
            break;
        case SEA_OPT_DATE_MODIFIED:
            nTime = st.st_mtime;
            bPositive = true;
            break;
        case SEA_OPT_DATE_LAST_ACCESSED:
            nTime = st.st_atime;
            bPositive = true;
            break;
        case SEA_OPT_DATE_NOT_MODIFIED:
            nTime = st.st_mtime;
            break;
        case SEA_OPT_DATE_NOT_ACCESSED:
            nTime = st.st_atime;
            break;
        default:
            break;
        }
        const int64_t nSince = m_tSeaDateSince, nFrom = m_tSeaDateFrom, nTo = m_tSeaDateTo;
        switch (m_nSeaDateOpts & SEA_OPT_RANGE_MASK) {
        case SEA_OPT_DATE_DAYS:
        case SEA_OPT_DATE_MONTHS:
            if ((nTime > nSince) != bPositive)
                return false;
            break;
        case SEA_OPT_DATE_RANGE:
            if (bPositive ? !(nTime > nFrom && nTime < nTo) : !(nTime < nFrom || nTime > nTo))
                return false;
            break;
        default:
            break;
        }
    }
    if (m_bSeaAttributes && !strstr(pieces.szAttributes, m_szSeaAttributes))
        return false;
    if (m_bSeaOwner && !strstr(pieces.strOwner.c_str(), m_szSeaOwner))
        return false;
    if (m_bSeaProtection && !strstr(pieces.szProtection, m_szSeaProtection))
        return false;
    return true;
}

void CSession::ReportEntry(const char *szName, int nLevel, FindWalk &walk, const FindPieces &pieces)
{
    // An entry that could not be examined has empty pieces.
    const bool bKnown = pieces.st.st_mode != 0;
    const char *szAccess = bKnown ? walk.access.Text(pieces.st.st_atime) : "";
    const char *szCreate = bKnown ? walk.create.Text(pieces.st.st_ctime) : "";
    const char *szModify = bKnown ? walk.modify.Text(pieces.st.st_mtime) : "";
    const char *const aszFile[FIND_STRINGS_PER_FILE] = {
        szName,   m_szPath[nLevel],         pieces.szSize,       pieces.strOwner.c_str(), szAccess,
        szCreate, szModify, pieces.szAttributes, pieces.szProtection, pieces.szFlags,
    };
    for (const char *szText : aszFile) {
        walk.aFilenames.SetAt(walk.nFilenames++, szText);
        walk.nReplyBytes += ListEntryBytes(strlen(szText));
    }
    if (Tracing()) {
        Trace(2, "Found ..........: %s", CPeerText(szName).c_str());
        Trace(2, "  Path .........: %s", CPeerText(m_szPath[nLevel]).c_str());
        Trace(2, "  Size .........: %s", pieces.szSize);
        Trace(2, "  Owner ........: %s", CPeerText(pieces.strOwner.c_str()).c_str());
        Trace(2, "  Access .......: %s", szAccess);
        Trace(2, "  Create .......: %s", szCreate);
        Trace(2, "  Modify .......: %s", szModify);
        Trace(2, "  Attributes ...: %s", pieces.szAttributes);
        Trace(2, "  Protection ...: %s", pieces.szProtection);
        Trace(2, "  Flags ........: %s", pieces.szFlags);
        Trace(2, "%s", "");
    }
}

// Opens level nLevel of the cursor: the start directory (links followed, as the console named it)
// or, below it, the entry szName of the level above (never through a link). False when the level
// cannot be searched: it could not be opened, or its directory already lies on the current path.
bool CSession::OpenFindLevel(const char *szPath, const char *szName, int nLevel)
{
    FindCursor &cursor = *m_pFindFiles;
    char *szLevel = m_szPath[nLevel];
    const int n = nLevel == 0 ? snprintf(szLevel, FIND_PATH_SIZE, "%s", szPath)
                              : snprintf(szLevel, FIND_PATH_SIZE, "%s/", szPath);
    int fd = -1;
    if (n >= 0 && size_t(n) <= FIND_PATH_MAX) {
        fd = nLevel == 0 ? open(szPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : openat(dirfd(cursor[nLevel - 1].get()), szName,
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    DIR *pDir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!pDir) {
        if (fd >= 0)
            close(fd);
        Trace(2, "FindFiles");
        Trace(2, "  Searching for ...: %s", CPeerText(n >= 0 && size_t(n) <= FIND_PATH_MAX ? szLevel : szPath).c_str());
        Trace(2, "  Level ...........: %u", unsigned(nLevel));
        Trace(2, "  Error ...........: Failed to search directory");
        Trace(2, "%s", "");
        szLevel[0] = '\0';
        return false;
    }
    cursor[nLevel].reset(pDir);

    // The directory's identity, in full: device and inode numbers are 64-bit.
    struct stat st {};
    char szIdentity[40] = "";
    if (fstat(fd, &st) == 0)
        snprintf(szIdentity, sizeof szIdentity, "%08" PRIX64 " %08" PRIX64, uint64_t(st.st_dev), uint64_t(st.st_ino));
    Trace(2, "SetCache(%u) to %s", unsigned(nLevel), szIdentity);
    m_aDirCache.SetAt(nLevel, szIdentity);
    for (int i = 0; i < nLevel; ++i) {
        const char *szAbove = m_aDirCache.GetAt(i).Data();
        if (szIdentity[0] && szAbove && !strcmp(szAbove, szIdentity)) {
            szLevel[0] = '\0';
            cursor[nLevel].reset();
            return false;
        }
    }
    return true;
}

int CSession::FindFiles(const char *szPath, const char *szName, FindWalk &walk, int nLevel)
{
    if (Tracing())
        Trace(2, "%u> Find files level %s", unsigned(nLevel), CPeerText(szPath).c_str());
    if (nLevel == FIND_LEVELS) {
        Trace(2, "FindFiles");
        Trace(2, "  Too deep - bailing out");
        Trace(2, "%s", "");
        return 1;
    }

    FindCursor &cursor = *m_pFindFiles;
    if (!cursor[nLevel]) {
        if (!OpenFindLevel(szPath, szName, nLevel))
            return 1;
    } else if (nLevel < FIND_LEVELS - 1 && cursor[nLevel + 1]) {
        // The walk stopped below this level: it goes on there first.
        Trace(2, "Restoring...");
        Trace(2, "  Level .....: %u", unsigned(nLevel + 1));
        Trace(2, "  Path ......: %s", CPeerText(m_szPath[nLevel + 1]).c_str());
        Trace(2, "%s", "");
        if (!FindFiles(m_szPath[nLevel + 1], nullptr, walk, nLevel + 1))
            return 0;
    }

    Trace(2, "> readdir");
    char *szLevel = m_szPath[nLevel];
    const size_t nLevelLength = strlen(szLevel);
    // Entry paths join the level's text and the name with one '/': the start directory may lack it.
    const size_t nSlash = nLevelLength > 0 && szLevel[nLevelLength - 1] == '/' ? 0 : 1;
    const bool bCase = (m_nSeaFilenameFlags & SEA_NAME_CASE) != 0;
    const bool bExact = (m_nSeaFilenameFlags & SEA_NAME_EXACT) != 0;
    const bool bExamine = m_bSeaFilesize || m_bSeaAttributes || m_bSeaDate || m_bSeaOwner || m_bSeaProtection;
    const uint64_t nMaxStrings = walk.nMaxStrings;
    DIR *pDir = cursor[nLevel].get();
    const int fdDir = dirfd(pDir);

    for (;;) {
        const dirent *pEntry = readdir(pDir);
        if (!pEntry) {
            Trace(2, "%u> Close", unsigned(nLevel));
            cursor[nLevel].reset();
            szLevel[0] = '\0';
            walk.szCurrent[0] = '\0';
            return 1;
        }
        const char *szEntry = pEntry->d_name;
        if (Tracing())
            Trace(2, "%u> d_name = %s", unsigned(nLevel), CPeerText(szEntry).c_str());
        if (szEntry[0] == '.' && (szEntry[1] == '\0' || (szEntry[1] == '.' && szEntry[2] == '\0')))
            continue;
        const size_t nNameLength = strlen(szEntry);
        if (nLevelLength + nSlash + nNameLength > FIND_PATH_MAX)
            continue;

        FindPieces pieces;
        bool bDir = pEntry->d_type == DT_DIR;
        if (pEntry->d_type == DT_UNKNOWN) {
            ExamineEntry(fdDir, szEntry, walk, pieces);
            bDir = S_ISDIR(pieces.st.st_mode);
        }
        if (bDir)
            Trace(2, ">> is dir");

        bool bMatch = !walk.bNoMatch;
        if (bMatch && m_bSeaFilename) {
            char szCompared[FIND_PATH_SIZE];
            memcpy(szCompared, szEntry, nNameLength + 1);
            if (!bCase)
                LowerCase(szCompared);
            bMatch = bExact ? !strcmp(szCompared, m_szSeaFilename) : strstr(szCompared, m_szSeaFilename) != nullptr;
        }
        if (bMatch && bExamine) {
            if (!pieces.bExamined)
                ExamineEntry(fdDir, szEntry, walk, pieces);
            bMatch = EntryMatches(pieces);
        }
        if (bMatch) {
            if (!pieces.bExamined)
                ExamineEntry(fdDir, szEntry, walk, pieces);
            ReportEntry(szEntry, nLevel, walk, pieces);
        }

        if (bDir) {
            char szEntryPath[FIND_PATH_SIZE];
            snprintf(szEntryPath, sizeof szEntryPath, "%s%s%s", szLevel, nSlash ? "/" : "", szEntry);
            if (!FindFiles(szEntryPath, szEntry, walk, nLevel + 1))
                return 0;
        }

        // The budgets: files, room in the reply, then time.
        if (uint64_t(walk.nFilenames) >= nMaxStrings || walk.nReplyBytes >= FIND_REPLY_LIMIT) {
            Trace(2, "FindFiles");
            Trace(2, "  Max Files ...: %u", unsigned(walk.nFilenames / FIND_STRINGS_PER_FILE));
            Trace(2, "  Level .......: %u", unsigned(nLevel));
            Trace(2, "%s", "");
            snprintf(walk.szCurrent, sizeof walk.szCurrent, "%s", szLevel);
            walk.bMore = 1;
            return 0;
        }
        if (std::chrono::steady_clock::now() > walk.until) {
            Trace(2, "FindFiles");
            Trace(2, "  Time expired");
            Trace(2, "  Level .......: %u", unsigned(nLevel));
            Trace(2, "%s", "");
            snprintf(walk.szCurrent, sizeof walk.szCurrent, "%s", szLevel);
            walk.bMore = 1;
            return 0;
        }
    }
}

namespace
{
// Copies a search pattern; false when it is longer than any text it could be found in.
bool CopyPattern(char (&szPattern)[SESSION_TEXT_SIZE], const CTransString &text)
{
    const char *szText = text.Data() ? text.Data() : "";
    const size_t n = strlen(szText);
    if (n >= sizeof szPattern) {
        szPattern[0] = '\0';
        return false;
    }
    memcpy(szPattern, szText, n + 1);
    return true;
}
} // namespace

void CSession::FindFiles(CSvrTrans &request)
{
    const unsigned bSuccess = 0;
    const char *szError = "Ok";
    FindWalk walk;

    const CTransStringArray &astrInfo = request.StringArraySearchInfo();
    const auto Number = [&](int nIndex) {
        const char *szText = astrInfo.GetAt(nIndex).Data();
        return TextNumber(szText ? szText : "");
    };
    bool bFits = CopyPattern(m_szSeaFilename, astrInfo.GetAt(SEA_INFO_NAME));
    m_nSeaFilenameFlags = unsigned(Number(SEA_INFO_NAME_FLAGS));
    m_nSeaOptions = unsigned(Number(SEA_INFO_OPTIONS));
    m_nSeaFilesize = unsigned(Number(SEA_INFO_SIZE));
    m_nSeaSizeOptions = unsigned(Number(SEA_INFO_SIZE_CONDITION));
    m_bSeaDate = (m_nSeaOptions & SEA_OPT_DATE) ? 1 : 0;
    m_bSeaAttributes = (m_nSeaOptions & SEA_OPT_ATTRIBUTES) ? 1 : 0;
    m_bSeaOwner = (m_nSeaOptions & SEA_OPT_OWNER) ? 1 : 0;
    m_bSeaProtection = (m_nSeaOptions & SEA_OPT_PROTECTION) ? 1 : 0;
    m_bSeaFilesize = (m_nSeaOptions & SEA_OPT_SIZE) ? 1 : 0;
    m_bSeaFilename = m_szSeaFilename[0] || !bFits ? 1 : 0;
    // A pattern of an active criterion that no text can hold matches nothing.
    bFits = (CopyPattern(m_szSeaAttributes, astrInfo.GetAt(SEA_INFO_ATTRIBUTES)) || !m_bSeaAttributes) && bFits;
    bFits = (CopyPattern(m_szSeaOwner, astrInfo.GetAt(SEA_INFO_OWNER)) || !m_bSeaOwner) && bFits;
    bFits = (CopyPattern(m_szSeaProtection, astrInfo.GetAt(SEA_INFO_PROTECTION)) || !m_bSeaProtection) && bFits;
    walk.bNoMatch = bFits ? 0 : 1;
    m_nSeaDateOpts = unsigned(Number(SEA_INFO_DATE_CONDITION));
    m_tSeaDateSince = time_t(Number(SEA_INFO_DATE_SINCE));
    m_tSeaDateFrom = time_t(Number(SEA_INFO_DATE_FROM));
    m_tSeaDateTo = time_t(Number(SEA_INFO_DATE_TO));

    const char *szStart = request.StringAddress();
    if (Tracing()) {
        Trace(2, "CSession::FindFiles()");
        Trace(2, "  Server ......: %s", CPeerText(request.StringComputer()).c_str());
        Trace(2, "  Path ........: %s", CPeerText(szStart).c_str());
        Trace(2, "  Step ........: %u", request.UIntCount2());
        Trace(2, "  Flags .......: %u", m_nSeaFilenameFlags);
        Trace(2, "%s", "");
    }
    if (!(m_nSeaFilenameFlags & SEA_NAME_CASE))
        LowerCase(m_szSeaFilename);

    if ((m_nSeaFilenameFlags & SEA_NAME_START) || !m_pFindFiles) {
        Trace(2, "> Start");
        m_pFindFiles = std::make_unique<FindCursor>();
        for (char *szLevel : m_szPath)
            szLevel[0] = '\0';
    }
    if (m_aDirCache.GetSize() < FIND_LEVELS)
        m_aDirCache.SetSize(FIND_LEVELS);

    walk.nMaxStrings = uint64_t(request.UIntCount3()) * FIND_STRINGS_PER_FILE;
    walk.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.UIntCount1());
    FindFiles(szStart, szStart, walk, 0);

    walk.aFilenames.SetSize(walk.nFilenames);
    const unsigned nMoreData = walk.bMore ? 2 : 1;
    Trace(2, "More ........: %s", walk.bMore ? "Yes" : "No");
    Trace(2, "Files .......: %u", unsigned(walk.nFilenames));
    Trace(2, "Status ......: %u", bSuccess);
    Trace(2, "Error text ..: %s", szError);
    Trace(2, "%s", "");

    CSvrTrans reply;
    StartReply(reply, request, MSG_SVR_FIND_FILE);
    reply.AddAddress(walk.szCurrent);
    reply.AddNames(walk.aFilenames);
    reply.AddMoreData(nMoreData);
    reply.AddStatus(bSuccess);
    reply.AddError(szError);
    reply.Send(ReplyConnection(ROUTE_FEEDBACK, request.UIntReplySender()));
}
