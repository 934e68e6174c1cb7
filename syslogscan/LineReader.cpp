/*
 * CFdHolder owns one descriptor and closes it when destroyed or overwritten. CLineReader keeps
 * bytes m_nStart to m_nEnd of its buffer pending; Next looks there for a line end and calls Fill,
 * which moves them to the front and appends one read, when more are needed. The rest of an
 * over-long line is dropped in skipping mode.
 */
#include "syslogscan/LineReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CFdHolder::~CFdHolder()
{
    if (m_nFd >= 0)
        close(m_nFd);
}

CFdHolder &CFdHolder::operator=(CFdHolder &&other) noexcept
{
    if (this != &other) {
        if (m_nFd >= 0)
            close(m_nFd);
        m_nFd = other.Release();
    }
    return *this;
}

int CFdHolder::Release()
{
    const int nFd = m_nFd;
    m_nFd = -1;
    return nFd;
}

namespace {
// Big reads keep the system-call count low on log files of many megabytes.
constexpr std::size_t kReadChunk = 1 << 20;
}

CLineReader::CLineReader(std::size_t nMaxLine)
    : m_nMaxLine(nMaxLine), m_buf(std::max(kReadChunk, 2 * (nMaxLine + 1)))
{
}

int CLineReader::Open(const char *pszPath)
{
    CFdHolder fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return 0;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    // Members change only after every check passed, so a failed Open leaves the reader's previous
    // file in place.
    m_fd = std::move(fd);
    m_nStart = m_nEnd = 0;
    m_bSkipping = m_bEof = false;
    m_nError = 0;
    return 1;
}

bool CLineReader::Fill()
{
    if (m_bEof)
        return false;
    if (m_nStart > 0) {
        std::memmove(m_buf.data(), m_buf.data() + m_nStart, m_nEnd - m_nStart);
        m_nEnd -= m_nStart;
        m_nStart = 0;
    }
    for (;;) {
        const ssize_t n = read(m_fd.Get(), m_buf.data() + m_nEnd, m_buf.size() - m_nEnd);
        if (n > 0) {
            m_nEnd += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 is the end of the file and records no error; either way every later Fill
        // returns false at once.
        m_nError = n < 0 ? errno : 0;
        m_bEof = true;
        return false;
    }
}

bool CLineReader::Next(std::string_view &line)
{
    for (;;) {
        const char *pFirst = m_buf.data() + m_nStart;
        const std::size_t nPending = m_nEnd - m_nStart;

        if (m_bSkipping) {
            const void *pEnd = std::memchr(pFirst, '\n', nPending);
            if (pEnd != nullptr) {
                m_nStart += static_cast<std::size_t>(static_cast<const char *>(pEnd) - pFirst) + 1;
                m_bSkipping = false;
                continue;
            }
            // While skipping nothing is kept: every pending byte belongs to the cut line.
            m_nStart = m_nEnd = 0;
            if (!Fill())
                return false;
            continue;
        }

        // A line end within the first nMaxLine + 1 bytes ends a line that fits.
        const void *pEnd = std::memchr(pFirst, '\n', std::min(nPending, m_nMaxLine + 1));
        if (pEnd != nullptr) {
            const std::size_t nLen = static_cast<std::size_t>(static_cast<const char *>(pEnd) - pFirst);
            line = std::string_view(pFirst, nLen);
            m_nStart += nLen + 1;
            return true;
        }
        // With a limit of 4, pending "abcdefg" and no line end in its first 5 bytes gives "abcd",
        // then skips to the next line end.
        if (nPending > m_nMaxLine) {
            line = std::string_view(pFirst, m_nMaxLine);
            m_nStart += m_nMaxLine;
            m_bSkipping = true;
            return true;
        }
        if (m_bEof) {
            if (nPending == 0)
                return false;
            line = std::string_view(pFirst, nPending);
            m_nStart = m_nEnd;
            return true;
        }
        // A failing Fill sets m_bEof, so the next pass hands out a last line without a line end,
        // or ends.
        Fill();
    }
}
