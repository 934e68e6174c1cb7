// The file-system browser (op 26): what its files share. Browser.cpp holds the frame and the table
// of sub-operations; BrowserListings.cpp the listings and properties; BrowserFiles.cpp the operations
// that read, write, create, remove, rename and change files; BrowserPermissions.cpp the permission
// records and the access of every account. Other request families use FileFacts.h and TextLines.h.
//
// Rules callers rely on:
//  - One request is one BrowseCall. A sub-operation reads the request's fields (they stay readable
//    after the reply was reset in the same object), adds its own reply fields and sets bSuccess and
//    szError; the frame then adds Status and Error and sends the reply on the accepted connection.
//  - A sub-operation whose reply would not fit the message limit sets bTooLarge instead of adding its
//    list; the frame then answers status 0 and "<path> is too large to send" and nothing else.
//  - CReplyList takes texts until they would pass REPLY_LIST_LIMIT and then refuses more, so no
//    listing holds more than one reply can carry.
//  - Entries of a listing are examined relative to their open directory (fstatat on its descriptor,
//    links not followed), never through a joined path, so a long path is never cut into another name.
//  - Texts a console sent, and names from the file system, reach the log only cleaned (CPeerText);
//    the contents of files never reach it.
#pragma once

#include "agent/FileFacts.h"
#include "agent/TextLines.h"
#include "common/TransString.h"

#include <sys/stat.h>

#include <cstddef>
#include <string>

class CSession;
class CSvrTrans;

// The sub-operations: the value of the request's Message field.
enum BrowseOps : unsigned {
    BROWSE_ROOTS = 1,
    BROWSE_DIRS = 2,
    BROWSE_FILES = 3,
    BROWSE_READ_TEXT = 4,
    BROWSE_WRITE_TEXT = 5,
    BROWSE_DELETE_FILE = 6,
    BROWSE_DELETE_TREE = 7,
    BROWSE_MAKE_DIR = 8,
    BROWSE_CREATE_FILE = 9,
    BROWSE_RENAME = 10,
    BROWSE_PROPERTIES = 11,
    BROWSE_ACCOUNTS = 13,
    BROWSE_FILES_EXT = 14,
    BROWSE_FILES_ACL = 16,
    BROWSE_DETAILS = 17,
    BROWSE_USER_ACCESS = 19,
    BROWSE_CHOWN = 20,
    BROWSE_CHMOD = 21,
    BROWSE_READ_BINARY = 32,
    BROWSE_WRITE_BINARY = 33,
};

constexpr size_t BROWSE_ERROR_SIZE = 1024;
// The longest chunk BROWSE_READ_BINARY serves: what one reply can carry.
constexpr size_t READ_CHUNK_MAX = REPLY_LIST_LIMIT;

struct BrowseCall {
    explicit BrowseCall(CSvrTrans &request) : trans(request) {}

    CSvrTrans &trans;                       // the request, and the reply built in it
    unsigned bSuccess = 0;                  // the reply's Status
    char szError[BROWSE_ERROR_SIZE] = "Ok"; // the reply's Error
    bool bTooLarge = false;                 // the reply would pass the message limit

    // Status 0 and a formatted text (cut at 1023 characters).
    void Fail(const char *pFormat, ...) __attribute__((format(printf, 2, 3)));
    // Status 0 and the text of a system error number (ErrorText).
    void FailErrno(int nErrno);
    // The outcome of a system call that returns 0 when done: status 1, or FailErrno(errno).
    void Outcome(int nResult);
};

// The system's message for an error number, or null when it has none. Always English.
const char *SystemMessage(int nErrno);
// The system's message, or "Error %d, text = <unknown>" when it has none (error number 0 included).
void ErrorText(char (&szError)[BROWSE_ERROR_SIZE], int nErrno);
// A log block about a file: szTitle ("Error reading file" ...), the file's name (cleaned), the open
// mode's text and the system's message for nErrno (empty when it has none, or nErrno is 0), then an
// empty line.
void FileErrorBlock(const char *szTitle, const char *szPath, const char *szMode, int nErrno);
// The same block with a text of the agent's own in place of the system's message.
void FileErrorBlock(const char *szTitle, const char *szPath, const char *szMode, const char *szText);

// A reply's list of texts that never grows past what one reply can carry.
class CReplyList
{
public:
    // False (and nothing added) once the list would pass REPLY_LIST_LIMIT.
    bool Add(const char *szText);
    bool Add(const std::string &strText) { return Add(strText.c_str()); }
    bool Full() const { return m_bFull; }
    int Count() const { return m_nCount; }
    const CTransStringArray &List() const { return m_list; }

private:
    CTransStringArray m_list;
    int m_nCount = 0;
    size_t m_nBytes = 0;
    bool m_bFull = false;
};

// A regular file read as lines: how it went.
enum TextFileRead { TEXT_READ, TEXT_OPEN_FAILED, TEXT_NOT_REGULAR, TEXT_TOO_LARGE, TEXT_READ_FAILED };
// Opens szPath for reading with nExtraFlags (O_NOFOLLOW refuses a link), never blocking on a FIFO
// or device, checks on the open descriptor that it is a regular file and reads its lines (TextLines.h,
// bounded by REPLY_LIST_LIMIT). nErrno says why an open or read failed.
TextFileRead ReadTextFile(const char *szPath, int nExtraFlags, CTransStringArray &lines, int &nErrno);

// "." and "..", which no listing shows.
inline bool IsDotOrDotDot(const char *szName)
{
    return szName[0] == '.' && (szName[1] == '\0' || (szName[1] == '.' && szName[2] == '\0'));
}
// The text of a listing entry's path: the directory, a '/' unless it is empty or ends in one, the name.
std::string EntryPath(const char *szDir, const char *szName);
// The target text of the symbolic link szName in the open directory dirFd (AT_FDCWD: a path).
bool ReadLinkAt(int dirFd, const char *szName, std::string &strTarget);
// The entry szName of the open directory dirFd is a symbolic link whose target (an absolute target
// from the root, any other from the directory) is a directory itself, not a further link.
bool LinkLeadsToDirectory(int dirFd, const char *szName);

// The sub-operations, friends of CSession. Each reads its request fields and fills the reply.
struct CBrowser {
    static void Roots(CSession &session, BrowseCall &call);
    static void Dirs(CSession &session, BrowseCall &call);
    static void Files(CSession &session, BrowseCall &call);
    static void FilesExt(CSession &session, BrowseCall &call);
    static void Properties(CSession &session, BrowseCall &call);
    static void Details(CSession &session, BrowseCall &call);
    static void Accounts(CSession &session, BrowseCall &call);

    static void ReadText(CSession &session, BrowseCall &call);
    static void WriteText(CSession &session, BrowseCall &call);
    static void DeleteFile(CSession &session, BrowseCall &call);
    static void DeleteTree(CSession &session, BrowseCall &call);
    static void MakeDir(CSession &session, BrowseCall &call);
    static void CreateFile(CSession &session, BrowseCall &call);
    static void Rename(CSession &session, BrowseCall &call);
    static void Chown(CSession &session, BrowseCall &call);
    static void Chmod(CSession &session, BrowseCall &call);
    static void ReadBinary(CSession &session, BrowseCall &call);
    static void WriteBinary(CSession &session, BrowseCall &call);

    // The outcome of an owner or mode change: status 1 and the reference of the path's permission
    // record in Category, or status 0 and the system's message ("<unknown error>" when it has none).
    static void ChangeOutcome(CSession &session, BrowseCall &call, const char *szPath, int nResult);

    static void FilesAcl(CSession &session, BrowseCall &call);
    static void UserAccess(CSession &session, BrowseCall &call);

    // The reference of a permission record key: the number of a known record, or a new record's
    // number, '|' and the key (the key is stored as that record).
    static std::string Reference(CSession &session, const std::string &strKey);
};
