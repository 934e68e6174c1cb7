#include "installer/ConfigUpdate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "installer/Checks.h"
#include "installer/FileCopy.h"
#include "installer/Output.h"

namespace {

struct FileCloser {
    void operator()(std::FILE *pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool IsConfigSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line (with its line end, when it has one) that sets one of the keys being written.
bool SetsWrittenKey(const std::string &strLine, const std::vector<ConfigRow> &rows)
{
    for (const ConfigRow &row : rows) {
        const std::size_t nKey = row.strKey.size();
        if (row.bWrite && strLine.size() > nKey && IsConfigSpace(strLine[nKey]) &&
            strLine.compare(0, nKey, row.strKey) == 0)
            return true;
    }
    return false;
}

// Calls take(line) for every line of the file, each with its line end when it has one. False when
// the file cannot be opened or read, with errno set.
template <typename Take>
bool ReadLines(const std::string &strPath, Take take)
{
    const FilePtr pFile(std::fopen(strPath.c_str(), "re"));
    if (!pFile)
        return false;
    std::string strLine;
    int nChar;
    errno = 0;
    while ((nChar = std::getc(pFile.get())) != EOF) {
        strLine += static_cast<char>(nChar);
        if (nChar == '\n') {
            take(strLine);
            strLine.clear();
        }
    }
    if (std::ferror(pFile.get())) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    if (!strLine.empty())
        take(strLine);
    return true;
}

}  // namespace

bool UpdateConfigFile(const std::string &strPath, const std::vector<ConfigRow> &rows, int &nErrno)
{
    nErrno = 0;
    struct stat old;
    std::string strNew;
    if (stat(strPath.c_str(), &old) != 0 || !ReadLines(strPath, [&](const std::string &strLine) {
            if (SetsWrittenKey(strLine, rows))
                strNew += "# ";
            strNew += strLine;
        })) {
        nErrno = errno;
        return false;
    }
    strNew += "\n#\n";
    for (const ConfigRow &row : rows)
        if (row.bWrite)
            strNew += row.strKey + "\t" + row.strValue + "\n";

    CReplacementFile file(strPath);
    if (!file.Open() || !file.Write(strNew) || !file.Commit(old.st_mode & 07777, old.st_uid, old.st_gid)) {
        nErrno = file.Errno();
        return false;
    }
    return true;
}

std::string ConfiguredPort(const std::string &strConfigPath)
{
    static const char szKey[] = "PORT_NO";
    std::string strPort;
    ReadLines(strConfigPath, [&](const std::string &strLine) {
        const std::size_t nAt = strLine.find(szKey);
        if (nAt == std::string::npos)
            return;
        const unsigned nPort = PortNumber(strLine.substr(nAt + std::strlen(szKey)), false);
        if (nPort != 0)
            strPort = Format("%u", nPort);
    });
    return strPort;
}
