#include "platform/MountedFiles.h"

#include "platform/Descriptor.h"
#include "platform/DescriptorName.h"
#include "platform/DescriptorRead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{
// A mount as it is compared: its file system and the path of its root within it.
struct MountRoot {
    unsigned nMajor = 0;
    unsigned nMinor = 0;
    std::string strRoot;
    bool operator==(const MountRoot &other) const
    {
        return nMajor == other.nMajor && nMinor == other.nMinor && strRoot == other.strRoot;
    }
};

enum Listing { LISTED_NONE, LISTED_FOUND, LISTED_UNKNOWN, NOT_LISTED };

// The file's path within its file system: strPath, the kernel's name for it in this process's view,
// lies under the mount point strPoint of the mount whose root is strRoot. False when it does not.
bool PathWithinFileSystem(const std::string &strPath, const std::string &strPoint, const std::string &strRoot,
                          std::string &strWithin)
{
    std::string strRest;
    if (strPoint == "/") {
        strRest = strPath;
    } else if (strPath.compare(0, strPoint.size(), strPoint) == 0 &&
               (strPath.size() == strPoint.size() || strPath[strPoint.size()] == '/')) {
        strRest = strPath.substr(strPoint.size());
    } else {
        return false;
    }
    if (strRoot == "/")
        strWithin = strRest.empty() ? "/" : strRest;
    else
        strWithin = strRoot + strRest;
    return true;
}

// ---- The kernel's own lists of mount namespaces and mounts (Linux 6.12 on) ----

// The calls and their layouts, as the kernel defines them; the C library here names none of them.
constexpr long STATMOUNT_CALL = 457;
constexpr long LISTMOUNT_CALL = 458;
constexpr unsigned STATX_MOUNT_ID_UNIQUE = 0x4000;
constexpr uint64_t LIST_FROM_ROOT = ~uint64_t(0);
constexpr uint64_t STATMOUNT_SB_BASIC = 0x1;
constexpr uint64_t STATMOUNT_MNT_ROOT = 0x8;
constexpr uint64_t STATMOUNT_MNT_POINT = 0x10;

struct MountIdRequest {
    uint32_t nSize;
    uint32_t nSpare;
    uint64_t nMountId;
    uint64_t nParam;
    uint64_t nNamespaceId;
};

struct MountStatus {
    uint32_t nSize;
    uint32_t nOptions;
    uint64_t nMask;
    uint32_t nDevMajor;
    uint32_t nDevMinor;
    uint64_t nMagic;
    uint32_t nSuperFlags;
    uint32_t nFsType;
    uint64_t nMountId;
    uint64_t nParentId;
    uint32_t nMountIdOld;
    uint32_t nParentIdOld;
    uint64_t nAttributes;
    uint64_t nPropagation;
    uint64_t nPeerGroup;
    uint64_t nMaster;
    uint64_t nPropagateFrom;
    uint32_t nRootText;   // offsets into the strings after the fixed part
    uint32_t nPointText;
    uint64_t aSpare[50];
};

struct NamespaceInfo {
    uint32_t nSize;
    uint32_t nMounts;
    uint64_t nNamespaceId;
};

constexpr unsigned long NS_MNT_GET_INFO = _IOR(0xb7, 10, NamespaceInfo);
constexpr unsigned long NS_MNT_GET_NEXT = _IOR(0xb7, 11, NamespaceInfo);
constexpr unsigned long NS_MNT_GET_PREV = _IOR(0xb7, 12, NamespaceInfo);

// The mount nMountId of namespace nNamespace (0: this process's): its file system, root and mount
// point. False with errno.
bool StatMount(uint64_t nMountId, uint64_t nNamespace, uint64_t nWanted, MountRoot &mount, std::string *pPoint)
{
    MountIdRequest request{sizeof request, 0, nMountId, nWanted, nNamespace};
    std::vector<uint64_t> buffer(2048);
    for (;;) {
        const size_t nBytes = buffer.size() * sizeof buffer[0];
        if (syscall(STATMOUNT_CALL, &request, buffer.data(), nBytes, 0) == 0)
            break;
        if (errno != EOVERFLOW || nBytes >= (size_t(1) << 20))
            return false;
        buffer.resize(buffer.size() * 4);
    }
    MountStatus status;
    memcpy(&status, buffer.data(), sizeof status);
    const char *pBase = reinterpret_cast<const char *>(buffer.data()) + sizeof status;
    const size_t nStrings = buffer.size() * sizeof buffer[0] - sizeof status;
    const auto text = [&](uint32_t nOffset) {
        return nOffset < nStrings ? std::string(pBase + nOffset) : std::string();
    };
    if ((status.nMask & nWanted) != nWanted) {
        errno = EOPNOTSUPP;
        return false;
    }
    mount.nMajor = status.nDevMajor;
    mount.nMinor = status.nDevMinor;
    mount.strRoot = text(status.nRootText);
    if (pPoint)
        *pPoint = text(status.nPointText);
    return true;
}

// Whether namespace nNamespace has a mount that is file's. False with errno when it could not be read.
bool NamespaceHasMount(uint64_t nNamespace, const MountRoot &file, bool &bFound)
{
    bFound = false;
    constexpr size_t BATCH = 512;
    uint64_t aIds[BATCH];
    uint64_t nLast = 0;
    for (;;) {
        MountIdRequest request{sizeof request, 0, LIST_FROM_ROOT, nLast, nNamespace};
        const long nCount = syscall(LISTMOUNT_CALL, &request, aIds, BATCH, 0);
        if (nCount < 0)
            return false;
        for (long i = 0; i < nCount; ++i) {
            MountRoot mount;
            // A mount that went since it was listed is no longer there.
            if (StatMount(aIds[i], nNamespace, STATMOUNT_SB_BASIC | STATMOUNT_MNT_ROOT, mount, nullptr)) {
                if (mount == file) {
                    bFound = true;
                    return true;
                }
            } else if (errno != ENOENT) {
                return false;
            }
        }
        if (size_t(nCount) < BATCH)
            return true;
        nLast = aIds[nCount - 1];
    }
}

Listing ByListedNamespaces(int fd, const std::string &strPath)
{
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MOUNT_ID_UNIQUE, &info) != 0 || !(info.stx_mask & STATX_MOUNT_ID_UNIQUE))
        return NOT_LISTED;
    const CDescriptor own(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
    NamespaceInfo ownInfo{sizeof ownInfo, 0, 0};
    if (!own.Valid() || ioctl(own.Get(), NS_MNT_GET_INFO, &ownInfo) != 0)
        return NOT_LISTED;
    MountRoot file;
    std::string strPoint;
    if (!StatMount(info.stx_mnt_id, 0, STATMOUNT_SB_BASIC | STATMOUNT_MNT_ROOT | STATMOUNT_MNT_POINT, file, &strPoint))
        return errno == ENOSYS ? NOT_LISTED : LISTED_UNKNOWN;
    if (!PathWithinFileSystem(strPath, strPoint, file.strRoot, file.strRoot))
        return LISTED_UNKNOWN;

    bool bFound = false;
    if (!NamespaceHasMount(0, file, bFound))
        return LISTED_UNKNOWN;
    // Then every other namespace, from this one towards both ends of the kernel's list.
    for (const unsigned long nStep : {NS_MNT_GET_NEXT, NS_MNT_GET_PREV}) {
        CDescriptor at(dup(own.Get()));
        if (!at.Valid())
            return LISTED_UNKNOWN;
        while (!bFound) {
            NamespaceInfo next{sizeof next, 0, 0};
            const int nextFd = ioctl(at.Get(), nStep, &next);
            if (nextFd < 0) {
                if (errno == ENOENT)
                    break;
                // Namespaces this process may not read (or a kernel without the list).
                return errno == ENOTTY || errno == EINVAL ? NOT_LISTED : LISTED_UNKNOWN;
            }
            at.Reset(nextFd);
            // A namespace that went since it was listed has no mounts left.
            if (!NamespaceHasMount(next.nNamespaceId, file, bFound) && errno != ENOENT)
                return LISTED_UNKNOWN;
        }
    }
    return bFound ? LISTED_FOUND : LISTED_NONE;
}

// ---- The mount tables of the processes under /proc ----

// A field of a mount table line, with the kernel's escapes (\040 for a blank ...) undone.
std::string Unescaped(const std::string &strField)
{
    std::string strText;
    for (size_t i = 0; i < strField.size(); ++i) {
        if (strField[i] == '\\' && i + 3 < strField.size() && strField[i + 1] >= '0' && strField[i + 1] <= '3' &&
            strField[i + 2] >= '0' && strField[i + 2] <= '7' && strField[i + 3] >= '0' && strField[i + 3] <= '7') {
            strText += char((strField[i + 1] - '0') * 64 + (strField[i + 2] - '0') * 8 + (strField[i + 3] - '0'));
            i += 3;
        } else {
            strText += strField[i];
        }
    }
    return strText;
}

// One line of a mount table: its id, file system, root and mount point. False when it is not one.
bool ParseMountLine(const std::string &strLine, unsigned long &nId, MountRoot &mount, std::string &strPoint)
{
    std::vector<std::string> fields;
    for (size_t nStart = 0; nStart < strLine.size() && fields.size() < 5;) {
        size_t nEnd = strLine.find(' ', nStart);
        if (nEnd == std::string::npos)
            nEnd = strLine.size();
        fields.push_back(strLine.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    if (fields.size() < 5 || sscanf(fields[2].c_str(), "%u:%u", &mount.nMajor, &mount.nMinor) != 2)
        return false;
    char *pEnd = nullptr;
    nId = strtoul(fields[0].c_str(), &pEnd, 10);
    if (pEnd == fields[0].c_str())
        return false;
    mount.strRoot = Unescaped(fields[3]);
    strPoint = Unescaped(fields[4]);
    return true;
}

// The whole of a file under /proc, read at dirFd; false with errno.
bool ReadProcFile(int dirFd, const char *szName, std::string &strText)
{
    const CDescriptor file(openat(dirFd, szName, O_RDONLY | O_CLOEXEC));
    strText.clear();
    return file.Valid() && ReadToEnd(file.Get(), strText);
}

// Calls take(line) for each line of a mount table until it returns true; true when one did.
template <typename Take>
bool AnyMountLine(const std::string &strTable, Take take)
{
    for (size_t nStart = 0; nStart < strTable.size();) {
        size_t nEnd = strTable.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strTable.size();
        unsigned long nId = 0;
        MountRoot mount;
        std::string strPoint;
        if (ParseMountLine(strTable.substr(nStart, nEnd - nStart), nId, mount, strPoint) && take(nId, mount, strPoint))
            return true;
        nStart = nEnd + 1;
    }
    return false;
}

MountCheck ByProcesses(int fd, const std::string &strPath)
{
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 || !(info.stx_mask & STATX_MNT_ID))
        return MOUNTS_UNKNOWN;
    const CDescriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string strTable;
    if (!proc.Valid() || !ReadProcFile(proc.Get(), "self/mountinfo", strTable))
        return MOUNTS_UNKNOWN;
    MountRoot file;
    bool bPlaced = false;
    AnyMountLine(strTable, [&](unsigned long nId, const MountRoot &mount, const std::string &strPoint) {
        if (nId != info.stx_mnt_id)
            return false;
        file = mount;
        bPlaced = PathWithinFileSystem(strPath, strPoint, mount.strRoot, file.strRoot);
        return true;
    });
    if (!bPlaced)
        return MOUNTS_UNKNOWN;
    const auto isFile = [&](unsigned long, const MountRoot &mount, const std::string &) { return mount == file; };
    if (AnyMountLine(strTable, isFile))
        return MOUNTS_FOUND;

    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat own;
    if (fstatat(proc.Get(), "self/ns/mnt", &own, 0) != 0)
        return MOUNTS_UNKNOWN;
    seen.insert({own.st_dev, own.st_ino});
    const int listFd = openat(proc.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *pList = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!pList) {
        if (listFd >= 0)
            close(listFd);
        return MOUNTS_UNKNOWN;
    }
    bool bUnknown = false, bFound = false;
    while (const dirent *pEntry = readdir(pList)) {
        if (pEntry->d_name[0] < '1' || pEntry->d_name[0] > '9')
            continue;
        const std::string strProcess = pEntry->d_name;
        struct stat ns;
        if (fstatat(proc.Get(), (strProcess + "/ns/mnt").c_str(), &ns, 0) != 0) {
            // A process that ended meanwhile has no namespace left to look at. One whose namespace
            // this process may not name still shows its mount table, read then for itself alone.
            if (errno == ENOENT || errno == ESRCH)
                continue;
        } else if (!seen.insert({ns.st_dev, ns.st_ino}).second) {
            continue;
        }
        if (!ReadProcFile(proc.Get(), (strProcess + "/mountinfo").c_str(), strTable)) {
            bUnknown = bUnknown || (errno != ENOENT && errno != ESRCH);
            continue;
        }
        if (AnyMountLine(strTable, isFile)) {
            bFound = true;
            break;
        }
    }
    closedir(pList);
    if (bFound)
        return MOUNTS_FOUND;
    return bUnknown ? MOUNTS_UNKNOWN : MOUNTS_NONE;
}
} // namespace

namespace
{
// The kernel's name for the descriptor, when it is a path.
bool PathOf(int fd, std::string &strPath)
{
    return DescriptorName(fd, strPath) && !strPath.empty() && strPath[0] == '/';
}
} // namespace

MountCheck FileMounts(int fd)
{
    std::string strPath;
    if (!PathOf(fd, strPath))
        return MOUNTS_UNKNOWN;
    switch (ByListedNamespaces(fd, strPath)) {
    case LISTED_NONE:
        return MOUNTS_NONE;
    case LISTED_FOUND:
        return MOUNTS_FOUND;
    case LISTED_UNKNOWN:
        return MOUNTS_UNKNOWN;
    case NOT_LISTED:
        break;
    }
    return ByProcesses(fd, strPath);
}

MountCheck FileMountsFromProcesses(int fd)
{
    std::string strPath;
    return PathOf(fd, strPath) ? ByProcesses(fd, strPath) : MOUNTS_UNKNOWN;
}
