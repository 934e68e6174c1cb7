/*
 * Both functions go through the descriptor's entry under /proc/self/fd: one reads that link's
 * target, the other opens the entry anew, close-on-exec.
 */
#include "platform/DescriptorName.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace
{
void SelfName(int fd, char (&szSelf)[64])
{
    snprintf(szSelf, sizeof szSelf, "/proc/self/fd/%d", fd);
}
} // namespace

bool DescriptorName(int fd, std::string &strPath)
{
    char szSelf[64];
    SelfName(fd, szSelf);
    char szName[PATH_MAX + 1];
    // readlink adds no terminating null; its returned length bounds the copy.
    const ssize_t nLength = readlink(szSelf, szName, PATH_MAX);
    if (nLength < 0)
        return false;
    strPath.assign(szName, size_t(nLength));
    return true;
}

int ReopenDescriptor(int fd, int nFlags)
{
    char szSelf[64];
    SelfName(fd, szSelf);
    return open(szSelf, nFlags | O_CLOEXEC);
}
