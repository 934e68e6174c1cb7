#include "agent/TextLines.h"

#include "common/TransString.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr size_t IO_BLOCK = 64 * 1024;

// Writes all of it; a write that makes no progress is an I/O error.
bool WriteAll(int fd, const char *pData, size_t nBytes)
{
    while (nBytes > 0) {
        const ssize_t nWritten = write(fd, pData, nBytes);
        if (nWritten < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (nWritten == 0) {
            errno = EIO;
            return false;
        }
        pData += nWritten;
        nBytes -= size_t(nWritten);
    }
    return true;
}

// Cuts bytes into the pieces of ReadTextLines and collects them into the list, counting what they
// take in a reply.
class CLineSplitter
{
public:
    CLineSplitter(CTransStringArray &lines, size_t nMaxBytes) : m_lines(lines), m_nMaxBytes(nMaxBytes)
    {
        m_lines.SetSize(0);
        m_strPiece.reserve(TEXT_PIECE_MAX);
    }

    // False once the list would pass its bound (the list is then emptied).
    bool Feed(const char *p, size_t nBytes)
    {
        // Text without zero bytes never takes fewer bytes in the list than in the file, so only a
        // file of dropped pieces (a sparse one) can pass the bound here: it is not read to its end.
        m_nRead += nBytes;
        if (m_nRead > m_nMaxBytes) {
            m_lines.SetSize(0);
            return false;
        }
        const char *const pEnd = p + nBytes;
        while (p < pEnd) {
            const size_t nScan = std::min(TEXT_PIECE_MAX - m_strPiece.size(), size_t(pEnd - p));
            const char *pFeed = static_cast<const char *>(memchr(p, '\n', nScan));
            const size_t nTake = pFeed ? size_t(pFeed - p) + 1 : nScan;
            m_strPiece.append(p, nTake);
            p += nTake;
            if ((pFeed || m_strPiece.size() == TEXT_PIECE_MAX) && !TakePiece())
                return false;
        }
        return true;
    }
    // The last line, which may lack its line feed.
    bool Finish() { return TakePiece(); }

private:
    bool TakePiece()
    {
        if (m_strPiece.empty() || m_strPiece[0] == '\0') {
            m_strPiece.clear();
            return true;
        }
        size_t nLength = strnlen(m_strPiece.data(), m_strPiece.size());
        if (m_strPiece[nLength - 1] == '\n')
            --nLength;
        m_nBytes += ListEntryBytes(nLength);
        if (m_nBytes > m_nMaxBytes) {
            m_lines.SetSize(0);
            return false;
        }
        m_strPiece[nLength] = '\0';
        m_lines.SetAt(m_lines.GetSize(), m_strPiece.c_str());
        m_strPiece.clear();
        return true;
    }

    CTransStringArray &m_lines;
    const size_t m_nMaxBytes;
    size_t m_nBytes = 0;  // what the elements take in a reply's list
    size_t m_nRead = 0;   // bytes fed
    std::string m_strPiece;
};
} // namespace

bool WriteTextLines(int fd, const CTransStringArray &lines)
{
    std::string strBlock;
    strBlock.reserve(IO_BLOCK);
    for (int i = 0; i < lines.GetSize(); ++i) {
        const CTransString &line = lines.GetAt(i);
        if (line.Size() > 0)
            strBlock.append(line.Data(), size_t(line.Size()));
        strBlock += '\n';
        if (strBlock.size() >= IO_BLOCK) {
            if (!WriteAll(fd, strBlock.data(), strBlock.size()))
                return false;
            strBlock.clear();
        }
    }
    return WriteAll(fd, strBlock.data(), strBlock.size());
}

bool ReadTextLines(int fd, CTransStringArray &lines, size_t nMaxBytes, bool &bTooLarge)
{
    bTooLarge = false;
    CLineSplitter splitter(lines, nMaxBytes);
    std::vector<char> block(IO_BLOCK);
    for (;;) {
        const ssize_t nRead = read(fd, block.data(), block.size());
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0) {
            lines.SetSize(0);
            return false;
        }
        if (nRead == 0)
            break;
        if (!splitter.Feed(block.data(), size_t(nRead))) {
            bTooLarge = true;
            return false;
        }
    }
    bTooLarge = !splitter.Finish();
    return !bTooLarge;
}

bool TextToLines(const char *pData, size_t nBytes, CTransStringArray &lines, size_t nMaxBytes)
{
    CLineSplitter splitter(lines, nMaxBytes);
    return splitter.Feed(pData, nBytes) && splitter.Finish();
}

ssize_t ReadAt(int fd, void *pData, size_t nLength, off_t nOffset)
{
    size_t nDone = 0;
    while (nDone < nLength) {
        const ssize_t nRead = pread(fd, static_cast<char *>(pData) + nDone, nLength - nDone, nOffset + off_t(nDone));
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

bool WriteAt(int fd, const void *pData, size_t nLength, off_t nOffset)
{
    size_t nDone = 0;
    while (nDone < nLength) {
        const ssize_t nWritten =
            pwrite(fd, static_cast<const char *>(pData) + nDone, nLength - nDone, nOffset + off_t(nDone));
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
