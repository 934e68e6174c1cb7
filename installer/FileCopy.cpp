/*
 * CReplacementFile writes files in four stages: Open makes a temporary file beside the target,
 * Write appends to it, and Commit sets mode and owner, syncs, closes and renames it over the
 * target. The destructor unlinks any temporary file that was never renamed. CopyFile drives that
 * sequence from a source descriptor, either byte for byte or through ReplaceAll. ReplaceWithLink
 * builds a link under numbered names of its own and renames it into place. Fail keeps the errno
 * and status text of a failure for callers.
 */
#include "installer/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "installer/Output.h"

namespace {

std::string DirectoryOf(const std::string &strPath)
{
    // "a" gives ".", "/a" gives "/" and "/d/a" gives "/d", so the temporary name always lands in
    // the target's own directory.
    const std::size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

std::string ReplaceAll(const std::string &strLine, const std::string &strToken, const std::string &strReplacement)
{
    // An empty token would match at every position without advancing, so the line comes back
    // unchanged.
    if (strToken.empty())
        return strLine;
    std::string strOut;
    std::size_t nFrom = 0, nAt;
    while ((nAt = strLine.find(strToken, nFrom)) != std::string::npos) {
        strOut.append(strLine, nFrom, nAt - nFrom);
        strOut += strReplacement;
        // Searching resumes after the matched token, so inserted text is never searched; token
        // "aa" in "aaa" is replaced once and leaves the last "a".
        nFrom = nAt + strToken.size();
    }
    strOut.append(strLine, nFrom, std::string::npos);
    return strOut;
}

// A token to replace in every line, or none for a byte-for-byte copy.
struct Replacement {
    // Both are references to CopyAsciiFile's arguments, so a Replacement must not outlive that
    // call.
    const std::string &strToken;
    const std::string &strText;
};

bool CopyFile(const std::string &strSource, const std::string &strTarget, mode_t mode,
              const Replacement *pReplacement, std::string &strStatus)
{
    strStatus.clear();
    const CDescriptor fdSource(open(strSource.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fdSource.Valid()) {
        strStatus = Format("Error opening %s - %s", strSource.c_str(), own_strerror(errno));
        return false;
    }
    CReplacementFile target(strTarget);
    if (!target.Open()) {
        strStatus = target.Status();
        return false;
    }
    char buffer[4096];
    std::string strPending;  // the text copy's unfinished line
    for (;;) {
        const ssize_t nRead = read(fdSource.Get(), buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0) {
            strStatus = Format("Error reading %s - %s", strSource.c_str(), own_strerror(errno));
            return false;
        }
        if (nRead == 0)
            break;
        bool bWritten = true;
        if (pReplacement == nullptr) {
            bWritten = target.Write(buffer, static_cast<std::size_t>(nRead));
        } else {
            strPending.append(buffer, static_cast<std::size_t>(nRead));
            // Only text up to the last newline read so far is replaced and written; the rest waits
            // for the next read, so a token split across two 4096-byte reads is still found.
            const std::size_t nLineEnd = strPending.rfind('\n');
            if (nLineEnd != std::string::npos) {
                bWritten = target.Write(ReplaceAll(strPending.substr(0, nLineEnd + 1), pReplacement->strToken,
                                                   pReplacement->strText));
                strPending.erase(0, nLineEnd + 1);
            }
        }
        if (!bWritten) {
            strStatus = target.Status();
            return false;
        }
    }
    // The final part without a line end is still held here and is written after end of file.
    if (pReplacement != nullptr && !target.Write(ReplaceAll(strPending, pReplacement->strToken, pReplacement->strText))) {
        strStatus = target.Status();
        return false;
    }
    if (!target.Commit(mode, getuid(), getgid())) {
        strStatus = target.Status();
        return false;
    }
    return true;
}

}  // namespace

CReplacementFile::~CReplacementFile()
{
    // The descriptor is closed before the unlink; m_strTemporary is empty after a successful
    // Commit, so a committed target is never removed.
    m_fd.Reset();
    if (!m_strTemporary.empty())
        unlink(m_strTemporary.c_str());
}

bool CReplacementFile::Fail(bool bCreating)
{
    // errno is captured before the formatting calls run, so Errno() reports the failing call's
    // cause.
    m_nErrno = errno;
    m_strStatus = bCreating ? Format("Error creating %s - %s", m_strTarget.c_str(), own_strerror(m_nErrno))
                            : Format("Error writing to %s -  %s", m_strTarget.c_str(), own_strerror(m_nErrno));
    return false;
}

bool CReplacementFile::Open()
{
    std::string strTemplate = DirectoryOf(m_strTarget) + "/.talvik_tmp_XXXXXX";
    // mkostemp fills in the XXXXXX within the string's own buffer, so strTemplate ends up holding
    // the name actually created.
    const int fd = mkostemp(&strTemplate[0], O_CLOEXEC);
    if (fd < 0)
        return Fail(true);
    m_fd.Reset(fd);
    m_strTemporary = strTemplate;
    return true;
}

bool CReplacementFile::Write(const char *pData, std::size_t nSize)
{
    while (nSize > 0) {
        const ssize_t nWritten = write(m_fd.Get(), pData, nSize);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0) {
            // A write of zero bytes sets no errno, so EIO is set to give the status a cause.
            if (nWritten == 0)
                errno = EIO;
            return Fail(false);
        }
        pData += nWritten;
        nSize -= static_cast<std::size_t>(nWritten);
    }
    return true;
}

bool CReplacementFile::Commit(mode_t mode, uid_t uid, gid_t gid)
{
    // fchown can clear set-user-ID and set-group-ID bits, so fchmod follows it. fsync comes before
    // the rename so the content is on disk before the name points at it. Release hands the
    // descriptor to close, so a close error is checked and the destructor does not close it again.
    if (fchown(m_fd.Get(), uid, gid) != 0 || fchmod(m_fd.Get(), mode) != 0 || fsync(m_fd.Get()) != 0 ||
        close(m_fd.Release()) != 0)
        return Fail(false);
    // After a failed rename, m_strTemporary still names the file, so the destructor removes it.
    if (rename(m_strTemporary.c_str(), m_strTarget.c_str()) != 0)
        return Fail(true);
    m_strTemporary.clear();
    return true;
}

bool ReplaceWithLink(const std::string &strPath, const std::string &strTarget, std::string &strStatus)
{
    // Made under a fresh name beside the path, then renamed over it.
    for (unsigned nTry = 0;; nTry++) {
        const std::string strTemporary =
            DirectoryOf(strPath) + Format("/.talvik_tmp_%ld_%u", static_cast<long>(getpid()), nTry);
        if (symlink(strTarget.c_str(), strTemporary.c_str()) == 0) {
            if (rename(strTemporary.c_str(), strPath.c_str()) == 0)
                return true;
            const int nErrno = errno;
            unlink(strTemporary.c_str());
            // errno is restored after the unlink so the status names the rename's cause, not the
            // cleanup's.
            errno = nErrno;
        }
        if (errno != EEXIST || nTry == 99) {
            strStatus = Format("Error creating %s - %s", strPath.c_str(), own_strerror(errno));
            return false;
        }
    }
}

bool CopyBinaryFile(const std::string &strSource, const std::string &strTarget, mode_t mode, std::string &strStatus)
{
    return CopyFile(strSource, strTarget, mode, nullptr, strStatus);
}

bool CopyAsciiFile(const std::string &strSource, const std::string &strTarget, mode_t mode,
                   const std::string &strToken, const std::string &strReplacement, std::string &strStatus)
{
    const Replacement replacement{strToken, strReplacement};
    return CopyFile(strSource, strTarget, mode, &replacement, strStatus);
}
