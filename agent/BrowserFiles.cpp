// The browser's operations on files: text files read and written as lines, chunks read and written at
// an offset, removal, creation, renaming, owner and mode changes; and the session's text-file members
// that the scripts share.
#include "agent/Browser.h"

#include "agent/Session.h"
#include "agent/TextWrite.h"
#include "common/Log.h"
#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"
#include "platform/OwnerChange.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace
{
// Writes the lines into szPath, created or emptied, checking every write and the close.
LinesWrite WriteLinesFile(const char *szPath, const CTransStringArray &lines, int nExtraFlags, mode_t mode)
{
    LinesWrite result;
    // Emptied in place, not replaced: a link is followed and the file keeps its owner, mode, access
    // list and other names. O_NONBLOCK: a FIFO without a reader must not hold the agent in open().
    CDescriptor file(open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | nExtraFlags, mode));
    if (!file.Valid()) {
        result.nErrno = errno;
        return result;
    }
    result.bOpened = true;
    if (!WriteTextLines(file.Get(), lines))
        result.nErrno = errno;
    // A full disk may show only when the file is closed.
    if (close(file.Release()) != 0 && result.nErrno == 0)
        result.nErrno = errno;
    return result;
}

// The file's name and line count at trace level 9; the lines themselves stay out of the log.
void TraceTextWrite(const char *szPath, const CTransStringArray &lines)
{
    Trace(9, "Creating ASCII File");
    Trace(9, "  Filename ...: %s", CPeerText(szPath).c_str());
    Trace(9, "  Lines ......: %d", lines.GetSize());
    Trace(9, "%s", "");
}
} // namespace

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

namespace
{
// The outcome of a text write: 1, or the log block and 0 (the system's message in *pError).
unsigned TextWriteOutcome(const char *szPath, const LinesWrite &result, std::string *pError)
{
    if (result.nErrno == 0)
        return 1;
    FileErrorBlock(result.Title(), szPath, "w", result.nErrno);
    if (pError) {
        const char *szMessage = SystemMessage(result.nErrno);
        *pError = szMessage ? szMessage : "";
    }
    return 0;
}
} // namespace

unsigned CSession::CreateASCIIFile(const char *szPath, const CTransStringArray &lines)
{
    TraceTextWrite(szPath, lines);
    return TextWriteOutcome(szPath, WriteTextFile(szPath, lines), nullptr);
}

unsigned CSession::CreateASCIIFile(const char *szPath, const CTransStringArray &lines, int nExtraFlags, mode_t mode,
                                   std::string *pError)
{
    TraceTextWrite(szPath, lines);
    return TextWriteOutcome(szPath, WriteLinesFile(szPath, lines, nExtraFlags, mode), pError);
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

namespace
{
// Status 0, "<path> is not a regular file" and the log block of a failed read.
void NotRegular(BrowseCall &call, const char *szPath, int nErrno)
{
    call.Fail("%s is not a regular file", szPath);
    FileErrorBlock("Error reading file", szPath, "r", nErrno);
}

// The path, links not followed, is a regular file; otherwise NotRegular and false.
bool ExamineRegular(BrowseCall &call, const char *szPath)
{
    struct stat info;
    if (lstat(szPath, &info) != 0) {
        NotRegular(call, szPath, errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        NotRegular(call, szPath, 0);
        return false;
    }
    return true;
}

// Status 0 and the system's message for a read or write that failed, or the empty text.
void ChunkError(BrowseCall &call, int nErrno)
{
    const char *szMessage = SystemMessage(nErrno);
    call.Fail("%s", szMessage ? szMessage : "");
}

// A chunk that could not be read: the log block, the message, and the Length asked for.
void ReadChunkFailed(BrowseCall &call, const char *szPath, int nErrno, unsigned nLength)
{
    FileErrorBlock("Error reading file", szPath, "r", nErrno);
    ChunkError(call, nErrno);
    call.trans.AddLength(nLength);
}

void TraceChunk(const char *szTitle, const char *szPath, unsigned nOffset, unsigned nLength)
{
    Trace(9, "%s", szTitle);
    Trace(9, "  Filename ...: %s", CPeerText(szPath).c_str());
    Trace(9, "  Offset .....: %u", nOffset);
    Trace(9, "  Length .....: %u", nLength);
    Trace(9, "%s", "");
}

// The first nLength bytes of the request's Section into the file at nOffset, a piece at a time: one
// small buffer serves a chunk of any size, so a large upload is not copied whole once more.
bool WriteSection(const CSvrTrans &request, int fd, size_t nLength, off_t nOffset)
{
    constexpr size_t PIECE_SIZE = 1024 * 1024;
    const std::unique_ptr<unsigned char[]> pPiece(new (std::nothrow) unsigned char[std::min(nLength, PIECE_SIZE)]);
    if (!pPiece) {
        errno = ENOMEM;
        return false;
    }
    for (size_t nDone = 0; nDone < nLength;) {
        const size_t nPiece = std::min(nLength - nDone, PIECE_SIZE);
        CopyBinaryFieldBytes(request, SVR_IC_BINARY_SECTION, nDone, pPiece.get(), nPiece);
        if (!WriteAt(fd, pPiece.get(), nPiece, nOffset + off_t(nDone)))
            return false;
        nDone += nPiece;
    }
    return true;
}
} // namespace

void CBrowser::ReadText(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    if (!ExamineRegular(call, szPath))
        return;
    CTransStringArray lines;
    int nErrno = 0;
    switch (ReadTextFile(szPath, O_NOFOLLOW, lines, nErrno)) {
    case TEXT_READ:
        call.bSuccess = 1;
        break;
    case TEXT_TOO_LARGE:
        call.bTooLarge = true;
        return;
    case TEXT_NOT_REGULAR:
        NotRegular(call, szPath, 0);  // put in the file's place since it was examined
        return;
    case TEXT_OPEN_FAILED:
        if (nErrno == ELOOP) {
            NotRegular(call, szPath, nErrno);
            return;
        }
        // A file that cannot be opened leaves the reply's text at "Ok".
        FileErrorBlock("Error reading file", szPath, "r", nErrno);
        break;
    case TEXT_READ_FAILED:
        // The file opened but could not be read: the console sees why, as with a chunk.
        FileErrorBlock("Error reading file", szPath, "r", nErrno);
        ChunkError(call, nErrno);
        break;
    }
    call.trans.AddScriptOutput(lines);
}

void CBrowser::WriteText(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    const CTransStringArray &lines = call.trans.StringArrayScriptInput();
    TraceTextWrite(szPath, lines);
    const LinesWrite result = WriteTextFile(szPath, lines);
    if (TextWriteOutcome(szPath, result, nullptr)) {
        call.bSuccess = 1;
        return;
    }
    // A file that could not be created leaves the reply's text at "Ok"; lines that did not all reach
    // the file are a failure the console must see as one.
    if (result.bOpened)
        call.FailErrno(result.nErrno);
}

void CBrowser::DeleteFile(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    Trace(2, "Deleting %s", CPeerText(szPath).c_str());
    call.Outcome(remove(szPath));
}

void CBrowser::DeleteTree(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    Trace(2, "Deleting %s", CPeerText(szPath).c_str());

    // A trailing '/' would make the remover follow a link to a directory and empty what it leads to:
    // without it, a link goes alone. "/" stays itself.
    std::string strOperand(szPath);
    while (strOperand.size() > 1 && strOperand.back() == '/')
        strOperand.pop_back();
    // The path is one argument after the end of the options: no shell, no word splitting, no option.
    ChildProgram remover;
    remover.argv = {"/bin/rm", "-f", "-R", "--", strOperand};
    remover.bCaptureOutput = true;
    remover.nMaxOutput = REPLY_LIST_LIMIT;
    ChildResult result;
    if (RunChild(remover, result)) {
        call.bSuccess = 1;
    } else if (!result.bStarted) {
        call.FailErrno(result.nErrno);
    } else {
        // The raw wait status, as consoles have always been told it: the exit code times 256, or
        // the signal that ended the remover.
        call.FailErrno(result.nExitStatus >= 0 ? result.nExitStatus << 8 : result.nSignal);
    }
    CTransStringArray lines;
    if (result.bOutputTruncated ||
        !TextToLines(result.strOutput.data(), result.strOutput.size(), lines, REPLY_LIST_LIMIT)) {
        call.Fail("Output of removing %s is too large to send", szPath);
        return;
    }
    call.trans.AddScriptOutput(lines);
}

void CBrowser::MakeDir(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    Trace(2, "Creating %s", CPeerText(szPath).c_str());
    call.Outcome(mkdir(szPath, 0777));
}

void CBrowser::CreateFile(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    Trace(2, "Creating %s", CPeerText(szPath).c_str());
    // One exclusive step: a file made meanwhile is never emptied, and a link in the name's place
    // (even one leading nowhere) is never followed.
    CDescriptor file(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file.Valid()) {
        if (errno == EEXIST)
            call.Fail("File already exists!");
        else
            call.FailErrno(errno);
        return;
    }
    if (close(file.Release()) != 0) {
        call.FailErrno(errno);
        return;
    }
    call.bSuccess = 1;
}

void CBrowser::Rename(CSession &, BrowseCall &call)
{
    const char *szOld = call.trans.StringText();
    const char *szNew = call.trans.StringAddress();
    Trace(2, "Renaming %s to %s", CPeerText(szOld).c_str(), CPeerText(szNew).c_str());
    call.Outcome(rename(szOld, szNew));
}

void CBrowser::ChangeOutcome(CSession &session, BrowseCall &call, const char *szPath, int nResult)
{
    if (nResult != 0) {
        const char *szMessage = SystemMessage(errno);
        call.Fail("%s", szMessage ? szMessage : "<unknown error>");
        return;
    }
    call.bSuccess = 1;
    std::string strAccess;
    session.ClassifyFile(szPath, strAccess);
    call.trans.AddCategory(strAccess.c_str());
}

void CBrowser::Chown(CSession &session, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    const CTransStringArray &names = call.trans.StringArrayNames();
    const char *szUser = names.GetAt(0).Data();
    const char *szGroup = names.GetAt(1).Data();
    // An unknown name leaves its id as it is, without an error.
    uid_t nUid = static_cast<uid_t>(-1);
    gid_t nGid = static_cast<gid_t>(-1);
    if (szUser && *szUser)
        if (const passwd *pUser = getpwnam(szUser))
            nUid = pUser->pw_uid;
    if (szGroup && *szGroup)
        if (const group *pGroup = getgrnam(szGroup))
            nGid = pGroup->gr_gid;
    ChangeOutcome(session, call, szPath, ChangeOwnerKeepingMode(szPath, nUid, nGid));
}

void CBrowser::Chmod(CSession &session, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    ChangeOutcome(session, call, szPath, chmod(szPath, static_cast<mode_t>(call.trans.UIntCount1())));
}

void CBrowser::ReadBinary(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    const unsigned nOffset = call.trans.UIntOffset();
    const unsigned nLength = call.trans.UIntLength();
    if (!ExamineRegular(call, szPath))
        return;
    TraceChunk("Reading Binary File Section", szPath, nOffset, nLength);
    if (nLength > READ_CHUNK_MAX) {
        call.Fail("Length %u is more than one reply can carry (%u bytes at most)", nLength, unsigned(READ_CHUNK_MAX));
        call.trans.AddLength(nLength);
        return;
    }
    // A link or a FIFO put in the file's place since it was examined is refused, never waited on.
    CDescriptor file(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        const int nErrno = errno;
        if (nErrno == ELOOP)
            NotRegular(call, szPath, nErrno);
        else
            ReadChunkFailed(call, szPath, nErrno, nLength);
        return;
    }
    struct stat info;
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        NotRegular(call, szPath, 0);
        return;
    }
    const std::unique_ptr<unsigned char[]> pData(new (std::nothrow) unsigned char[nLength ? nLength : 1]);
    if (!pData) {
        ReadChunkFailed(call, szPath, ENOMEM, nLength);
        return;
    }
    const ssize_t nRead = ReadAt(file.Get(), pData.get(), nLength, off_t(nOffset));
    if (nRead < 0) {
        ReadChunkFailed(call, szPath, errno, nLength);
        return;
    }
    call.trans.AddBinarySection(pData.get(), int(nRead));
    call.trans.AddLength(unsigned(nRead));
    call.bSuccess = 1;
}

void CBrowser::WriteBinary(CSession &, BrowseCall &call)
{
    const char *szPath = call.trans.StringAddress();
    const unsigned nOffset = call.trans.UIntOffset();
    const unsigned nLength = call.trans.UIntLength();
    const unsigned nCarried = call.trans.CarriedSection();
    TraceChunk("Writing Binary File Section", szPath, nOffset, nLength);
    // Nothing is written unless every byte to write came with the request. The Section's count word
    // is not used: Length says how many of the bytes it carries are written, and an absent field
    // carries none (Length 0 with no field is an empty upload: the file is made).
    if (nLength > nCarried) {
        if (call.trans.GetUINTArray(SVR_IC_BINARY_SECTION).GetSize() < 1)
            call.Fail("No Section data to write into %s", szPath);
        else
            call.Fail("Length %u is more than the %u bytes sent", nLength, nCarried);
        return;
    }
    CDescriptor file(open(szPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
    int nErrno = 0;
    if (!file.Valid() || !WriteSection(call.trans, file.Get(), nLength, off_t(nOffset)))
        nErrno = errno;
    if (file.Valid() && close(file.Release()) != 0 && nErrno == 0)
        nErrno = errno;
    if (nErrno != 0) {
        FileErrorBlock("Error writing file", szPath, "r+", nErrno);
        ChunkError(call, nErrno);
        return;
    }
    call.bSuccess = 1;
}
