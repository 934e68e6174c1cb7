#include "agent/TextWrite.h"

#include "agent/TextLines.h"
#include "common/TransString.h"
#include "platform/Descriptor.h"
#include "platform/DescriptorName.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileFlags.h"
#include "platform/FileHolders.h"
#include "platform/FileSpace.h"
#include "platform/MountedFiles.h"
#include "platform/OverflowIds.h"
#include "platform/TemporaryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

namespace
{
// The new and scratch files' names begin so; the same prefix finds those that killed writes left.
constexpr const char *TEMP_PREFIX = ".talvik_tmp_";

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

// The file open as fd and the directory that holds it, found once they are asked for.
struct CTarget {
    CTarget(const char *szTargetPath, int targetFd) : szPath(szTargetPath), fd(targetFd) {}

    const char *szPath;
    int fd;
    bool bReadable = false;  // fd is open for reading too
    struct stat info {};
    bool bDirSought = false;
    CDescriptor dir;      // open to new names, when found
    std::string strName;  // the file's name in it

    // The directory, when it is found and lets names be made and removed (a name made in an
    // append-only directory could never be removed again); -1 otherwise.
    int Directory()
    {
        if (!bDirSought) {
            bDirSought = true;
            dir = FileDirectory(szPath, fd, info, strName);
            if (dir.Valid() && !DirectoryNamesChangeable(dir.Get()))
                dir.Reset();
        }
        return dir.Get();
    }
};

// The path opened for the write, as the agent always opened it; bMade when this open made the file.
// First as a new name only, so the write knows whether the name is its own. A name that is there is
// opened as before, creation allowed, so the kernel's checks for creating opens (planted files in
// sticky directories) still apply; a link that led nowhere just before makes its file there.
CDescriptor OpenTarget(const char *szPath, bool &bMade)
{
    constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    CDescriptor file(open(szPath, OPEN_FLAGS | O_EXCL, 0666));
    bMade = file.Valid();
    if (bMade || errno != EEXIST)
        return file;
    // Whether the name leads to a file, looked at without opening it for anything.
    const CDescriptor there(open(szPath, O_PATH | O_CLOEXEC));
    const bool bLeadsNowhere = !there.Valid() && errno == ENOENT;
    file.Reset(open(szPath, OPEN_FLAGS, 0666));
    // One that someone else made and wrote to meanwhile is not this write's to remove.
    struct stat made;
    bMade = bLeadsNowhere && file.Valid() && fstat(file.Get(), &made) == 0 && S_ISREG(made.st_mode) &&
            made.st_size == 0;
    return file;
}

// The file this write made, to be removed should the write fail: its directory and name, found by
// device and inode through the path or the kernel's name for it (the file a link pointed at).
struct CMadeFile {
    CDescriptor dir;
    std::string strName;
    struct stat info;

    void Remove() const
    {
        struct stat now;
        // Only while the name is still that file's.
        if (dir.Valid() && fstatat(dir.Get(), strName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == info.st_dev && now.st_ino == info.st_ino)
            unlinkat(dir.Get(), strName.c_str(), 0);
    }
};

// The lease that keeps others out of the file while it is written: taken where the file may be
// replaced, given back when the write is done.
struct CAlone {
    int fd = -1;
    ~CAlone()
    {
        if (fd >= 0)
            LetOthersIn(fd);
    }
    bool Take(int fileFd)
    {
        if (HoldAlone(fileFd) != HOLDERS_NONE)
            return false;
        fd = fileFd;
        return true;
    }
};

// Whether a new file could keep all the file is, and nobody else holds it, checked cheapest first;
// from the look for holders on, nobody else can open it until alone is given back.
bool Replaceable(CTarget &target, CAlone &alone)
{
    const struct stat &info = target.info;
    // A replacement would part other names from the file (or name one that has none), or give it the
    // overflow id for an owner this user namespace cannot name.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || ShownAsOverflow(info.st_uid, info.st_gid))
        return false;
    // Attributes this process is not shown could not be copied: they stay only in the file itself.
    if (!SeesEveryExtendedAttribute() || target.Directory() < 0)
        return false;
    // Whoever has the file open or mapped, or mounted anywhere, would keep the old one.
    return alone.Take(target.fd) && FileMounts(target.fd) == MOUNTS_NONE;
}

// Replaces the file by a new one with the lines, made beside it and renamed over it only when
// complete, and only while nobody has begun to open the old one: one that did waits in its open for
// the old file, which then stays. False when not done (the file is then as it was), with the error
// number of the step that failed (EBUSY where someone came).
bool ReplaceTextFile(CTarget &target, const CTransStringArray &lines, int &nErrno)
{
    nErrno = 0;
    const int fd = target.fd;
    // For the agent alone until it takes the file's facts, without a name until it is complete.
    CTemporaryFile temp(target.Directory(), TEMP_PREFIX, 0600, TEMP_UNNAMED_FIRST);
    // The per-file settings while it is empty, the text, then the owner, whose change takes set-id
    // bits away, the extended attributes (file capabilities are not given to the new content, as a
    // write takes them from the old), the file flags, and the mode last.
    if (!temp.Valid() || !CopyFileSettings(fd, temp.Get()) || !WriteTextLines(temp.Get(), lines) ||
        fchown(temp.Get(), target.info.st_uid, target.info.st_gid) != 0 || !CopyExtendedAttributes(fd, temp.Get()) ||
        !CopyFileFlags(fd, temp.Get()) || fchmod(temp.Get(), target.info.st_mode & 07777) != 0 ||
        !temp.Commit(target.strName.c_str(), [fd] { return StillAlone(fd); })) {
        nErrno = errno;
        return false;
    }
    return true;
}

// Writes the lines into a scratch file beside the file, whose blocks the file then takes over.
// bDone when the file has the text; otherwise the error number when the scratch file could not take
// the text (the file is as it was), or 0 when blocks cannot be shared here.
int WriteThroughScratch(CTarget &target, const CTransStringArray &lines, off_t nLength, bool &bDone)
{
    bDone = false;
    if (target.Directory() < 0)
        return 0;
    CTemporaryFile scratch(target.Directory(), TEMP_PREFIX, 0600, TEMP_UNNAMED_FIRST);
    if (!scratch.Valid())
        return 0;
    if (!WriteTextLines(scratch.Get(), lines))
        return errno;
    if (!CloneFileContent(target.fd, scratch.Get(), nLength))
        return 0;
    bDone = true;
    return 0;
}

// Writes the lines over the file where no room could be taken ahead: only when the free room covers
// what they need, keeping the old bytes they cover (where the file is open for reading) to write
// them back should the write fail. 0, or the error number with the file as it was.
int WriteOver(const CTarget &target, const CTransStringArray &lines, off_t nLength, bool bEveryBlockNew)
{
    const int fd = target.fd;
    switch (RoomForOverwrite(fd, nLength, bEveryBlockNew)) {
    case ROOM_SHORT:
        return ENOSPC;
    case ROOM_UNCOUNTED:
        return WriteTextLines(fd, lines) && ftruncate(fd, nLength) == 0 ? 0 : errno;
    case ROOM_ENOUGH:
        break;
    }
    struct stat before;
    if (fstat(fd, &before) != 0)
        return errno;
    const size_t nKept = size_t(std::min(before.st_size, nLength));
    std::unique_ptr<char[]> pOld(target.bReadable ? new (std::nothrow) char[nKept ? nKept : 1] : nullptr);
    if (pOld && ReadAt(fd, pOld.get(), nKept, 0) != ssize_t(nKept))
        pOld.reset();
    if (WriteTextLines(fd, lines) && ftruncate(fd, nLength) == 0)
        return 0;
    const int nErrno = errno;
    if (pOld && WriteAt(fd, pOld.get(), nKept, 0))
        ftruncate(fd, before.st_size);
    return nErrno;
}

// Writes the lines into the file through its open descriptor, as the rules say: 0, or the error
// number. nReplaceErrno is why its replacement failed (0 when none was tried).
int WriteInPlace(CTarget &target, const CTransStringArray &lines, int nReplaceErrno)
{
    const int fd = target.fd;
    if (!S_ISREG(target.info.st_mode))
        return WriteTextLines(fd, lines) ? 0 : errno;
    const off_t nLength = LinesLength(lines);
    if (!SpaceReservable(fd, nLength)) {
        if (SpaceShort(nReplaceErrno))
            return nReplaceErrno;
        bool bDone = false;
        const int nErrno = WriteThroughScratch(target, lines, nLength, bDone);
        if (bDone || nErrno != 0)
            return nErrno;
        return WriteOver(target, lines, nLength, true);
    }
    switch (ReserveFileSpace(fd, nLength)) {
    case SPACE_FAILED:
        return errno;
    case SPACE_NOT_KEPT:
        return WriteOver(target, lines, nLength, false);
    case SPACE_RESERVED:
        break;
    }
    return WriteTextLines(fd, lines) && ftruncate(fd, nLength) == 0 ? 0 : errno;
}
} // namespace

LinesWrite WriteTextFile(const char *szPath, const CTransStringArray &lines)
{
    LinesWrite result;
    bool bMade = false;
    CDescriptor file = OpenTarget(szPath, bMade);
    CTarget target(szPath, file.Get());
    if (!file.Valid() || fstat(file.Get(), &target.info) != 0) {
        result.nErrno = errno;
        result.bOpened = file.Valid();
        return result;
    }
    result.bOpened = true;
    CMadeFile made;
    int nReplaceErrno = 0;
    if (bMade) {
        made.info = target.info;
        made.dir = FileDirectory(szPath, file.Get(), target.info, made.strName);
        result.nErrno = WriteTextLines(file.Get(), lines) ? 0 : errno;
    } else {
        // A regular file is worked through one descriptor that reads too, where this process may
        // read it: the lease is given only to a file's one descriptor, and while it is held no other
        // can be opened, the old bytes' to put back among them.
        if (S_ISREG(target.info.st_mode)) {
            CDescriptor both(ReopenDescriptor(file.Get(), O_RDWR | O_NONBLOCK));
            if (both.Valid()) {
                file = std::move(both);
                target.fd = file.Get();
                target.bReadable = true;
            }
        }
        CAlone alone;
        if (!Replaceable(target, alone) || !ReplaceTextFile(target, lines, nReplaceErrno))
            result.nErrno = WriteInPlace(target, lines, nReplaceErrno);
    }
    // A full disk may show only when the file is closed.
    if (close(file.Release()) != 0 && result.nErrno == 0)
        result.nErrno = errno;
    if (bMade && result.nErrno != 0)
        made.Remove();
    return result;
}
