// Bounded line reading from a file for the syslog scanner.
//
// A line is handed out without its line end and holds at most the reader's line limit in characters.
// The rest of a longer line is skipped up to its line end: it never comes back as a line of its own,
// so text deep inside one long log message cannot pass itself off as a record, and a configuration
// line cannot hide a second entry behind a long comment. A last line without a line end is still a
// line. Directories are refused at Open, as any file that cannot be read; a read error ends the
// lines and is kept for the caller to report.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

class CFdHolder {
public:
    CFdHolder() = default;
    explicit CFdHolder(int nFd) : m_nFd(nFd) {}
    ~CFdHolder();
    CFdHolder(const CFdHolder &) = delete;
    CFdHolder &operator=(const CFdHolder &) = delete;
    CFdHolder(CFdHolder &&other) noexcept : m_nFd(other.Release()) {}
    CFdHolder &operator=(CFdHolder &&other) noexcept;

    int Get() const { return m_nFd; }
    bool Valid() const { return m_nFd >= 0; }
    int Release();

private:
    int m_nFd = -1;
};

class CLineReader {
public:
    explicit CLineReader(std::size_t nMaxLine);

    // 1 when the path names a readable file that is not a directory, else 0 with errno set.
    int Open(const char *pszPath);

    // Next line, valid until the next call; false at the end of the file or after a read error.
    bool Next(std::string_view &line);

    // The errno of a read error that ended the file early, else 0.
    int Error() const { return m_nError; }

private:
    bool Fill();   // reads more bytes behind the pending ones; false when none came

    std::size_t m_nMaxLine;
    CFdHolder m_fd;
    std::vector<char> m_buf;
    std::size_t m_nStart = 0;   // first pending byte
    std::size_t m_nEnd = 0;     // one past the last pending byte
    bool m_bSkipping = false;   // inside the cut-off rest of an over-long line
    bool m_bEof = false;
    int m_nError = 0;
};
