#include "platform/DescriptorName.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

bool DescriptorName(int fd, std::string &strPath)
{
    char szSelf[64];
    snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", fd);
    char szName[PATH_MAX + 1];
    const ssize_t nLength = readlink(szSelf, szName, PATH_MAX);
    if (nLength < 0)
        return false;
    strPath.assign(szName, size_t(nLength));
    return true;
}
