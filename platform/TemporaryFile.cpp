#include "platform/TemporaryFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{
constexpr int NAME_TRIES = 16;
constexpr size_t NAME_DIGITS = 12;
// A named file not written to for this long is left from a process that was killed.
constexpr time_t STALE_SECONDS = 60;

// The prefix and 12 random hexadecimal digits; false with errno when the random source failed.
bool RandomName(const std::string &strPrefix, std::string &strName)
{
    unsigned char aRandom[6];
    for (size_t nDone = 0; nDone < sizeof aRandom;) {
        const ssize_t nGot = getrandom(aRandom + nDone, sizeof aRandom - nDone, 0);
        if (nGot < 0 && errno != EINTR)
            return false;
        if (nGot > 0)
            nDone += size_t(nGot);
    }
    char szDigits[16];
    snprintf(szDigits, sizeof szDigits, "%02x%02x%02x%02x%02x%02x", aRandom[0], aRandom[1], aRandom[2],
             aRandom[3], aRandom[4], aRandom[5]);
    strName = strPrefix + szDigits;
    return true;
}

// Whether szName is the prefix and 12 lower-case hexadecimal digits.
bool IsTemporaryName(const std::string &strPrefix, const char *szName)
{
    if (strlen(szName) != strPrefix.size() + NAME_DIGITS || strncmp(szName, strPrefix.c_str(), strPrefix.size()) != 0)
        return false;
    for (const char *p = szName + strPrefix.size(); *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

// Removes from the directory the named files that processes killed before their rename left there:
// regular files of one name, named with the prefix and 12 digits, not written to for a minute
// before now (a file that is younger may be another process's, still being written). Now is the
// file system's own time (that of a file just made there), which other hosts sharing it write too.
void RemoveStaleFiles(int dirFd, const std::string &strPrefix, time_t now)
{
    const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *pDir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!pDir) {
        if (fd >= 0)
            close(fd);
        return;
    }
    while (const dirent *pEntry = readdir(pDir)) {
        struct stat info;
        if (IsTemporaryName(strPrefix, pEntry->d_name) &&
            fstatat(fd, pEntry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_nlink == 1 && now - info.st_mtime > STALE_SECONDS)
            unlinkat(fd, pEntry->d_name, 0);
    }
    closedir(pDir);
}

// Gives the file open as fd, which has no name, the name szName in the directory dirFd. The
// descriptor itself serves where the kernel lets this process link it; otherwise its name under
// /proc does. False with errno (EEXIST when the name is taken).
bool LinkUnnamed(int fd, int dirFd, const char *szName)
{
    if (linkat(fd, "", dirFd, szName, AT_EMPTY_PATH) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    const int nRefused = errno;
    char szSelf[64];
    snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, szSelf, dirFd, szName, AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, the first refusal says why.
    if (errno == ENOENT)
        errno = nRefused;
    return false;
}
} // namespace

CTemporaryFile::CTemporaryFile(int dirFd, const std::string &strPrefix, mode_t mode, TempKind eKind)
    : m_dirFd(dirFd), m_strPrefix(strPrefix)
{
    bool bTried = false;
    if (eKind == TEMP_UNNAMED_FIRST) {
        m_file.Reset(openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
        // Only a file system (or a kernel) without unnamed files gets a named one instead.
        bTried = m_file.Valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL);
    }
    for (int nTry = 0; !bTried && nTry < NAME_TRIES && !m_file.Valid(); ++nTry) {
        if (!RandomName(strPrefix, m_strName))
            break;
        m_file.Reset(openat(dirFd, m_strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!m_file.Valid() && errno != EEXIST)
            break;
    }
    if (!m_file.Valid()) {
        const int nError = errno;
        m_strName.clear();
        errno = nError;
        return;
    }
    // Once it is made, those that killed writes left there go.
    struct stat made;
    if (eKind == TEMP_UNNAMED_FIRST && fstat(m_file.Get(), &made) == 0)
        RemoveStaleFiles(dirFd, strPrefix, made.st_mtime);
}

CTemporaryFile::~CTemporaryFile()
{
    m_file.Reset();
    if (!m_strName.empty())
        unlinkat(m_dirFd, m_strName.c_str(), 0);
}

bool CTemporaryFile::GiveName()
{
    std::string strName;
    for (int nTry = 0; nTry < NAME_TRIES; ++nTry) {
        if (!RandomName(m_strPrefix, strName))
            return false;
        if (LinkUnnamed(m_file.Get(), m_dirFd, strName.c_str())) {
            m_strName = strName;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool CTemporaryFile::Commit(const char *szName, const std::function<bool()> &stillWanted)
{
    if (fsync(m_file.Get()) != 0 || (m_strName.empty() && !GiveName()) || close(m_file.Release()) != 0)
        return false;
    if (!stillWanted)
        return Rename(szName);
    const auto unwanted = [] {
        errno = EBUSY;
        return false;
    };
    if (!stillWanted())
        return unwanted();
    if (renameat2(m_dirFd, m_strName.c_str(), m_dirFd, szName, RENAME_EXCHANGE) != 0) {
        // A file system that cannot exchange names, or the name gone meanwhile: renamed over, when
        // still wanted.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT)
            return false;
        return stillWanted() ? Rename(szName) : unwanted();
    }
    // The old file now has the former name of this one.
    SyncDirectory();
    if (!stillWanted() && renameat2(m_dirFd, m_strName.c_str(), m_dirFd, szName, RENAME_EXCHANGE) == 0) {
        SyncDirectory();
        return unwanted();
    }
    unlinkat(m_dirFd, m_strName.c_str(), 0);
    m_strName.clear();
    return true;
}

bool CTemporaryFile::Rename(const char *szName)
{
    if (renameat(m_dirFd, m_strName.c_str(), m_dirFd, szName) != 0)
        return false;
    m_strName.clear();
    SyncDirectory();
    return true;
}

// The renames reach the disk with the directory.
void CTemporaryFile::SyncDirectory() const
{
    const CDescriptor dir(openat(m_dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid())
        fsync(dir.Get());
}
