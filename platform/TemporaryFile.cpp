#include "platform/TemporaryFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace
{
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
} // namespace

CTemporaryFile::CTemporaryFile(int dirFd, const std::string &strPrefix, mode_t mode) : m_dirFd(dirFd)
{
    for (int nTry = 0; nTry < 16 && !m_file.Valid(); ++nTry) {
        if (!RandomName(strPrefix, m_strName))
            break;
        m_file.Reset(openat(dirFd, m_strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!m_file.Valid() && errno != EEXIST)
            break;
    }
    if (!m_file.Valid()) {
        const int nError = errno;
        m_strName.clear();
        errno = nError;
    }
}

CTemporaryFile::~CTemporaryFile()
{
    m_file.Reset();
    if (!m_strName.empty())
        unlinkat(m_dirFd, m_strName.c_str(), 0);
}

bool CTemporaryFile::Commit(const char *szName)
{
    if (fsync(m_file.Get()) != 0 || close(m_file.Release()) != 0 ||
        renameat(m_dirFd, m_strName.c_str(), m_dirFd, szName) != 0)
        return false;
    m_strName.clear();
    return true;
}
