#include "platform/MountedFiles.h"

#include "platform/Descriptor.h"
#include "platform/DescriptorName.h"
#include "platform/DescriptorRead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
    uint64_t Device() const { return uint64_t(nMajor) << 32 | nMinor; }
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

// The last name of a path within a file system.
std::string LastName(const std::string &strPath)
{
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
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
constexpr unsigned OPEN_TREE_CLONE = 1;
// Mount events of a mount namespace (Linux 6.15 on).
constexpr unsigned FAN_REPORT_MOUNTS = 0x00004000;
constexpr unsigned FAN_MARK_MOUNT_NAMESPACE = 0x00000110;
constexpr uint64_t FAN_MOUNT_ATTACHED = 0x01000000;
constexpr uint8_t FAN_INFO_MOUNT = 7;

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
    // The one thread's buffer, grown when a path needs it.
    static std::vector<uint64_t> buffer(512);
    MountIdRequest request{sizeof request, 0, nMountId, nWanted, nNamespace};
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
        return nOffset < nStrings ? std::string(pBase + nOffset, strnlen(pBase + nOffset, nStrings - nOffset))
                                  : std::string();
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

// The ids of every mount of namespace nNamespace; false with errno when it could not be read.
bool ListMounts(uint64_t nNamespace, std::vector<uint64_t> &ids)
{
    ids.clear();
    constexpr size_t BATCH = 512;
    uint64_t aIds[BATCH];
    uint64_t nLast = 0;
    for (;;) {
        MountIdRequest request{sizeof request, 0, LIST_FROM_ROOT, nLast, nNamespace};
        const long nCount = syscall(LISTMOUNT_CALL, &request, aIds, BATCH, 0);
        if (nCount < 0)
            return false;
        ids.insert(ids.end(), aIds, aIds + nCount);
        if (size_t(nCount) < BATCH)
            return true;
        nLast = aIds[nCount - 1];
    }
}

// The id of the mount namespace the process pid is in; 0 when it cannot be told.
uint64_t NamespaceOf(pid_t pid)
{
    if (pid <= 0)
        return 0;
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/%d/ns/mnt", int(pid));
    const CDescriptor ns(open(szPath, O_RDONLY | O_CLOEXEC));
    NamespaceInfo info{sizeof info, 0, 0};
    return ns.Valid() && ioctl(ns.Get(), NS_MNT_GET_INFO, &info) == 0 ? info.nNamespaceId : 0;
}

// The id the kernel gives the next mount made anywhere on the host: ids rise by one for each mount
// made, so the id of a mount made for the purpose (a copy of this process's root mount, attached
// nowhere and gone at once) tells how many were made since an earlier one. False where no mount can
// be made so.
bool NewestMountId(uint64_t &nId)
{
    const CDescriptor copy(int(syscall(SYS_open_tree, AT_FDCWD, "/", OPEN_TREE_CLONE | O_CLOEXEC)));
    struct statx info;
    if (!copy.Valid() || statx(copy.Get(), "", AT_EMPTY_PATH, STATX_MOUNT_ID_UNIQUE, &info) != 0 ||
        !(info.stx_mask & STATX_MOUNT_ID_UNIQUE))
        return false;
    nId = info.stx_mnt_id;
    return true;
}

// ---- What is known of the host's mounts ----

double Seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What the look needs of the file beside its place: when it was made and last changed, by this
// host's clock where its file system's times are this host's.
struct FileTimes {
    bool bHostClock = false;
    bool bBorn = false;
    double dBorn = 0;
    double dChanged = 0;
    double dMargin = 0;  // how far its times may lie behind the clock's
};

// The file systems whose times come from this host's clock (not a server's, nor another node's),
// and that mark a file renamed as changed.
bool HostClockFileSystem(long nType)
{
    switch (nType) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
    case 0x794C7630:  // overlay
        return true;
    default:
        return false;
    }
}

bool ReadFileTimes(int fd, FileTimes &times)
{
    struct statx info;
    struct statfs fs;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &info) != 0 || fstatfs(fd, &fs) != 0)
        return false;
    const auto seconds = [](const statx_timestamp &t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; };
    times.bHostClock = HostClockFileSystem(long(fs.f_type)) && (info.stx_mask & STATX_CTIME);
    times.bBorn = (info.stx_mask & STATX_BTIME) != 0;
    times.dBorn = seconds(info.stx_btime);
    times.dChanged = seconds(info.stx_ctime);
    // A file system's times lag the clock by its tick, or by up to a second where it keeps whole
    // seconds (what a change time without nanoseconds suggests).
    times.dMargin = info.stx_ctime.tv_nsec != 0 ? 0.1 : 2.0;
    return true;
}

// The mounts of every mount namespace the kernel lists, kept from one look to the next.
//
// Each look first brings them up to date. Watched, the kernel reports the mounts attached in the
// namespaces known (the marks), and the newest mount id tells whether more was made since the last
// look than those reports account for: a namespace (whose copies of its first mounts get new ids),
// or a mount tree not yet attached. Only then are the namespaces gone over, those not known yet
// marked and read, and those known read again where their count of mounts changed; after a look that
// could not account for everything, they are gone over again a moment later and a tenth of a second
// later, as a namespace gets its place in the kernel's list only once its mounts are copied.
// Unwatched, every namespace is gone over and its mounts listed at each look.
//
// Then the mounts kept that may be the file's are read afresh (see MountedFiles.h).
class CHostMounts
{
public:
    explicit CHostMounts(bool bWatch) : m_bWatch(bWatch) {}
    ~CHostMounts()
    {
        if (m_group >= 0)
            close(m_group);
    }
    CHostMounts(const CHostMounts &) = delete;
    CHostMounts &operator=(const CHostMounts &) = delete;

    // Whether the watch could be set up here (tried once).
    bool Watching()
    {
        if (m_bWatch && !m_bWatchTried)
            StartWatch();
        return m_group >= 0;
    }

    Listing Look(const MountRoot &file, const FileTimes &times)
    {
        const Listing eUpdated = Update();
        if (eUpdated != LISTED_NONE)
            return eUpdated;
        return Holds(file, times);
    }

private:
    struct KnownMount {
        uint64_t nNamespace = 0;
        MountRoot root;
        double dFirstSeen = 0;  // this host's time when first read
        double dRead = 0;       // and when its root was last read
    };
    struct KnownNamespace {
        std::unordered_set<uint64_t> mounts;
        size_t nListed = 0;     // how many it had when last listed
        bool bWatched = false;  // marked for its mount reports
    };
    // The mounts of a part of a file system (not its root), by the last name of their roots.
    struct DeviceMounts {
        std::unordered_map<std::string, std::unordered_set<uint64_t>> byName;
        double dNewestSeen = 0;  // no earlier than when any of them was first seen
        double dOldestRead = 0;  // no later than when any of them was last read
    };

    // A look that cannot account for every mount id goes over the namespaces again at the first
    // look a moment after, and at the first look this long after: a namespace gets its place in the
    // list just after its mounts are copied, and its maker may be held up in between.
    static constexpr std::chrono::milliseconds RECHECK_SOON{1};
    static constexpr std::chrono::milliseconds RECHECK_LATE{100};

    void StartWatch()
    {
        m_bWatchTried = true;
        const int group =
            fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_MOUNTS, O_RDONLY);
        uint64_t nId = 0;
        if (group >= 0 && NewestMountId(nId)) {
            m_group = group;
            m_nWatermark = nId;
        } else if (group >= 0) {
            close(group);
        }
    }

    // A clock set while the mounts were kept makes their times no measure: they are taken as read
    // before anything and first seen after anything, until read again.
    void CheckClock()
    {
        const double dOffset = Seconds(CLOCK_REALTIME) - Seconds(CLOCK_BOOTTIME);
        if (m_bOffsetSet && std::fabs(dOffset - m_dOffset) > 1.0) {
            for (auto &entry : m_mounts) {
                entry.second.dFirstSeen = std::numeric_limits<double>::infinity();
                entry.second.dRead = -std::numeric_limits<double>::infinity();
            }
            for (auto &device : m_byDevice) {
                device.second.dNewestSeen = std::numeric_limits<double>::infinity();
                device.second.dOldestRead = -std::numeric_limits<double>::infinity();
            }
        }
        m_dOffset = dOffset;
        m_bOffsetSet = true;
    }

    Listing Update()
    {
        CheckClock();
        if (!Watching())
            return Walk(true);
        uint64_t nNewest = 0;
        if (!NewestMountId(nNewest)) {
            close(m_group);
            m_group = -1;
            return Walk(true);
        }
        ReadReports();
        if (!m_bSynced) {
            // The first look, or the reports were lost: all is read anew.
            m_mounts.clear();
            m_byDevice.clear();
            m_namespaces.clear();
            m_nUnwatched = 0;
            m_learnt.clear();
            m_nWatermark = nNewest;
            m_bRelistAll = false;
            const Listing eWalked = Walk(true);
            m_bSynced = eWalked == LISTED_NONE;
            return eWalked;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto since = now - m_unsettledAt;
        const bool bRecheck =
            (m_nRechecks == 2 && since >= RECHECK_SOON) || (m_nRechecks > 0 && since >= RECHECK_LATE);
        if (m_bRelistAll || m_nUnwatched > 0 || bRecheck || Unaccounted(nNewest)) {
            const Listing eWalked = Walk(m_bRelistAll);
            if (eWalked != LISTED_NONE)
                return eWalked;
            m_bRelistAll = false;
            if (Unaccounted(nNewest)) {
                m_nRechecks = 2;
                m_unsettledAt = now;
            } else if (bRecheck) {
                m_nRechecks = since >= RECHECK_LATE ? 0 : 1;
            }
        }
        m_nWatermark = nNewest;
        m_learnt.erase(m_learnt.begin(), m_learnt.upper_bound(nNewest));
        return LISTED_NONE;
    }

    // Whether mounts were made since the last look that neither a report nor a namespace read
    // since accounts for (the looks' own mounts aside).
    bool Unaccounted(uint64_t nNewest) const
    {
        const auto first = m_learnt.upper_bound(m_nWatermark);
        const auto last = m_learnt.lower_bound(nNewest);
        const uint64_t nMade = nNewest > m_nWatermark ? nNewest - m_nWatermark - 1 : 0;
        return uint64_t(std::distance(first, last)) < nMade;
    }

    // The reports of mounts attached in the namespaces known: each is read in the namespace of the
    // process that attached it. One that is not there (attached elsewhere by propagation, or gone
    // again) has every namespace listed again.
    void ReadReports()
    {
        alignas(fanotify_event_metadata) char aBuffer[16384];
        std::vector<std::pair<pid_t, uint64_t>> attached;
        for (;;) {
            const ssize_t nRead = read(m_group, aBuffer, sizeof aBuffer);
            if (nRead < 0 && errno == EINTR)
                continue;
            if (nRead <= 0) {
                if (nRead < 0 && errno != EAGAIN)
                    m_bSynced = false;
                break;
            }
            for (ssize_t nAt = 0; nAt + ssize_t(sizeof(fanotify_event_metadata)) <= nRead;) {
                fanotify_event_metadata event;
                memcpy(&event, aBuffer + nAt, sizeof event);
                if (event.event_len < sizeof event || nAt + ssize_t(event.event_len) > nRead ||
                    event.metadata_len < sizeof event || event.metadata_len > event.event_len ||
                    event.vers != FANOTIFY_METADATA_VERSION || (event.mask & FAN_Q_OVERFLOW)) {
                    m_bSynced = false;
                    break;
                }
                for (size_t nInfo = event.metadata_len; nInfo + 16 <= event.event_len;) {
                    fanotify_event_info_header header;
                    memcpy(&header, aBuffer + nAt + nInfo, sizeof header);
                    if (header.len < sizeof header)
                        break;
                    if (header.info_type == FAN_INFO_MOUNT && (event.mask & FAN_MOUNT_ATTACHED)) {
                        uint64_t nId = 0;
                        memcpy(&nId, aBuffer + nAt + nInfo + 8, sizeof nId);
                        attached.emplace_back(pid_t(event.pid), nId);
                    }
                    nInfo += header.len;
                }
                nAt += event.event_len;
            }
        }
        if (!m_bSynced)
            return;
        std::map<pid_t, uint64_t> namespaceOf;
        for (const auto &report : attached) {
            const uint64_t nId = report.second;
            if (nId > m_nWatermark)
                m_learnt.insert(nId);
            if (m_mounts.count(nId))
                continue;
            auto ns = namespaceOf.find(report.first);
            if (ns == namespaceOf.end())
                ns = namespaceOf.emplace(report.first, NamespaceOf(report.first)).first;
            const auto known = m_namespaces.find(ns->second);
            MountRoot root;
            if (known != m_namespaces.end() &&
                StatMount(nId, ns->second, STATMOUNT_SB_BASIC | STATMOUNT_MNT_ROOT, root, nullptr)) {
                Add(ns->second, known->second, nId, root);
                // Mounts that went are dropped when the namespace is listed again.
                if (known->second.mounts.size() > 2 * known->second.nListed + 64 && !List(ns->second, known->second))
                    m_bRelistAll = true;
            } else {
                m_bRelistAll = true;
            }
        }
    }

    void Add(uint64_t nNamespace, KnownNamespace &ns, uint64_t nId, const MountRoot &root)
    {
        const double dNow = Seconds(CLOCK_REALTIME);
        KnownMount &mount = m_mounts[nId];
        mount.nNamespace = nNamespace;
        mount.root = root;
        mount.dFirstSeen = mount.dRead = dNow;
        ns.mounts.insert(nId);
        if (root.strRoot != "/") {
            const auto device = m_byDevice.emplace(root.Device(), DeviceMounts());
            if (device.second)
                device.first->second.dOldestRead = dNow;
            device.first->second.dNewestSeen = std::max(device.first->second.dNewestSeen, dNow);
            device.first->second.byName[LastName(root.strRoot)].insert(nId);
        }
        if (nId > m_nWatermark)
            m_learnt.insert(nId);
    }

    void Drop(uint64_t nId)
    {
        const auto mount = m_mounts.find(nId);
        if (mount == m_mounts.end())
            return;
        Unname(nId, mount->second.root);
        const auto ns = m_namespaces.find(mount->second.nNamespace);
        if (ns != m_namespaces.end())
            ns->second.mounts.erase(nId);
        m_mounts.erase(mount);
    }

    void Forget(uint64_t nNamespace)
    {
        const auto ns = m_namespaces.find(nNamespace);
        if (ns == m_namespaces.end())
            return;
        const std::vector<uint64_t> mounts(ns->second.mounts.begin(), ns->second.mounts.end());
        for (const uint64_t nId : mounts)
            Drop(nId);
        if (!ns->second.bWatched && m_group >= 0)
            --m_nUnwatched;
        m_namespaces.erase(ns);
    }

    // Lists the namespace's mounts: those gone are dropped, those not known are read. False with
    // errno when it could not be read (ENOENT: it is gone).
    bool List(uint64_t nNamespace, KnownNamespace &ns)
    {
        std::vector<uint64_t> ids;
        if (!ListMounts(nNamespace, ids))
            return false;
        const std::unordered_set<uint64_t> listed(ids.begin(), ids.end());
        std::vector<uint64_t> gone;
        for (const uint64_t nId : ns.mounts)
            if (!listed.count(nId))
                gone.push_back(nId);
        for (const uint64_t nId : gone)
            Drop(nId);
        for (const uint64_t nId : ids) {
            if (m_mounts.count(nId))
                continue;
            MountRoot root;
            // A mount that went since it was listed is no longer there.
            if (StatMount(nId, nNamespace, STATMOUNT_SB_BASIC | STATMOUNT_MNT_ROOT, root, nullptr))
                Add(nNamespace, ns, nId, root);
            else if (errno != ENOENT)
                return false;
        }
        ns.nListed = ids.size();
        return true;
    }

    // One namespace met going over them: marked and read when new, read again where it is not
    // watched, where its count of mounts is not what is known of it, or where all are to be read.
    Listing Visit(int nsFd, const NamespaceInfo &info, bool bRelistAll)
    {
        auto found = m_namespaces.find(info.nNamespaceId);
        const bool bNew = found == m_namespaces.end();
        if (bNew) {
            found = m_namespaces.emplace(info.nNamespaceId, KnownNamespace()).first;
            if (m_group >= 0) {
                found->second.bWatched = fanotify_mark(m_group, FAN_MARK_ADD | FAN_MARK_MOUNT_NAMESPACE,
                                                       FAN_MOUNT_ATTACHED, nsFd, nullptr) == 0;
                if (!found->second.bWatched)
                    ++m_nUnwatched;
            }
        }
        KnownNamespace &ns = found->second;
        if (!bNew && !bRelistAll && m_group >= 0 && ns.bWatched && ns.mounts.size() == info.nMounts)
            return LISTED_NONE;
        // A namespace that went since it was listed has no mounts left.
        if (!List(info.nNamespaceId, ns) && errno != ENOENT)
            return LISTED_UNKNOWN;
        return LISTED_NONE;
    }

    // Goes over every namespace the kernel lists, from this process's towards both ends of the
    // list; those no longer there are forgotten.
    Listing Walk(bool bRelistAll)
    {
        const CDescriptor own(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
        NamespaceInfo ownInfo{sizeof ownInfo, 0, 0};
        if (!own.Valid() || ioctl(own.Get(), NS_MNT_GET_INFO, &ownInfo) != 0)
            return NOT_LISTED;
        std::unordered_set<uint64_t> seen{ownInfo.nNamespaceId};
        Listing eVisit = Visit(own.Get(), ownInfo, bRelistAll);
        for (const unsigned long nStep : {NS_MNT_GET_NEXT, NS_MNT_GET_PREV}) {
            CDescriptor at(dup(own.Get()));
            if (!at.Valid())
                return LISTED_UNKNOWN;
            while (eVisit == LISTED_NONE) {
                NamespaceInfo next{sizeof next, 0, 0};
                const int nextFd = ioctl(at.Get(), nStep, &next);
                if (nextFd < 0) {
                    if (errno == ENOENT)
                        break;
                    // Namespaces this process may not read (or a kernel without the list).
                    return errno == ENOTTY || errno == EINVAL ? NOT_LISTED : LISTED_UNKNOWN;
                }
                at.Reset(nextFd);
                seen.insert(next.nNamespaceId);
                eVisit = Visit(at.Get(), next, bRelistAll);
            }
        }
        if (eVisit != LISTED_NONE)
            return eVisit;
        std::vector<uint64_t> gone;
        for (const auto &ns : m_namespaces)
            if (!seen.count(ns.first))
                gone.push_back(ns.first);
        for (const uint64_t nNamespace : gone)
            Forget(nNamespace);
        return LISTED_NONE;
    }

    // The mount out of the index of its part of a file system.
    void Unname(uint64_t nId, const MountRoot &root)
    {
        const auto device = m_byDevice.find(root.Device());
        if (device == m_byDevice.end())
            return;
        const auto name = device->second.byName.find(LastName(root.strRoot));
        if (name == device->second.byName.end() || !name->second.erase(nId) || !name->second.empty())
            return;
        device->second.byName.erase(name);
        if (device->second.byName.empty())
            m_byDevice.erase(device);
    }

    // Whether a mount kept may be the file's, as MountedFiles.h says: named as the file, or read
    // before the file last changed.
    bool MayBeTheFiles(const KnownMount &mount, bool bNamed, const FileTimes &times) const
    {
        if (!times.bHostClock)
            return true;
        if (times.bBorn && times.dBorn > mount.dFirstSeen + times.dMargin)
            return false;
        return bNamed || times.dChanged >= mount.dRead - times.dMargin;
    }

    // Whether a mount is the file's, the mounts that may be read afresh. Those of other names are
    // gone over only where one may have been read before the file last changed.
    Listing Holds(const MountRoot &file, const FileTimes &times)
    {
        const auto device = m_byDevice.find(file.Device());
        if (device == m_byDevice.end())
            return LISTED_NONE;
        DeviceMounts &mounts = device->second;
        // A file made after all of them were seen is the root of none.
        if (times.bHostClock && times.bBorn && times.dBorn > mounts.dNewestSeen + times.dMargin)
            return LISTED_NONE;
        const std::string strName = LastName(file.strRoot);
        const bool bAllNames = !times.bHostClock || times.dChanged >= mounts.dOldestRead - times.dMargin;
        std::vector<uint64_t> ids;
        double dOldestRead = std::numeric_limits<double>::infinity();
        for (const auto &name : mounts.byName) {
            const bool bNamed = name.first == strName;
            if (!bNamed && !bAllNames)
                continue;
            for (const uint64_t nId : name.second) {
                const KnownMount &mount = m_mounts[nId];
                if (MayBeTheFiles(mount, bNamed, times))
                    ids.push_back(nId);
                else
                    dOldestRead = std::min(dOldestRead, mount.dRead);
            }
        }
        bool bUnknown = false;
        bool bFound = false;
        for (const uint64_t nId : ids) {
            KnownMount &mount = m_mounts[nId];
            MountRoot root;
            if (!StatMount(nId, mount.nNamespace, STATMOUNT_SB_BASIC | STATMOUNT_MNT_ROOT, root, nullptr)) {
                if (errno == ENOENT)
                    Drop(nId);
                else
                    bUnknown = true;
                continue;
            }
            // A root renamed moves to its new name.
            if (root.strRoot != mount.root.strRoot) {
                Unname(nId, mount.root);
                mount.root.strRoot = root.strRoot;
                m_byDevice[root.Device()].byName[LastName(root.strRoot)].insert(nId);
            }
            mount.dRead = Seconds(CLOCK_REALTIME);
            dOldestRead = std::min(dOldestRead, mount.dRead);
            if (root == file) {
                bFound = true;
                break;
            }
        }
        // Gone over whole, the device's mounts were read no earlier than that.
        const auto after = m_byDevice.find(file.Device());
        if (bAllNames && !bFound && !bUnknown && after != m_byDevice.end())
            after->second.dOldestRead = dOldestRead;
        return bFound ? LISTED_FOUND : bUnknown ? LISTED_UNKNOWN : LISTED_NONE;
    }

    const bool m_bWatch;
    bool m_bWatchTried = false;
    int m_group = -1;              // the reports of the namespaces' attached mounts
    bool m_bSynced = false;        // everything read since the watch began (or its reports were lost)
    bool m_bRelistAll = false;     // a report could not be placed: every namespace is listed again
    uint64_t m_nWatermark = 0;     // the newest mount id at the last look
    std::set<uint64_t> m_learnt;   // mounts newer than that, learnt since
    size_t m_nUnwatched = 0;       // namespaces that could not be marked
    int m_nRechecks = 0;           // walks still due since a look could not account for every mount id
    std::chrono::steady_clock::time_point m_unsettledAt{};  // the last such look
    bool m_bOffsetSet = false;
    double m_dOffset = 0;
    std::unordered_map<uint64_t, KnownMount> m_mounts;
    std::unordered_map<uint64_t, DeviceMounts> m_byDevice;
    std::unordered_map<uint64_t, KnownNamespace> m_namespaces;
};

Listing ByListedNamespaces(int fd, const std::string &strPath, CHostMounts &hosts)
{
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MOUNT_ID_UNIQUE, &info) != 0 || !(info.stx_mask & STATX_MOUNT_ID_UNIQUE))
        return NOT_LISTED;
    MountRoot file;
    std::string strPoint;
    if (!StatMount(info.stx_mnt_id, 0, STATMOUNT_SB_BASIC | STATMOUNT_MNT_ROOT | STATMOUNT_MNT_POINT, file, &strPoint))
        return errno == ENOSYS ? NOT_LISTED : LISTED_UNKNOWN;
    FileTimes times;
    if (!PathWithinFileSystem(strPath, strPoint, file.strRoot, file.strRoot) || !ReadFileTimes(fd, times))
        return LISTED_UNKNOWN;
    return hosts.Look(file, times);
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

// What is known of the host's mounts, for the life of the process: watched, or listed at each look.
CHostMounts &Known(MountWay eWay)
{
    static CHostMounts watched(true);
    static CHostMounts listed(false);
    return eWay == MOUNTS_WATCHED ? watched : listed;
}

MountCheck Checked(Listing eListing)
{
    return eListing == LISTED_NONE ? MOUNTS_NONE : eListing == LISTED_FOUND ? MOUNTS_FOUND : MOUNTS_UNKNOWN;
}
} // namespace

MountCheck FileMounts(int fd)
{
    std::string strPath;
    if (!PathOf(fd, strPath))
        return MOUNTS_UNKNOWN;
    CHostMounts &hosts = Known(Known(MOUNTS_WATCHED).Watching() ? MOUNTS_WATCHED : MOUNTS_LISTED);
    const Listing eListing = ByListedNamespaces(fd, strPath, hosts);
    return eListing == NOT_LISTED ? ByProcesses(fd, strPath) : Checked(eListing);
}

MountCheck FileMountsBy(int fd, MountWay eWay)
{
    std::string strPath;
    if (!PathOf(fd, strPath))
        return MOUNTS_UNKNOWN;
    if (eWay == MOUNTS_PROCESSES)
        return ByProcesses(fd, strPath);
    if (eWay == MOUNTS_WATCHED && !Known(MOUNTS_WATCHED).Watching())
        return MOUNTS_UNKNOWN;
    return Checked(ByListedNamespaces(fd, strPath, Known(eWay)));
}
