// The file-system browser (op 26): the frame every sub-operation runs in, and the pieces they share.
#include "agent/Browser.h"

#include "agent/Session.h"
#include "common/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Formats into the fixed buffer with vsnprintf, so a longer text is cut at 1023 characters and
// still ends in a zero byte.
void BrowseCall::Fail(const char *pFormat, ...)
{
    bSuccess = 0;
    va_list args;
    va_start(args, pFormat);
    vsnprintf(szError, sizeof szError, pFormat, args);
    va_end(args);
}

void BrowseCall::FailErrno(int nErrno)
{
    bSuccess = 0;
    ErrorText(szError, nErrno);
}

// Reads errno itself, so it must be called straight after the system call whose result it is
// given, before anything else can change errno.
void BrowseCall::Outcome(int nResult)
{
    if (nResult == 0)
        bSuccess = 1;
    else
        FailErrno(errno);
}

// strerrordesc_np gives the message in English whatever the locale, and null for a number the C
// library has no message for.
const char *SystemMessage(int nErrno)
{
    return strerrordesc_np(nErrno);
}

// For example, error number 9999, if the library has no message for it, gives "Error 9999, text =
// <unknown>".
void ErrorText(char (&szError)[BROWSE_ERROR_SIZE], int nErrno)
{
    // Error number 0 is no error number at all: a failure must never read "Success".
    if (const char *szMessage = nErrno != 0 ? SystemMessage(nErrno) : nullptr)
        snprintf(szError, sizeof szError, "%s", szMessage);
    else
        snprintf(szError, sizeof szError, "Error %d, text = <unknown>", nErrno);
}

void FileErrorBlock(const char *szTitle, const char *szPath, const char *szMode, const char *szText)
{
    Print("%s", szTitle);
    Print("  Name ...: %s", CPeerText(szPath).c_str());
    Print("  Mode ...: %s", szMode);
    Print("  Error ..: %s", szText);
    Print("%s", "");
}

// An error number without a message, or 0, leaves the block's Error line empty.
void FileErrorBlock(const char *szTitle, const char *szPath, const char *szMode, int nErrno)
{
    const char *szMessage = nErrno != 0 ? SystemMessage(nErrno) : nullptr;
    FileErrorBlock(szTitle, szPath, szMode, szMessage ? szMessage : "");
}

// Once a text has been refused, the list stays full: a later, shorter text that would still fit is
// refused as well, so a listing never has gaps.
bool CReplyList::Add(const char *szText)
{
    if (m_bFull)
        return false;
    const size_t nBytes = ListEntryBytes(strlen(szText));
    // The limit is checked before anything is stored, so a refused text costs nothing, and
    // m_nBytes never passes REPLY_LIST_LIMIT.
    if (m_nBytes + nBytes > REPLY_LIST_LIMIT) {
        m_bFull = true;
        return false;
    }
    m_nBytes += nBytes;
    m_list.SetAt(m_nCount++, szText);
    return true;
}

// For example, "/tmp" and "a" give "/tmp/a", "/" and "a" give "/a", and "" and "a" give "a".
std::string EntryPath(const char *szDir, const char *szName)
{
    std::string strPath(szDir);
    if (!strPath.empty() && strPath.back() != '/')
        strPath += '/';
    return strPath += szName;
}

bool ReadLinkAt(int dirFd, const char *szName, std::string &strTarget)
{
    char szTarget[PATH_MAX + 1];
    // readlinkat writes no terminating zero, so only the nLength bytes it returns are taken.
    const ssize_t nLength = readlinkat(dirFd, szName, szTarget, PATH_MAX);
    if (nLength < 0)
        return false;
    strTarget.assign(szTarget, size_t(nLength));
    return true;
}

bool LinkLeadsToDirectory(int dirFd, const char *szName)
{
    std::string strTarget;
    if (!ReadLinkAt(dirFd, szName, strTarget) || strTarget.empty())
        return false;
    // An absolute target is taken from the root, any other from the listed directory; a further
    // link is not followed.
    struct stat info;
    // With AT_FDCWD, fstatat reads the absolute target from the root; with dirFd, a relative
    // target is read from the listed directory, not from the agent's working directory.
    const int fromFd = strTarget[0] == '/' ? AT_FDCWD : dirFd;
    return fstatat(fromFd, strTarget.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

char CSession::OwnerExecute(mode_t mode)
{
    return OwnerExecuteChar(mode);
}

char CSession::GroupExecute(mode_t mode)
{
    return GroupExecuteChar(mode);
}

namespace
{
// One entry of the dispatch table: the value of the request's Message field and the sub-operation
// that serves it.
struct SubOp {
    unsigned nMessage;
    void (*pfnRun)(CSession &session, BrowseCall &call);
};

constexpr SubOp s_aSubOps[] = {
    {BROWSE_ROOTS, &CBrowser::Roots},
    {BROWSE_DIRS, &CBrowser::Dirs},
    {BROWSE_FILES, &CBrowser::Files},
    {BROWSE_READ_TEXT, &CBrowser::ReadText},
    {BROWSE_WRITE_TEXT, &CBrowser::WriteText},
    {BROWSE_DELETE_FILE, &CBrowser::DeleteFile},
    {BROWSE_DELETE_TREE, &CBrowser::DeleteTree},
    {BROWSE_MAKE_DIR, &CBrowser::MakeDir},
    {BROWSE_CREATE_FILE, &CBrowser::CreateFile},
    {BROWSE_RENAME, &CBrowser::Rename},
    {BROWSE_PROPERTIES, &CBrowser::Properties},
    {BROWSE_ACCOUNTS, &CBrowser::Accounts},
    {BROWSE_FILES_EXT, &CBrowser::FilesExt},
    {BROWSE_FILES_ACL, &CBrowser::FilesAcl},
    {BROWSE_DETAILS, &CBrowser::Details},
    {BROWSE_USER_ACCESS, &CBrowser::UserAccess},
    {BROWSE_CHOWN, &CBrowser::Chown},
    {BROWSE_CHMOD, &CBrowser::Chmod},
    {BROWSE_READ_BINARY, &CBrowser::ReadBinary},
    {BROWSE_WRITE_BINARY, &CBrowser::WriteBinary},
};

// A linear search of the table. An unknown Message, or one the enum skips such as 12, gives null.
const SubOp *FindSubOp(unsigned nMessage)
{
    for (const SubOp &op : s_aSubOps)
        if (op.nMessage == nMessage)
            return &op;
    return nullptr;
}
} // namespace

void CSession::ServerBrowser(CSvrTrans &trans)
{
    Trace(2, "CSession::ServerBrowser()");
    Trace(2, "%s", "");

    // The reply is built in the request's own object: its fields stay readable, and the reply keeps
    // the level and compression wish the request came with.
    BrowseCall call(trans);
    trans.Reset();
    trans.OpCode(MSG_SVR_BROWSER);
    if (const SubOp *pOp = FindSubOp(trans.UIntMessage()))
        pOp->pfnRun(*this, call);
    else
        call.Fail("Function not supported.");

    // Rather than a reply the transport would refuse to send, the console learns why it gets none.
    if (call.bTooLarge || trans.BuildFailed()) {
        // The second Reset drops every field the sub-operation added. StringAddress still reads
        // the request's path, and Fail replaces any earlier text in szError.
        trans.Reset();
        const char *szAddress = trans.StringAddress();
        call.Fail("%s is too large to send", *szAddress ? szAddress : "The reply");
    }
    // Status and Error are added here once, last, for every outcome, whether the sub-operation
    // succeeded, failed, was unknown or was too large.
    trans.AddStatus(call.bSuccess);
    trans.AddError(call.szError);
    trans.Send(ReplyConnection(ROUTE_ACCEPTED, 0));
}
