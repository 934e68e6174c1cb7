#include "installer/ConfigUpdate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "installer/Checks.h"
#include "installer/FileCopy.h"
#include "installer/Output.h"
#include "installer/Settings.h"

namespace {

struct FileCloser {
    void operator()(std::FILE *pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool IsConfigSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line (with its line end, when it has one) that sets the key, as the agent reads it: the key at
// the very start, then white space.
bool SetsKey(const std::string &strLine, const std::string &strKey)
{
    const std::size_t nKey = strKey.size();
    return strLine.size() > nKey && IsConfigSpace(strLine[nKey]) && strLine.compare(0, nKey, strKey) == 0;
}

bool SetsWrittenKey(const std::string &strLine, const std::vector<ConfigRow> &rows)
{
    for (const ConfigRow &row : rows)
        if (row.bWrite && SetsKey(strLine, row.strKey))
            return true;
    return false;
}

// The whole file. False when it cannot be opened or read, with errno set.
bool ReadWhole(const std::string &strPath, std::string &strText)
{
    const FilePtr pFile(std::fopen(strPath.c_str(), "re"));
    if (!pFile)
        return false;
    strText.clear();
    char buffer[4096];
    std::size_t nRead;
    errno = 0;
    while ((nRead = std::fread(buffer, 1, sizeof buffer, pFile.get())) > 0)
        strText.append(buffer, nRead);
    if (std::ferror(pFile.get())) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    return true;
}

// Calls take(line) for every line of the text, each with its line end when it has one.
template <typename Take>
void ForEachLine(const std::string &strText, Take take)
{
    for (std::size_t nFrom = 0; nFrom < strText.size();) {
        const std::size_t nEnd = std::min(strText.find('\n', nFrom), strText.size() - 1) + 1;
        take(strText.substr(nFrom, nEnd - nFrom));
        nFrom = nEnd;
    }
}

// The lines of the file, or none when it cannot be read.
template <typename Take>
void ForEachFileLine(const std::string &strPath, Take take)
{
    std::string strText;
    if (ReadWhole(strPath, strText))
        ForEachLine(strText, take);
}

}  // namespace

bool UpdateConfigFile(const std::string &strPath, const std::vector<ConfigRow> &rows, int &nErrno,
                      ConfigCopy *pBefore)
{
    nErrno = 0;
    // Through links to the file itself, which alone is replaced.
    const std::unique_ptr<char, void (*)(void *)> pszFile(realpath(strPath.c_str(), nullptr), std::free);
    struct stat old;
    if (!pszFile || stat(pszFile.get(), &old) != 0) {
        nErrno = errno;
        return false;
    }
    const std::string strFile = pszFile.get();
    std::string strOld;
    if (!S_ISREG(old.st_mode)) {
        nErrno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (!ReadWhole(strFile, strOld)) {
        nErrno = errno;
        return false;
    }
    std::string strNew;
    ForEachLine(strOld, [&](const std::string &strLine) {
        if (SetsWrittenKey(strLine, rows))
            strNew += "# ";
        strNew += strLine;
    });
    strNew += "\n#\n";
    for (const ConfigRow &row : rows)
        if (row.bWrite)
            strNew += row.strKey + "\t" + row.strValue + "\n";

    CReplacementFile file(strFile);
    if (!file.Open() || !file.Write(strNew) || !file.Commit(old.st_mode & 07777, old.st_uid, old.st_gid)) {
        nErrno = file.Errno();
        return false;
    }
    if (pBefore != nullptr) {
        pBefore->strPath = strPath;
        pBefore->file.kind = SavedEntry::FILE;
        pBefore->file.strPath = strFile;
        pBefore->file.strContent = strOld;
        pBefore->file.mode = old.st_mode & 07777;
        pBefore->file.uid = old.st_uid;
        pBefore->file.gid = old.st_gid;
    }
    return true;
}

bool RestoreConfigFile(const ConfigCopy &before, std::string &strStatus)
{
    return RestoreEntry(before.file, strStatus);
}

std::string ConfiguredPort(const std::string &strConfigPath)
{
    static const char szKey[] = "PORT_NO";
    std::string strPort;
    ForEachFileLine(strConfigPath, [&](const std::string &strLine) {
        const std::size_t nAt = strLine.find(szKey);
        if (nAt == std::string::npos)
            return;
        const unsigned nPort = PortNumber(strLine.substr(nAt + std::strlen(szKey)), false);
        if (nPort != 0)
            strPort = Format("%u", nPort);
    });
    return strPort;
}

unsigned AgentPort(const std::string &strConfigPath)
{
    static const std::string strKey = "PORT_NO";
    unsigned nPort = PortNumber(kDefaultPort, true);
    ForEachFileLine(strConfigPath, [&](const std::string &strLine) {
        if (!SetsKey(strLine, strKey))
            return;
        // A value that is no port leaves the earlier one, as the agent does.
        const unsigned nValue = PortNumber(strLine.substr(strKey.size()), false);
        if (nValue != 0)
            nPort = nValue;
    });
    return nPort;
}
