/*
 * Validates option and answer values with plain character scans and stat calls; each function
 * keeps no state and changes nothing on the host.
 */
#include "installer/Checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "installer/Output.h"
#include "installer/Settings.h"

std::string DirectoryTextProblem(const std::string &strDir)
{
    if (strDir.empty() || strDir[0] != '/')
        return "Invalid directory specification - must start with a /";
    for (const char c : strDir) {
        if (std::iscntrl(static_cast<unsigned char>(c)))
            return "Invalid directory name - control characters are not allowed";
        if (c == '\'')
            return "Invalid directory name - a single quote is not allowed";
    }
    return std::string();
}

std::string DirectoryStateProblem(const std::string &strDir)
{
    struct stat dir, kit;
    // Any stat failure passes, not only a missing path; stat follows links, so a link to a
    // directory is judged by the directory it leads to.
    if (stat(strDir.c_str(), &dir) != 0)
        return std::string();
    if (!S_ISDIR(dir.st_mode))
        return Format("%s is not a directory", strDir.c_str());
    // The current directory is taken as the kit's and matched by device and inode, so another path
    // to the same directory is caught as well.
    if (stat(".", &kit) == 0 && kit.st_dev == dir.st_dev && kit.st_ino == dir.st_ino)
        return Format("%s is the kit directory - the kit cannot be installed into itself", strDir.c_str());
    if (dir.st_uid != geteuid())
        return Format("%s is owned by another user", strDir.c_str());
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Format("%s is writable by group or others", strDir.c_str());
    return std::string();
}

std::string KeyProblem(const std::string &strKey)
{
    if (strKey.size() > kMaxKey)
        return Format("a key may hold at most %zu characters", kMaxKey);
    return std::string();
}

unsigned PortNumber(const std::string &strText, bool bStrict)
{
    std::size_t nPos = 0;
    if (!bStrict)
        while (nPos < strText.size() && std::isspace(static_cast<unsigned char>(strText[nPos])))
            nPos++;
    unsigned long nPort = 0;
    std::size_t nDigits = 0;
    for (; nPos < strText.size() && std::isdigit(static_cast<unsigned char>(strText[nPos])); nPos++, nDigits++) {
        // Checking after each digit stops the value long before unsigned long could overflow:
        // "70000" goes 7, 70, 700, 7000, then 70000 fails.
        nPort = nPort * 10 + static_cast<unsigned long>(strText[nPos] - '0');
        if (nPort > 65535)
            return 0;
    }
    // A lone "0" reads one digit with value 0 and so comes back as 0, a refusal; leading zeros
    // pass, so "07300" is 7300.
    if (nDigits == 0 || (bStrict && nPos != strText.size()))
        return 0;
    return static_cast<unsigned>(nPort);
}
