// The file-system browser (op 26): the frame every sub-operation runs in, and the pieces they share.
#include "agent/Browser.h"

#include "agent/Session.h"
#include "common/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

const char *SystemMessage(int nErrno)
{
    return strerrordesc_np(nErrno);
}

void ErrorText(char (&szError)[BROWSE_ERROR_SIZE], int nErrno)
{
    if (const char *szMessage = SystemMessage(nErrno))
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

void FileErrorBlock(const char *szTitle, const char *szPath, const char *szMode, int nErrno)
{
    const char *szMessage = SystemMessage(nErrno);
    FileErrorBlock(szTitle, szPath, szMode, szMessage ? szMessage : "");
}

bool CReplyList::Add(const char *szText)
{
    if (m_bFull)
        return false;
    const size_t nBytes = ListEntryBytes(strlen(szText));
    if (m_nBytes + nBytes > REPLY_LIST_LIMIT) {
        m_bFull = true;
        return false;
    }
    m_nBytes += nBytes;
    m_list.SetAt(m_nCount++, szText);
    return true;
}

std::string EntryPath(const char *szDir, const char *szName)
{
    std::string strPath(szDir);
    if (!strPath.empty() && strPath.back() != '/')
        strPath += '/';
    return strPath += szName;
}

char CSession::OwnerExecute(mode_t mode)
{
    return OwnerExecuteChar(mode);
}

char CSession::GroupExecute(mode_t mode)
{
    return GroupExecuteChar(mode);
}

void CSession::ServerBrowser(CSvrTrans &trans)
{
    NotSupported(trans);
}
