/* A stand-in that watches how a program under test makes its files last: loaded before the
 * program's libraries, it notes every fsync and fdatasync of a directory or a regular file (by
 * device and inode) and every rename (by the new name as the program gave it) in the file that
 * JOM_TEST_SYNC_LOG names, one line each, before the call is made:
 *
 *   sync-dir <device>:<inode>
 *   sync-file <device>:<inode>
 *   rename <new name>
 *
 * With JOM_TEST_STOP_AT_FILE_SYNC set, the program stops (SIGSTOP) at the sync of a regular file,
 * once it is noted: the test then ends it there, as a crash would; with JOM_TEST_STOP_AT_RENAME set, it
 * stops so at a rename, once it is noted. With JOM_TEST_NO_UNNAMED_FILES
 * set, a file without a name (O_TMPFILE) cannot be made, as on a file system that has none (NFS
 * ...): the open fails with EOPNOTSUPP. With JOM_TEST_NO_EXCHANGE set, two names cannot be exchanged,
 * as on a file system that cannot (NFS ...): renameat2 with RENAME_EXCHANGE fails with EINVAL at once,
 * unnoted. With JOM_TEST_QUOTA set to "<device>:<inode>:<bytes>", a write
 * to that file that would reach past <bytes> fails with EDQUOT, as a quota stops a file from growing
 * while it lets its blocks be written over. The calls themselves are the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static void Note(const char *szText, int nLength)
{
    const char *szPath = getenv("JOM_TEST_SYNC_LOG");
    if (!szPath || nLength <= 0)
        return;
    const int nSaved = errno;
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, szText, (size_t)nLength) < 0) {
        }
        close(fd);
    }
    errno = nSaved;
}

static void NoteSync(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)))
        return;
    char szLine[128];
    const int nLength = snprintf(szLine, sizeof szLine, "%s %llu:%llu\n", S_ISDIR(info.st_mode) ? "sync-dir" : "sync-file",
                                 (unsigned long long)info.st_dev, (unsigned long long)info.st_ino);
    Note(szLine, nLength);
    if (S_ISREG(info.st_mode) && getenv("JOM_TEST_STOP_AT_FILE_SYNC"))
        raise(SIGSTOP);
}

static void NoteRename(const char *szNew)
{
    char szLine[4200];
    const int nLength = snprintf(szLine, sizeof szLine, "rename %s\n", szNew);
    Note(szLine, nLength < (int)sizeof szLine ? nLength : (int)sizeof szLine - 1);
    if (getenv("JOM_TEST_STOP_AT_RENAME"))
        raise(SIGSTOP);
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int fsync(int fd)
{
    NoteSync(fd);
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd)
{
    NoteSync(fd);
    return REAL("fdatasync", int (*)(int))(fd);
}

int rename(const char *szOld, const char *szNew)
{
    NoteRename(szNew);
    return REAL("rename", int (*)(const char *, const char *))(szOld, szNew);
}

int renameat(int oldDirFd, const char *szOld, int newDirFd, const char *szNew)
{
    NoteRename(szNew);
    return REAL("renameat", int (*)(int, const char *, int, const char *))(oldDirFd, szOld, newDirFd, szNew);
}

int renameat2(int oldDirFd, const char *szOld, int newDirFd, const char *szNew, unsigned nFlags)
{
    if ((nFlags & RENAME_EXCHANGE) && getenv("JOM_TEST_NO_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    NoteRename(szNew);
    return REAL("renameat2", int (*)(int, const char *, int, const char *, unsigned))(oldDirFd, szOld, newDirFd,
                                                                                     szNew, nFlags);
}

int openat(int dirFd, const char *szPath, int nFlags, ...)
{
    mode_t mode = 0;
    if ((nFlags & O_CREAT) || (nFlags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, nFlags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if ((nFlags & O_TMPFILE) == O_TMPFILE && getenv("JOM_TEST_NO_UNNAMED_FILES")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return REAL("openat", int (*)(int, const char *, int, ...))(dirFd, szPath, nFlags, mode);
}

/* The same call where files are opened with 64-bit offsets. */
int openat64(int dirFd, const char *szPath, int nFlags, ...) __attribute__((alias("openat")));

/* Whether a write of nBytes at nOffset to fd would take the quota's file past its limit. */
static int OverQuota(int fd, off_t nOffset, size_t nBytes)
{
    const char *szQuota = getenv("JOM_TEST_QUOTA");
    unsigned long long nDevice = 0, nInode = 0, nLimit = 0;
    struct stat info;
    if (!szQuota || sscanf(szQuota, "%llu:%llu:%llu", &nDevice, &nInode, &nLimit) != 3)
        return 0;
    const int nSaved = errno;
    const int bOver = fstat(fd, &info) == 0 && (unsigned long long)info.st_dev == nDevice &&
                      (unsigned long long)info.st_ino == nInode && nOffset >= 0 &&
                      (unsigned long long)nOffset + nBytes > nLimit;
    errno = nSaved;
    return bOver;
}

ssize_t write(int fd, const void *pData, size_t nBytes)
{
    if (getenv("JOM_TEST_QUOTA") && OverQuota(fd, lseek(fd, 0, SEEK_CUR), nBytes)) {
        errno = EDQUOT;
        return -1;
    }
    return REAL("write", ssize_t (*)(int, const void *, size_t))(fd, pData, nBytes);
}

ssize_t pwrite(int fd, const void *pData, size_t nBytes, off_t nOffset)
{
    if (OverQuota(fd, nOffset, nBytes)) {
        errno = EDQUOT;
        return -1;
    }
    return REAL("pwrite", ssize_t (*)(int, const void *, size_t, off_t))(fd, pData, nBytes, nOffset);
}

/* The same call where files are written with 64-bit offsets. */
ssize_t pwrite64(int fd, const void *pData, size_t nBytes, off_t nOffset) __attribute__((alias("pwrite")));
