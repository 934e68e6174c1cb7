#include "platform/UserNamespace.h"

#include <sys/stat.h>

bool InFirstUserNamespace()
{
    // The inode number the kernel gives the first user namespace; every other has one of its own.
    constexpr ino_t FIRST_USER_NAMESPACE_INODE = 0xEFFFFFFDu;
    struct stat info;
    return stat("/proc/self/ns/user", &info) == 0 && info.st_ino == FIRST_USER_NAMESPACE_INODE;
}
