// The browser's operations on files: text files read and written as lines, chunks read and written at
// an offset, removal, creation, renaming, owner and mode changes; and the session's text-file members
// that the scripts share.
#include "agent/Browser.h"

#include "agent/Session.h"
#include "common/Log.h"
#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"
#include "platform/DescriptorName.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileFlags.h"
#include "platform/FileSpace.h"
#include "platform/OverflowIds.h"
#include "platform/OwnerChange.h"
#include "platform/TemporaryFile.h"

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
// How writing a text file went: the error number (0 when done) and whether the file opened.
struct LinesWrite {
    int nErrno = 0;
    bool bOpened = false;
    const char *Title() const { return bOpened ? "Error writing file" : "Error creating file"; }
};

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

// The bytes the lines take in a file: each line and its line feed.
off_t LinesLength(const CTransStringArray &lines)
{
    off_t nLength = 0;
    for (int i = 0; i < lines.GetSize(); ++i)
        nLength += off_t(lines.GetAt(i).Size()) + 1;
    return nLength;
}

bool SpaceShort(int nErrno)
{
    return nErrno == ENOSPC || nErrno == EDQUOT;
}

// Writes the lines into the file open as fd (facts in info), over what it holds: 0, or the error
// number. Room for the whole text is taken first and the file is cut to its new length only after
// the text is in, so a full disk leaves the old content. Where room cannot be taken the file is
// emptied first, as the agent always emptied it (a file of /proc, a file system without the
// means); unless the room was what the replacement lacked (nReplaceErrno): then the old content
// stays and that is the answer. What is not a regular file (a FIFO, a device) is simply written.
int WriteInPlace(int fd, const struct stat &info, const CTransStringArray &lines, int nReplaceErrno)
{
    if (!S_ISREG(info.st_mode))
        return WriteTextLines(fd, lines) ? 0 : errno;
    const off_t nLength = LinesLength(lines);
    switch (ReserveFileSpace(fd, nLength)) {
    case SPACE_FAILED:
        return errno;
    case SPACE_NOT_KEPT:
        if (SpaceShort(nReplaceErrno))
            return nReplaceErrno;
        return ftruncate(fd, 0) == 0 && WriteTextLines(fd, lines) ? 0 : errno;
    case SPACE_RESERVED:
        break;
    }
    return WriteTextLines(fd, lines) && ftruncate(fd, nLength) == 0 ? 0 : errno;
}

// szPath cut into its directory and its last name ("." for a path without a directory).
void SplitPath(const std::string &strPath, std::string &strDir, std::string &strName)
{
    const size_t nSlash = strPath.rfind('/');
    strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    strDir = nSlash == std::string::npos ? "." : strPath.substr(0, nSlash ? nSlash : 1);
}

// The directory of strPath when strPath's last name, taken as it is (not followed), is the file
// described by info; invalid otherwise. strName gets that last name.
CDescriptor DirectoryHolding(const std::string &strPath, const struct stat &info, std::string &strName)
{
    std::string strDir;
    SplitPath(strPath, strDir, strName);
    CDescriptor dir(open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat entry;
    if (dir.Valid() &&
        (fstatat(dir.Get(), strName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_dev != info.st_dev ||
         entry.st_ino != info.st_ino))
        dir.Reset();
    return dir;
}

// The directory that holds the file open as fd, and the file's name in it, checked by device and
// inode: the path's own directory when the path's last name is the file itself, else the directory
// of the name the kernel gives the descriptor (the path's last name is a link). Invalid when neither
// leads to the file.
CDescriptor FileDirectory(const char *szPath, int fd, const struct stat &info, std::string &strName)
{
    CDescriptor dir = DirectoryHolding(szPath, info, strName);
    std::string strKernelName;
    if (!dir.Valid() && DescriptorName(fd, strKernelName) && !strKernelName.empty() && strKernelName[0] == '/')
        dir = DirectoryHolding(strKernelName, info, strName);
    return dir;
}

// Replaces the file open as fd (facts in info), which szPath led to, by a new file with the lines,
// made beside it and renamed over it only when complete; the file is left as it was otherwise.
// Done only where the new file keeps all the old one was: a regular file with no other name, its
// directory found and open to new names, its owner one this process can name and give, every
// extended attribute (file capabilities aside) and file flag copied. False when not done, nErrno
// then the error number of the step that failed (0 when the file is none to replace).
bool ReplaceTextFile(const char *szPath, int fd, const struct stat &info, const CTransStringArray &lines, int &nErrno)
{
    nErrno = 0;
    // A replacement would part other names from the file (or name one that has none), or give it the
    // overflow id for an owner this user namespace cannot name.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || ShownAsOverflow(info.st_uid, info.st_gid))
        return false;
    // Attributes this process is not shown could not be copied: they stay only in the file itself.
    if (!SeesEveryExtendedAttribute())
        return false;
    std::string strName;
    const CDescriptor dir = FileDirectory(szPath, fd, info, strName);
    // A name made in an append-only directory could never be removed again.
    if (!dir.Valid() || !DirectoryNamesChangeable(dir.Get()))
        return false;
    // For the agent alone until it takes the file's facts, without a name until it is complete.
    CTemporaryFile temp(dir.Get(), ".talvik_tmp_", 0600, TEMP_UNNAMED_FIRST);
    // The text, then the owner, whose change takes set-id bits away, the extended attributes (file
    // capabilities are not given to the new content, as a write takes them from the old), the file
    // flags, and the mode last.
    if (!temp.Valid() || !WriteTextLines(temp.Get(), lines) || fchown(temp.Get(), info.st_uid, info.st_gid) != 0 ||
        !CopyExtendedAttributes(fd, temp.Get()) || !CopyFileFlags(fd, temp.Get()) ||
        fchmod(temp.Get(), info.st_mode & 07777) != 0 || !temp.Commit(strName.c_str())) {
        nErrno = errno;
        return false;
    }
    return true;
}

// Removes the name szPath that the write made for the file described by info, if it still is that
// file's.
void RemoveMadeName(const char *szPath, const struct stat &info)
{
    struct stat now;
    if (lstat(szPath, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino)
        unlink(szPath);
}

// Writes the lines into szPath. The path is opened as the agent always opened it for a text write
// (created when free, links followed, without waiting on a FIFO), so the kernel decides what may be
// written and a refusal is the answer. A name the open made gets the lines and, when they do not all
// fit, goes again. A file that was there is replaced whole, so the old content stays whole until the
// new one is complete (ReplaceTextFile); where a replacement cannot keep all the file was, or cannot
// be made, the lines are written in place through the open descriptor (WriteInPlace).
LinesWrite WriteTextFile(const char *szPath, const CTransStringArray &lines)
{
    LinesWrite result;
    constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    // First as a new name only, so the write knows whether the name is its own.
    CDescriptor file(open(szPath, OPEN_FLAGS | O_EXCL, 0666));
    const bool bMade = file.Valid();
    if (!bMade && errno == EEXIST)
        file.Reset(open(szPath, OPEN_FLAGS, 0666));
    struct stat info;
    if (!file.Valid() || fstat(file.Get(), &info) != 0) {
        result.nErrno = errno;
        result.bOpened = file.Valid();
        return result;
    }
    result.bOpened = true;
    int nReplaceErrno = 0;
    if (bMade || !ReplaceTextFile(szPath, file.Get(), info, lines, nReplaceErrno))
        result.nErrno = WriteInPlace(file.Get(), info, lines, nReplaceErrno);
    // A full disk may show only when the file is closed.
    if (close(file.Release()) != 0 && result.nErrno == 0)
        result.nErrno = errno;
    if (bMade && result.nErrno != 0)
        RemoveMadeName(szPath, info);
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

// Reads up to nLength bytes at nOffset, to the end of the file at most; the bytes read, or -1.
ssize_t ReadAt(int fd, unsigned char *pData, size_t nLength, off_t nOffset)
{
    size_t nDone = 0;
    while (nDone < nLength) {
        const ssize_t nRead = pread(fd, pData + nDone, nLength - nDone, nOffset + off_t(nDone));
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0)
            return -1;
        if (nRead == 0)
            break;
        nDone += size_t(nRead);
    }
    return ssize_t(nDone);
}

// Writes all nLength bytes at nOffset (a gap past the end reads as zero bytes); false with errno.
bool WriteAt(int fd, const unsigned char *pData, size_t nLength, off_t nOffset)
{
    size_t nDone = 0;
    while (nDone < nLength) {
        const ssize_t nWritten = pwrite(fd, pData + nDone, nLength - nDone, nOffset + off_t(nDone));
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten < 0)
            return false;
        if (nWritten == 0) {
            errno = EIO;
            return false;
        }
        nDone += size_t(nWritten);
    }
    return true;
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
