#include "syslogscan/SyslogScan.h"

#include "syslogscan/LineReader.h"

#include <cstring>
#include <dirent.h>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kOutputBlock = 256 * 1024;   // see COutputBlock

// White space as the C library's isspace sees it in the "C" locale, looked up by byte value: the
// word scan runs over every record.
struct CSpaceTable {
    constexpr CSpaceTable() : m_abSpace()
    {
        for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            m_abSpace[c] = true;
    }
    bool m_abSpace[256];
};
constexpr CSpaceTable kSpaces;

inline bool IsSpace(char c)
{
    return kSpaces.m_abSpace[static_cast<unsigned char>(c)];
}

// ASCII lower case, which is what tolower does in the "C" locale the program runs in.
inline char LowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The word at or after nPos (empty when none is left); nPos moves to the end of the word.
inline std::string_view NextWord(std::string_view line, std::size_t &nPos)
{
    std::size_t nBegin = nPos;
    while (nBegin < line.size() && IsSpace(line[nBegin]))
        ++nBegin;
    std::size_t nEnd = nBegin;
    while (nEnd < line.size() && !IsSpace(line[nEnd]))
        ++nEnd;
    nPos = nEnd;
    return line.substr(nBegin, nEnd - nBegin);
}

// A record field holds at most kRecordFieldMax characters of its word.
inline std::string_view Field(std::string_view word)
{
    return word.substr(0, kRecordFieldMax);
}

// Records are gathered in a block and written with one call when the block is full: a write per
// record would cost more than reading and parsing it.
class COutputBlock {
public:
    explicit COutputBlock(std::FILE *pOut) : m_pOut(pOut), m_buf(kOutputBlock) {}
    ~COutputBlock() { Flush(); }
    COutputBlock(const COutputBlock &) = delete;
    COutputBlock &operator=(const COutputBlock &) = delete;

    // Makes room for nBytes more; the pieces that follow must fit in them.
    void Reserve(std::size_t nBytes)
    {
        if (m_buf.size() - m_nUsed < nBytes) {
            Flush();
            if (m_buf.size() < nBytes)
                m_buf.resize(nBytes);
        }
    }
    template <std::size_t N>
    void Put(const char (&acText)[N])   // a fixed text, copied without a library call
    {
        std::memcpy(m_buf.data() + m_nUsed, acText, N - 1);
        m_nUsed += N - 1;
    }
    void Put(std::string_view piece)
    {
        if (piece.empty())
            return;   // an empty view may carry no address at all
        std::memcpy(m_buf.data() + m_nUsed, piece.data(), piece.size());
        m_nUsed += piece.size();
    }
    void Flush()
    {
        if (m_nUsed > 0)
            std::fwrite(m_buf.data(), 1, m_nUsed, m_pOut);
        m_nUsed = 0;
    }

private:
    std::FILE *m_pOut;
    std::vector<char> m_buf;
    std::size_t m_nUsed = 0;
};

// A file that fails part-way is noted on standard error, apart from the listing.
void NoteReadError(const CLineReader &reader, std::string_view path)
{
    if (reader.Error() != 0)
        std::fprintf(stderr, "syslogscan: error reading %.*s: %s\n", static_cast<int>(path.size()), path.data(),
                     std::strerror(reader.Error()));
}

// Opens a file for reading, or prints "Cannot open <path>".
int OpenOrNote(const CScanContext &ctx, CLineReader &reader, const char *pszPath)
{
    if (reader.Open(pszPath))
        return 1;
    std::fprintf(ctx.m_pOut, "Cannot open %s\n", pszPath);
    return 0;
}

// Hands each line of a filter or configuration file to onLine; 0 when the file cannot be opened.
template <typename LineFn>
int ForEachLine(const CScanContext &ctx, const char *pszPath, std::size_t nMaxLine, LineFn &&onLine)
{
    CLineReader reader(nMaxLine);
    if (!OpenOrNote(ctx, reader, pszPath))
        return 0;
    std::string_view line;
    while (reader.Next(line))
        onLine(line);
    NoteReadError(reader, pszPath);
    return 1;
}

struct DirCloser {
    void operator()(DIR *pDir) const { closedir(pDir); }
};
using DirHolder = std::unique_ptr<DIR, DirCloser>;

// Prints the records of a file already opened in the reader.
void PrintRecords(const CScanContext &ctx, CLineReader &reader, const std::string &strPath)
{
    const std::size_t nSlash = strPath.rfind('/');
    const std::string_view name =
        nSlash == std::string::npos ? std::string_view(strPath) : std::string_view(strPath).substr(nSlash + 1);

    // The file lines and the date label are the same for every record of the file.
    std::string strHead;
    strHead.append("FI : ").append(name).append("\nPA : ").append(strPath).append("\nDA : ");
    static constexpr char kHostLabel[] = "\nSY : ", kTagLabel[] = "\nTG : ", kMessageLabel[] = "\nMS : ",
                          kEndMark[] = "\n@\n";
    // The two blanks of the date, the labels and the end mark.
    static constexpr std::size_t kRecordFixedSize =
        2 + sizeof kHostLabel - 1 + sizeof kTagLabel - 1 + sizeof kMessageLabel - 1 + sizeof kEndMark - 1;

    COutputBlock out(ctx.m_pOut);
    std::string_view line;
    while (reader.Next(line)) {
        std::size_t nPos = 0;
        const std::string_view month = NextWord(line, nPos);
        const std::string_view day = NextWord(line, nPos);
        const std::string_view time = NextWord(line, nPos);
        const std::string_view host = NextWord(line, nPos);
        const std::string_view tagWord = NextWord(line, nPos);
        if (tagWord.empty())
            continue;   // fewer than five words: not a record

        // The message begins one character behind the fifth word itself, wherever else its text
        // may occur earlier in the line (a host "cron1" holds the tag "cron").
        const std::string_view message = nPos < line.size() ? line.substr(nPos + 1) : std::string_view();
        const std::string_view tag = Field(tagWord.substr(0, tagWord.find(':')));
        const std::string_view hostField = Field(host);

        if (ctx.m_bFiltering) {
            if (!ctx.m_strSystem.empty() && !StringContains(hostField, ctx.m_strSystem))
                continue;
            if (!ctx.m_strTag.empty() && !StringContains(tag, ctx.m_strTag))
                continue;
            if (!ctx.m_strMessage.empty() && !StringContains(message, ctx.m_strMessage))
                continue;
        }

        const std::string_view monthField = Field(month), dayField = Field(day), timeField = Field(time);
        out.Reserve(strHead.size() + monthField.size() + dayField.size() + timeField.size() + hostField.size() +
                    tag.size() + message.size() + kRecordFixedSize);
        out.Put(strHead);
        out.Put(monthField);
        out.Put(" ");
        out.Put(dayField);
        out.Put(" ");
        out.Put(timeField);
        out.Put(kHostLabel);
        out.Put(hostField);
        out.Put(kTagLabel);
        out.Put(tag);
        out.Put(kMessageLabel);
        out.Put(message);
        out.Put(kEndMark);
    }
    out.Flush();
    NoteReadError(reader, strPath);
}

}  // namespace

int ParseStartupFile(CScanContext &ctx, const char *pszPath)
{
    return ForEachLine(ctx, pszPath, kConfigLineMax, [&ctx](std::string_view line) {
        std::size_t nPos = 0;
        const std::string_view keyword = NextWord(line, nPos);
        std::string *pFilter = keyword == "SYSTEM"    ? &ctx.m_strSystem
                               : keyword == "TAG"     ? &ctx.m_strTag
                               : keyword == "MESSAGE" ? &ctx.m_strMessage
                                                      : nullptr;
        if (pFilter == nullptr)
            return;
        std::string strValue(line.substr(nPos));
        MakeLowercase(strValue);
        TrimLeft(strValue);
        TrimRight(strValue);
        *pFilter = std::move(strValue);
        if (!pFilter->empty()) {
            ctx.m_bFiltering = true;
            std::fprintf(ctx.m_pOut, "# Token %.*s = %s\n", static_cast<int>(keyword.size()), keyword.data(),
                         pFilter->c_str());
        }
    });
}

int LoadFilenames(CScanContext &ctx, const char *pszPath)
{
    return ForEachLine(ctx, pszPath, kConfigLineMax, [&ctx](std::string_view line) {
        if (!line.empty() && line[0] == '#')
            return;
        std::size_t nPos = 0;
        NextWord(line, nPos);   // the selector
        const std::string_view action = NextWord(line, nPos);
        // Only local files: "@host", user lists, "/dev/..." and "-/path" are not read.
        if (action.empty() || action[0] != '/' || action.substr(0, 5) == "/dev/")
            return;
        ProcessAction(ctx, std::string(action));
    });
}

void ProcessAction(CScanContext &ctx, const std::string &strPath)
{
    static constexpr std::string_view kDated = "syslog.dated";
    const std::size_t nAt = strPath.find(kDated);
    if (nAt == std::string::npos) {
        ProcessFile(ctx, strPath);
        return;
    }
    const std::size_t nDirEnd = nAt + kDated.size();
    const std::string strDir = strPath.substr(0, nDirEnd);
    // The rest begins behind the character that follows the directory, normally its "/".
    const std::string strRest = nDirEnd < strPath.size() ? strPath.substr(nDirEnd + 1) : std::string();

    const DirHolder dir(opendir(strDir.c_str()));
    if (!dir) {
        std::fprintf(ctx.m_pOut, "# Cannot open %s\n", strDir.c_str());
        return;
    }
    CLineReader reader(kLogLineMax);
    while (const dirent *pEntry = readdir(dir.get())) {
        const std::string_view name = pEntry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string strFile = strDir;
        strFile.append(1, '/').append(name).append(1, '/').append(strRest);
        // A date directory without this file (or an entry that is no directory) is simply passed.
        if (reader.Open(strFile.c_str()))
            PrintRecords(ctx, reader, strFile);
    }
}

void ProcessFile(CScanContext &ctx, const std::string &strPath)
{
    CLineReader reader(kLogLineMax);
    if (OpenOrNote(ctx, reader, strPath.c_str()))
        PrintRecords(ctx, reader, strPath);
}

void TrimLeft(std::string &str)
{
    const std::size_t nFirst = str.find_first_not_of(' ');
    if (nFirst != std::string::npos)
        str.erase(0, nFirst);
}

void TrimRight(std::string &str)
{
    str.erase(str.find_last_not_of(' ') + 1);
}

void MakeLowercase(std::string &str)
{
    for (char &c : str)
        c = LowerChar(c);
}

int StringContains(std::string_view subject, std::string_view filter)
{
    if (filter.size() > subject.size())
        return 0;
    const std::size_t nLast = subject.size() - filter.size();
    for (std::size_t i = 0; i <= nLast; ++i) {
        std::size_t j = 0;
        while (j < filter.size() && LowerChar(subject[i + j]) == LowerChar(filter[j]))
            ++j;
        if (j == filter.size())
            return 1;
    }
    return 0;
}
