// The browser's operations on files: text files read and written as lines, chunks read and written at
// an offset, removal, creation, renaming, owner and mode changes; and the session's text-file members
// that the scripts share.
#include "agent/Browser.h"

#include "agent/Session.h"
#include "common/Log.h"
#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

TextFileRead ReadTextFile(const char *szPath, int nExtraFlags, CTransStringArray &lines, int &nErrno)
{
    nErrno = 0;
    lines.SetSize(0);
    // O_NONBLOCK: a FIFO put in the file's place must not hold the agent in open().
    CDescriptor file(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | nExtraFlags));
    if (!file.Valid()) {
        nErrno = errno;
        return TEXT_OPEN_FAILED;
    }
    struct stat info;
    if (fstat(file.Get(), &info) != 0) {
        nErrno = errno;
        return TEXT_READ_FAILED;
    }
    if (!S_ISREG(info.st_mode))
        return TEXT_NOT_REGULAR;
    bool bTooLarge = false;
    if (!ReadTextLines(file.Get(), lines, REPLY_LIST_LIMIT, bTooLarge)) {
        nErrno = errno;
        return bTooLarge ? TEXT_TOO_LARGE : TEXT_READ_FAILED;
    }
    return TEXT_READ;
}

unsigned CSession::CreateASCIIFile(const char *szPath, const CTransStringArray &lines)
{
    return CreateASCIIFile(szPath, lines, 0, 0666, nullptr);
}

unsigned CSession::CreateASCIIFile(const char *szPath, const CTransStringArray &lines, int nExtraFlags, mode_t mode,
                                   std::string *pError)
{
    Trace(9, "Creating ASCII File");
    Trace(9, "  Filename ...: %s", CPeerText(szPath).c_str());
    Trace(9, "  Lines ......: %d", lines.GetSize());
    Trace(9, "%s", "");

    // Emptied in place, not replaced: a link is followed and the file keeps its owner, mode, access
    // list and other names.
    CDescriptor file(open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | nExtraFlags, mode));
    const char *szTitle = "Error creating file";
    int nErrno = 0;
    if (!file.Valid()) {
        nErrno = errno;
    } else {
        szTitle = "Error writing file";
        if (!WriteTextLines(file.Get(), lines))
            nErrno = errno;
        // A full disk may show only when the file is closed.
        if (close(file.Release()) != 0 && nErrno == 0)
            nErrno = errno;
    }
    if (nErrno == 0)
        return 1;
    FileErrorBlock(szTitle, szPath, "w", nErrno);
    if (pError) {
        const char *szMessage = SystemMessage(nErrno);
        *pError = szMessage ? szMessage : "";
    }
    return 0;
}

unsigned CSession::ReadASCIIFile(const char *szPath, CTransStringArray &lines)
{
    Trace(9, "Reading ASCII File");
    Trace(9, "  Filename ...: %s", CPeerText(szPath).c_str());
    Trace(9, "%s", "");

    int nErrno = 0;
    switch (ReadTextFile(szPath, 0, lines, nErrno)) {
    case TEXT_READ:
        return 1;
    case TEXT_NOT_REGULAR:
        FileErrorBlock("Error reading file", szPath, "r", "not a regular file");
        return 0;
    case TEXT_TOO_LARGE:
        FileErrorBlock("Error reading file", szPath, "r", "too large to send");
        return 0;
    case TEXT_OPEN_FAILED:
    case TEXT_READ_FAILED:
        break;
    }
    FileErrorBlock("Error reading file", szPath, "r", nErrno);
    return 0;
}
