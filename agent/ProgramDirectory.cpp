/*
 * Keeps the program's directory in one static buffer: SetProgramDirectory computes it from the
 * invoked path and the start-up directory, ProgramDirectory and ProgramFile read it, and
 * ProgramDirectoryInode caches its stat inode until the next SetProgramDirectory clears that
 * cache.
 */
#include "agent/ProgramDirectory.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

static char s_szProgramDir[PROGRAM_PATH_SIZE] = "";
static unsigned long s_ulInode = 0;  // 0: not yet known

// Drops empty and "." components ("/opt/./agent//" is "/opt/agent"). ".." stays: without
// resolving links it cannot be taken away.
static std::string Tidy(const std::string &strPath)
{
    std::string strResult;
    size_t nStart = 0;
    // Runs up to size() inclusive so the part after the last '/' is taken too; a trailing '/'
    // yields an empty last part, which is dropped.
    while (nStart <= strPath.size()) {
        size_t nEnd = strPath.find('/', nStart);
        if (nEnd == std::string::npos)
            nEnd = strPath.size();
        const std::string strPart = strPath.substr(nStart, nEnd - nStart);
        if (!strPart.empty() && strPart != ".") {
            if (!strResult.empty() || strPath[0] == '/')
                strResult += '/';
            strResult += strPart;
        }
        nStart = nEnd + 1;
    }
    if (strResult.empty())
        return strPath[0] == '/' ? "/" : ".";
    return strResult;
}

int SetProgramDirectory(const char *szExe, const char *szCwd)
{
    const char *pSlash = szExe != nullptr ? strrchr(szExe, '/') : nullptr;
    std::string strDir;
    if (pSlash == nullptr) {
        strDir = szCwd != nullptr ? szCwd : "";
    } else {
        // Keeps the trailing '/': "./agent/TalvikJOMAgent" started in /opt becomes
        // "/opt/./agent/", which Tidy turns into "/opt/agent".
        strDir.assign(szExe, pSlash + 1 - szExe);
        if (szExe[0] != '/' && szCwd != nullptr && szCwd[0] != '\0')
            strDir = std::string(szCwd) + "/" + strDir;
        strDir = Tidy(strDir);
    }
    if (strDir.size() >= sizeof s_szProgramDir)
        return 0;
    memcpy(s_szProgramDir, strDir.c_str(), strDir.size() + 1);
    // A new directory may be another inode, so the cached one is forgotten and looked up again on
    // the next call.
    s_ulInode = 0;
    return 1;
}

const char *ProgramDirectory()
{
    return s_szProgramDir;
}

unsigned long ProgramDirectoryInode()
{
    if (s_ulInode == 0) {
        struct stat st;
        if (stat(s_szProgramDir[0] != '\0' ? s_szProgramDir : ".", &st) == 0)
            s_ulInode = static_cast<unsigned long>(st.st_ino);
    }
    return s_ulInode;
}

int ProgramFile(const char *szName, char *szPath, size_t nSize)
{
    if (nSize > PROGRAM_PATH_SIZE)
        nSize = PROGRAM_PATH_SIZE;
    const size_t nDir = strlen(s_szProgramDir);
    const char *szSeparator = nDir == 0 || s_szProgramDir[nDir - 1] == '/' ? "" : "/";
    const int nLength = snprintf(szPath, nSize, "%s%s%s", s_szProgramDir, szSeparator, szName);
    // snprintf returns the length it wanted to write, so a value of nSize or more means the path
    // was cut.
    return nLength >= 0 && static_cast<size_t>(nLength) < nSize;
}
