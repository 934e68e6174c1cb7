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

// Collects the pieces of ReadTextLines into the list, counting what they take in a reply.
class CPieceSink
{
public:
    CPieceSink(CTransStringArray &lines, size_t nMaxBytes) : m_lines(lines), m_nMaxBytes(nMaxBytes) {}

    // False once the list would pass its bound.
    bool Take(const std::string &strPiece)
    {
        if (strPiece.empty() || strPiece[0] == '\0')
            return true;
        size_t nLength = strnlen(strPiece.data(), strPiece.size());
        if (strPiece[nLength - 1] == '\n')
            --nLength;
        m_nBytes += ListEntryBytes(nLength);
        if (m_nBytes > m_nMaxBytes)
            return false;
        m_strLine.assign(strPiece, 0, nLength);
        m_lines.SetAt(m_lines.GetSize(), m_strLine.c_str());
        return true;
    }

private:
    CTransStringArray &m_lines;
    const size_t m_nMaxBytes;
    size_t m_nBytes = 0;
    std::string m_strLine;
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
    lines.SetSize(0);
    CPieceSink sink(lines, nMaxBytes);
    std::vector<char> block(IO_BLOCK);
    std::string strPiece;
    strPiece.reserve(TEXT_PIECE_MAX);
    for (;;) {
        const ssize_t nRead = read(fd, block.data(), block.size());
        if (nRead < 0) {
            if (errno == EINTR)
                continue;
            lines.SetSize(0);
            return false;
        }
        if (nRead == 0)
            break;
        const char *p = block.data();
        const char *const pEnd = p + nRead;
        while (p < pEnd) {
            const size_t nRoom = TEXT_PIECE_MAX - strPiece.size();
            const size_t nScan = std::min(nRoom, size_t(pEnd - p));
            const char *pFeed = static_cast<const char *>(memchr(p, '\n', nScan));
            const size_t nTake = pFeed ? size_t(pFeed - p) + 1 : nScan;
            strPiece.append(p, nTake);
            p += nTake;
            if (pFeed || strPiece.size() == TEXT_PIECE_MAX) {
                if (!sink.Take(strPiece)) {
                    lines.SetSize(0);
                    bTooLarge = true;
                    return false;
                }
                strPiece.clear();
            }
        }
    }
    if (!sink.Take(strPiece)) {
        lines.SetSize(0);
        bTooLarge = true;
        return false;
    }
    return true;
}
