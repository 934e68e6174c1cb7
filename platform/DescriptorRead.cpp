/*
 * Appends 16 KiB reads until end of file, resuming those a signal interrupted; any other failure
 * returns false, keeping what was appended.
 */
#include "platform/DescriptorRead.h"

#include <unistd.h>

#include <cerrno>

bool ReadToEnd(int fd, std::string &strData)
{
    char aBuffer[16384];
    for (;;) {
        const ssize_t nRead = read(fd, aBuffer, sizeof aBuffer);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0)
            return false;
        if (nRead == 0)
            return true;
        strData.append(aBuffer, size_t(nRead));
    }
}
