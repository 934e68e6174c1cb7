/*
 * Copies the extended attributes of one open file onto another and tells whether this process is
 * shown them all. ReadSized serves every size-then-fill call. Names splits a flistxattr list into
 * a set. CopyExtendedAttributes removes the target's names that the source lacks, then reads and
 * sets each source value. SeesEveryExtendedAttribute needs an effective CAP_SYS_ADMIN from capget
 * and InFirstUserNamespace.
 */
#include "platform/ExtendedAttributes.h"

#include "platform/UserNamespace.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/xattr.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace
{
// Reads something whose size may change between asking and reading: fill(buffer, size) as
// flistxattr or fgetxattr do. False with errno.
template <typename Fill>
bool ReadSized(Fill fill, std::string &strData)
{
    for (;;) {
        const ssize_t nSize = fill(nullptr, 0);
        if (nSize < 0)
            return false;
        std::vector<char> data(size_t(nSize) + 1);
        const ssize_t nRead = fill(data.data(), data.size());
        if (nRead >= 0) {
            strData.assign(data.data(), size_t(nRead));
            return true;
        }
        // ERANGE means the data grew after its size was asked, so the loop asks again.
        if (errno != ERANGE)
            return false;
    }
}

// The names of the file's extended attributes; none where its file system keeps none.
bool Names(int fd, std::set<std::string> &names)
{
    names.clear();
    std::string strList;
    if (!ReadSized([fd](char *pBuffer, size_t nSize) { return flistxattr(fd, pBuffer, nSize); }, strList))
        return errno == ENOTSUP;
    // Each name ends in a NUL, so "user.a\0user.b\0" gives {user.a, user.b}; empty pieces are
    // skipped.
    for (size_t nStart = 0; nStart < strList.size();) {
        const size_t nEnd = strList.find('\0', nStart);
        const size_t nStop = nEnd == std::string::npos ? strList.size() : nEnd;
        if (nStop > nStart)
            names.insert(strList.substr(nStart, nStop - nStart));
        nStart = nStop + 1;
    }
    return true;
}
} // namespace

bool CopyExtendedAttributes(int fromFd, int toFd)
{
    std::set<std::string> from, to;
    if (!Names(fromFd, from) || !Names(toFd, to))
        return false;
    // Because capabilities are left out of the source set, any the target has are removed by the
    // next loop.
    from.erase(XATTR_NAME_CAPS);
    for (const std::string &strName : to)
        if (from.count(strName) == 0 && fremovexattr(toFd, strName.c_str()) != 0 && errno != ENODATA)
            return false;
    for (const std::string &strName : from) {
        std::string strValue;
        const auto get = [&](char *pBuffer, size_t nSize) { return fgetxattr(fromFd, strName.c_str(), pBuffer, nSize); };
        if (!ReadSized(get, strValue) || fsetxattr(toFd, strName.c_str(), strValue.data(), strValue.size(), 0) != 0)
            return false;
    }
    return true;
}

namespace
{
bool HasSystemAdministration()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // A pid of 0 in the header means the calling process; CAP_TO_INDEX and CAP_TO_MASK pick
    // CAP_SYS_ADMIN's word and bit.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}
} // namespace

bool SeesEveryExtendedAttribute()
{
    return HasSystemAdministration() && InFirstUserNamespace();
}
