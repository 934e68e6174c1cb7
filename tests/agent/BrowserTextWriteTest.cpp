// A text write asked of the real agent program, over every kind of target it meets: what the kernel
// refuses stays refused, what the kernel opens is what is written, and whatever the file was (owner,
// mode, attributes, flags, other names, a mount over it, its project) it stays, whoever holds the file
// still sees it, and a write that fails leaves the file as it was on every file system. Each row runs
// in a process of its own and in the namespaces it needs: a mount namespace for mounts of its own (a
// tmpfs, or a btrfs, XFS or ext2 image made with mkfs) or /proc taken away, a UTS namespace for a host
// name of its own, a user namespace that cannot name the file's owner.
#include "BrowserTestKit.h"
#include "LoopDisk.h"

#include "TestAgent.h"
#include "TestConsole.h"
#include "agent/Browser.h"
#include "platform/Descriptor.h"
#include "platform/ExtendedAttributes.h"

#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

namespace
{
constexpr const char *kKey = "text write key";
constexpr int SKIP_STATUS = 77;  // a row's process that cannot run here
// What the rows' files hold before: longer than what is written, so a file written in place must
// also be cut.
constexpr const char *kOld = "the old content, longer than the new text that is written over it\n";

// How a row watches the agent's write (SyncWatch.c): not at all, its syncs and renames noted, or the
// agent stopped at the sync of the file it wrote and killed there (also where the file system makes
// no file without a name), or stopped and killed at its rename; or stopped at the sync of the file
// it wrote, or at its rename, while another process opens the file for appending (and continued);
// or its syncs and renames noted where two names cannot be exchanged.
enum Watch {
    WATCH_NONE,
    WATCH_SYNC,
    KILL_AT_FILE_SYNC,
    KILL_AT_FILE_SYNC_NO_UNNAMED_FILES,
    KILL_AT_RENAME,
    APPEND_AT_FILE_SYNC,
    APPEND_AT_RENAME,
    WATCH_SYNC_NO_EXCHANGE
};

// One row's run, in the row's own process.
struct CRowRun {
    std::string strDir;   // the row's directory, made and removed by the test
    std::string strPath;  // what the request names
    std::string strFile;  // the file it leads to, as the test reaches it
    std::vector<std::string> lines{"new text", "", "last line"};
    struct stat before {};  // strFile before the request
    std::string strOld;     // its content
    std::map<std::string, std::string> attributes;  // its extended attributes
    int nFlags = -1;                                // and its file flags (-1: none kept)
    std::vector<CDescriptor> kept;  // what the row keeps open while the agent writes
    void *pMapped = nullptr;        // and what it keeps mapped
    size_t nMapped = 0;
    std::unique_ptr<CLoopDisk> pDisk;  // a file system of the row's own
    std::vector<pid_t> helpers;        // processes that hold the file in namespaces of their own
    std::string strOther;              // where another view of the file is seen
    std::string strQuota;              // a quota the stand-in puts on a file: "device:inode:bytes"
    std::string strSyncLog;            // the stand-in's notes
    std::string strSkip;               // why the row cannot run here

    CRowRun() = default;
    CRowRun(const CRowRun &) = delete;
    CRowRun &operator=(const CRowRun &) = delete;
    ~CRowRun()
    {
        if (pMapped)
            munmap(pMapped, nMapped);
        for (const pid_t pid : helpers) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string Path(const std::string &strName) const { return strDir + "/" + strName; }
    std::string Text() const
    {
        std::string strText;
        for (const std::string &strLine : lines)
            strText += strLine + "\n";
        return strText;
    }
    // The request writes strTarget, which leads to strLeadsTo (the same when empty).
    void Target(const std::string &strTarget, const std::string &strLeadsTo = "");
};

struct WriteRow {
    const char *szName;
    int nNamespaces;          // CLONE_NEW... the agent runs in
    const char *szIdMap;      // the user namespace's ids: "inside outside count"
    const char *szSetting;    // a kernel setting the row needs at 1 or more
    Watch eWatch;
    void (*pfnPrepare)(CRowRun &);  // before the namespaces
    void (*pfnInside)(CRowRun &);   // in them, before the agent starts
    void (*pfnStarted)(CRowRun &);  // once the console is logged in
    unsigned nStatus;
    const char *szError;
    void (*pfnCheck)(CRowRun &);
};

void PrintTo(const WriteRow &row, std::ostream *pOut)
{
    *pOut << row.szName;
}

bool WriteSetting(const std::string &strPath, const std::string &strText)
{
    const CDescriptor file(open(strPath.c_str(), O_WRONLY | O_CLOEXEC));
    return file.Valid() && write(file.Get(), strText.data(), strText.size()) == ssize_t(strText.size());
}

// What the file holds, read through a descriptor (a file that has no name any more).
std::string Content(int fd)
{
    std::string strText;
    char aBuffer[4096];
    ssize_t nRead;
    for (off_t nAt = 0; (nRead = pread(fd, aBuffer, sizeof aBuffer, nAt)) > 0; nAt += nRead)
        strText.append(aBuffer, size_t(nRead));
    return strText;
}

int Flags(const std::string &strPath)
{
    const CDescriptor file(open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int nFlags = -1;
    if (!file.Valid() || ioctl(file.Get(), FS_IOC_GETFLAGS, &nFlags) != 0)
        return -1;
    return nFlags;
}

bool AddFlags(const std::string &strPath, int nAdd)
{
    const CDescriptor file(open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int nFlags = 0;
    if (!file.Valid() || ioctl(file.Get(), FS_IOC_GETFLAGS, &nFlags) != 0)
        return false;
    nFlags |= nAdd;
    return ioctl(file.Get(), FS_IOC_SETFLAGS, &nFlags) == 0;
}

std::map<std::string, std::string> Attributes(const std::string &strPath)
{
    std::map<std::string, std::string> values;
    char aNames[4096];
    const ssize_t nNames = llistxattr(strPath.c_str(), aNames, sizeof aNames);
    for (ssize_t nAt = 0; nAt < nNames; nAt += ssize_t(strlen(aNames + nAt)) + 1) {
        char aValue[4096];
        const ssize_t nValue = lgetxattr(strPath.c_str(), aNames + nAt, aValue, sizeof aValue);
        values[aNames + nAt] = nValue >= 0 ? std::string(aValue, size_t(nValue)) : "<unreadable>";
    }
    return values;
}

void CRowRun::Target(const std::string &strTarget, const std::string &strLeadsTo)
{
    strPath = strTarget;
    strFile = strLeadsTo.empty() ? strTarget : strLeadsTo;
    EXPECT_EQ(stat(strFile.c_str(), &before), 0) << strFile;
    strOld = ReadWholeFile(strFile);
    attributes = Attributes(strFile);
    nFlags = Flags(strFile);
}

// The agent, started with the stand-in that watches its writes when environment sets any of its
// settings, and the console logged in to it.
void StartAgent(CTestAgent &agent, CTestConsole &console, const std::vector<std::string> &environment)
{
    agent.Configure({"UMASK 027"});
    if (!environment.empty())
        agent.Preload(JOM_SYNC_WATCH_LIBRARY, environment);
    ASSERT_TRUE(agent.InstallKey(0, kKey));
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(console.Connect(agent.Port()));
    ASSERT_TRUE(console.LogIn(kKey).bLoggedIn);
}

// The request to write the row's lines into its path.
void WriteRequest(const CRowRun &run, CSvrTrans &request)
{
    NewRequest(request, MSG_SVR_BROWSER, 3);
    request.AddMessage(BROWSE_WRITE_TEXT);
    request.AddAddress(run.strPath.c_str());
    CTransStringArray lines;
    SetTexts(lines, run.lines);
    request.AddScriptInput(lines);
}

// A tmpfs of its own at strDir/strName (in the row's mount namespace), or why not in strSkip.
std::string MountTmpfs(CRowRun &run, const std::string &strName, const char *szOptions)
{
    const std::string strPath = run.Path(strName);
    if (mkdir(strPath.c_str(), 0755) != 0 || mount("tmpfs", strPath.c_str(), "tmpfs", 0, szOptions) != 0)
        run.strSkip = "no tmpfs of its own (" + std::string(strerror(errno)) + ")";
    return strPath;
}

// The sticky world-writable directory that /tmp is, here strDir/sticky (owned by root).
std::string StickyDir(CRowRun &run)
{
    const std::string strSticky = run.Path("sticky");
    EXPECT_EQ(mkdir(strSticky.c_str(), 0755), 0);
    EXPECT_EQ(chmod(strSticky.c_str(), 01777), 0);
    return strSticky;
}

// Whether a file holds what it should, told in a line however large the two are.
testing::AssertionResult Holds(const std::string &strFile, const std::string &strWanted)
{
    const std::string strHeld = ReadWholeFile(strFile);
    if (strHeld == strWanted)
        return testing::AssertionSuccess();
    const auto differ = std::mismatch(strHeld.begin(), strHeld.end(), strWanted.begin(), strWanted.end());
    return testing::AssertionFailure() << strFile << " holds " << strHeld.size() << " bytes, not the "
                                       << strWanted.size() << " wanted; they differ from byte "
                                       << (differ.first - strHeld.begin());
}

// The new text, and all else the file was: owner, group, mode, extended attributes (its access
// list among them) and file flags.
void ExpectWritten(CRowRun &run)
{
    EXPECT_TRUE(Holds(run.strFile, run.Text()));
    struct stat after;
    ASSERT_EQ(stat(run.strFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, run.before.st_uid);
    EXPECT_EQ(after.st_gid, run.before.st_gid);
    EXPECT_EQ(after.st_mode, run.before.st_mode);
    EXPECT_EQ(Attributes(run.strFile), run.attributes);
    EXPECT_EQ(Flags(run.strFile), run.nFlags);
}

// The same, written through the file itself.
void ExpectWrittenInPlace(CRowRun &run)
{
    ExpectWritten(run);
    struct stat after;
    ASSERT_EQ(stat(run.strFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, run.before.st_ino) << "the file was replaced";
}

void ExpectUntouched(CRowRun &run)
{
    EXPECT_TRUE(Holds(run.strFile, run.strOld));
    struct stat after;
    ASSERT_EQ(stat(run.strFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, run.before.st_ino);
    EXPECT_EQ(after.st_uid, run.before.st_uid);
    EXPECT_EQ(after.st_mode, run.before.st_mode);
}

// 1. A link planted by another user in a sticky world-writable directory, to a file of root's.
void LinkToRootsFile(CRowRun &run)
{
    const std::string strLink = StickyDir(run) + "/link";
    WriteWholeFile(run.Path("secret"), "root's own\n");
    ASSERT_EQ(chmod(run.Path("secret").c_str(), 0600), 0);
    ASSERT_EQ(symlink(run.Path("secret").c_str(), strLink.c_str()), 0);
    ASSERT_EQ(lchown(strLink.c_str(), UNNAMED_ID, UNNAMED_ID), 0);
    run.Target(strLink, run.Path("secret"));
}

// 2. A file planted there by another user, for anyone to write and read.
void PlantedFile(CRowRun &run)
{
    const std::string strFile = StickyDir(run) + "/planted";
    WriteWholeFile(strFile, "planted\n");
    ASSERT_EQ(chown(strFile.c_str(), UNNAMED_ID, UNNAMED_ID), 0);
    ASSERT_EQ(chmod(strFile.c_str(), 0666), 0);
    run.Target(strFile);
}

// 3. /proc/<pid>/fd/N of a file that has no name any more.
void DeletedFile(CRowRun &run)
{
    WriteWholeFile(run.Path("gone"), kOld);
    run.kept.emplace_back(open(run.Path("gone").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(run.kept.back().Valid());
    ASSERT_EQ(unlink(run.Path("gone").c_str()), 0);
    run.strPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(run.kept.back().Get());
}

void CheckDeletedFile(CRowRun &run)
{
    EXPECT_EQ(Content(run.kept.back().Get()), run.Text());
    EXPECT_TRUE(Names(run.strDir).empty());
}

// 4. /proc/<pid>/fd/N of a pipe.
void Pipe(CRowRun &run)
{
    int aPipe[2];
    ASSERT_EQ(pipe2(aPipe, O_CLOEXEC | O_NONBLOCK), 0);
    run.kept.emplace_back(aPipe[0]);
    run.kept.emplace_back(aPipe[1]);
    run.strPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(aPipe[1]);
}

void CheckPipe(CRowRun &run)
{
    char aBuffer[4096];
    const ssize_t nRead = read(run.kept.front().Get(), aBuffer, sizeof aBuffer);
    EXPECT_EQ(std::string(aBuffer, size_t(std::max<ssize_t>(nRead, 0))), run.Text());
}

// 5. A file with another file mounted over it, as a container's /etc/hosts.
void MountedOver(CRowRun &run)
{
    WriteWholeFile(run.Path("hosts"), "under the mount\n");
    WriteWholeFile(run.Path("host-hosts"), kOld);
}

void MountOver(CRowRun &run)
{
    if (mount(run.Path("host-hosts").c_str(), run.Path("hosts").c_str(), nullptr, MS_BIND, nullptr) != 0)
        run.strSkip = "cannot mount a file over another (" + std::string(strerror(errno)) + ")";
    run.Target(run.Path("hosts"), run.Path("host-hosts"));
}

void CheckMountedOver(CRowRun &run)
{
    ExpectWrittenInPlace(run);
    EXPECT_EQ(ReadWholeFile(run.Path("hosts")), run.Text());  // through the mount
    EXPECT_EQ(Names(run.strDir), (std::set<std::string>{"hosts", "host-hosts"}));
}

// 6. The host name, in a UTS namespace of the row's.
void HostName(CRowRun &run)
{
    const char szName[] = "jom-before";
    if (sethostname(szName, strlen(szName)) != 0)
        run.strSkip = "cannot name the host in its own namespace";
    run.strPath = "/proc/sys/kernel/hostname";
    run.lines = {"jom-written"};
}

void CheckHostName(CRowRun &)
{
    utsname name;
    ASSERT_EQ(uname(&name), 0);
    EXPECT_STREQ(name.nodename, "jom-written");
}

// 7. A file with extended attributes of every namespace and file flags (chattr +d +A).
void AttributedFile(CRowRun &run)
{
    const std::string strFile = run.Path("attributed");
    WriteWholeFile(strFile, kOld);
    ASSERT_EQ(chown(strFile.c_str(), UNNAMED_ID, UNNAMED_ID), 0);
    ASSERT_EQ(chmod(strFile.c_str(), 0640), 0);
    for (const char *szName : {"user.jom", "trusted.jom", "security.jom"})
        if (lsetxattr(strFile.c_str(), szName, szName, strlen(szName), 0) != 0) {
            run.strSkip = "the file system of " + run.strDir + " keeps no " + szName + " attribute";
            return;
        }
    if (!AddFlags(strFile, FS_NODUMP_FL | FS_NOATIME_FL))
        run.strSkip = "the file system of " + run.strDir + " keeps no file flags";
    run.Target(strFile);
}

// A program file of root's with its set-user-id bit, file capabilities and an attribute of its own.
void CapableFile(CRowRun &run)
{
    const std::string strFile = run.Path("capable");
    WriteWholeFile(strFile, kOld);
    ASSERT_EQ(chmod(strFile.c_str(), 04755), 0);
    vfs_cap_data capabilities{};
    capabilities.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capabilities.data[0].permitted = CAP_TO_MASK(CAP_NET_RAW);
    if (setxattr(strFile.c_str(), "security.capability", &capabilities, XATTR_CAPS_SZ_2, 0) != 0 ||
        setxattr(strFile.c_str(), "user.jom", "kept", 4, 0) != 0)
        run.strSkip = "the file system of " + run.strDir + " keeps no file capabilities or user attributes";
    run.Target(strFile);
}

// Written in place, the kernel took the file capabilities away with the old content (a write or a
// cut does, even for root); root's write left the set-id bit and the other attributes.
void CheckCapabilitiesTaken(CRowRun &run)
{
    EXPECT_EQ(run.attributes.erase("security.capability"), 1u);
    ExpectWritten(run);
}

// 8. A file with an access list of its own, written while /proc is not mounted.
void ListedFile(CRowRun &run)
{
    WriteWholeFile(run.Path("listed"), kOld);
    ASSERT_TRUE(SetAcl(run.Path("listed"), "u::rw-,u:1234567:r--,g::r--,m::r--,o::---"));
    run.Target(run.Path("listed"));
}

void UnmountProc(CRowRun &run)
{
    if (umount2("/proc", MNT_DETACH) != 0)
        run.strSkip = "cannot take /proc away (" + std::string(strerror(errno)) + ")";
    else
        EXPECT_NE(access("/proc/self", F_OK), 0);
}

// 9. A file in a directory that is append-only (chattr +a), on a tmpfs of the row's.
void AppendOnlyDirectory(CRowRun &run)
{
    const std::string strDir = MountTmpfs(run, "disk", "size=1m") + "/log";
    if (!run.strSkip.empty())
        return;
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    WriteWholeFile(strDir + "/file", kOld);
    if (!AddFlags(strDir, FS_APPEND_FL))
        run.strSkip = "tmpfs here keeps no append-only flag";
    run.Target(strDir + "/file");
}

void CheckAppendOnlyDirectory(CRowRun &run)
{
    ExpectWrittenInPlace(run);
    EXPECT_EQ(Names(run.Path("disk/log")), std::set<std::string>{"file"});
}

// 10. A file on a file system with no free inode.
void NoFreeInode(CRowRun &run)
{
    const std::string strDisk = MountTmpfs(run, "disk", "size=1m,nr_inodes=16");
    if (!run.strSkip.empty())
        return;
    WriteWholeFile(strDisk + "/file", kOld);
    for (int n = 0;; ++n) {
        ASSERT_LT(n, 100) << "the inodes do not run out";
        const CDescriptor file(open((strDisk + "/f" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!file.Valid()) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
    }
    run.Target(strDisk + "/file");
}

// 11. A file of an owner the agent's user namespace cannot name, for anyone to write.
void ForeignFile(CRowRun &run)
{
    WriteWholeFile(run.Path("foreign"), kOld);
    ASSERT_EQ(chown(run.Path("foreign").c_str(), UNNAMED_ID, UNNAMED_ID), 0);
    ASSERT_EQ(chmod(run.Path("foreign").c_str(), 0666), 0);
}

void ForeignFileInside(CRowRun &run)
{
    run.Target(run.Path("foreign"));
    EXPECT_EQ(run.before.st_uid, 65534u);  // as the namespace shows it
}

// A file with a trusted.* attribute, which an agent in a container's user namespace is not shown.
void HiddenAttributeFile(CRowRun &run)
{
    const std::string strFile = run.Path("hidden");
    WriteWholeFile(strFile, kOld);
    for (const char *szName : {"user.jom", "trusted.jom"})
        if (lsetxattr(strFile.c_str(), szName, szName, strlen(szName), 0) != 0) {
            run.strSkip = "the file system of " + run.strDir + " keeps no " + szName + " attribute";
            return;
        }
}

void HiddenAttributeFileInside(CRowRun &run)
{
    run.Target(run.Path("hidden"));
    EXPECT_EQ(run.attributes.count("trusted.jom"), 0u) << "the namespace is shown trusted attributes";
}

CLoopDisk *OwnDisk(CRowRun &run, const char *szType);

// 12. The agent killed in the middle of writing 60 MB over a file.
void LargeWriteIn(CRowRun &run, const std::string &strDir)
{
    WriteWholeFile(strDir + "/large", kOld);
    run.Target(strDir + "/large");
    run.lines.assign(15 * 1024, std::string(4095, 'w'));
}

void LargeWrite(CRowRun &run)
{
    LargeWriteIn(run, run.strDir);
}

// A fixture made in a file system of the row's own of type szType (OwnDisk).
template <void (*pfnIn)(CRowRun &, const std::string &), const char *szType>
void OnOwnDisk(CRowRun &run)
{
    if (CLoopDisk *pDisk = OwnDisk(run, szType))
        pfnIn(run, pDisk->Path());
}

constexpr char kXfs[] = "xfs";
constexpr char kExt2[] = "ext2";
constexpr char kBtrfs[] = "btrfs";

// The same on XFS (OnOwnDisk<LargeWriteIn, kXfs>) and on a tmpfs of the row's own.
void LargeWriteOnTmpfs(CRowRun &run)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        run.strSkip = "no mount namespace of its own (" + std::string(strerror(errno)) + ")";
        return;
    }
    const std::string strDisk = MountTmpfs(run, "tmpfs", "size=160m");
    if (run.strSkip.empty())
        LargeWriteIn(run, strDisk);
}

void CheckKilledWrite(CRowRun &run)
{
    std::set<std::string> names = Names(run.strFile.substr(0, run.strFile.rfind('/')));
    names.erase("lost+found");
    EXPECT_EQ(names, std::set<std::string>{"large"});
    EXPECT_TRUE(Holds(run.strFile, run.strOld)) << "the old content is gone";
}

// The killed write's file, which has a name, is removed by the next write in the directory once it
// has not been written to for a minute, but not one that a write still going on may be writing.
// The next agent runs with environment (none: on a file system that makes files without a name).
void ExpectLeftFileRemovedLater(CRowRun &run, const std::vector<std::string> &environment)
{
    EXPECT_TRUE(ReadWholeFile(run.strFile) == run.strOld) << "the old content is gone";
    const std::string strName = run.strFile.substr(run.strFile.rfind('/') + 1);
    std::set<std::string> names = Names(run.strDir);
    ASSERT_EQ(names.erase(strName), 1u);
    ASSERT_EQ(names.size(), 1u);
    const std::string strLeft = *names.begin();
    ASSERT_EQ(strLeft.rfind(".talvik_tmp_", 0), 0u) << strLeft;
    const timespec aLongAgo[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, run.Path(strLeft).c_str(), aLongAgo, 0), 0);

    CTestAgent agent;
    CTestConsole console;
    StartAgent(agent, console, environment);
    if (testing::Test::HasFailure())
        return;
    const std::string strGoingOn = ".talvik_tmp_0123456789ab";
    WriteWholeFile(run.Path(strGoingOn), "a write going on\n");
    run.lines = {"written again"};
    CSvrTrans request, reply;
    WriteRequest(run, request);
    ASSERT_TRUE(console.Call(request, reply, 120000)) << agent.Output();
    EXPECT_EQ(reply.UIntStatus(), 1u);
    EXPECT_EQ(ReadWholeFile(run.strFile), run.Text());
    EXPECT_EQ(Names(run.strDir), (std::set<std::string>{strName, strGoingOn}));
}

// Where no file can be made without a name (NFS ...), the file has one from the start.
void CheckKilledWriteRemovedLater(CRowRun &run)
{
    ExpectLeftFileRemovedLater(run, {"JOM_TEST_NO_UNNAMED_FILES=1"});
}

// Killed at its rename, the write leaves its complete file named; the next one removes it there too.
void CheckKilledAtRenameRemovedLater(CRowRun &run)
{
    std::set<std::string> names = Names(run.strDir);
    names.erase(run.strFile.substr(run.strFile.rfind('/') + 1));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(ReadWholeFile(run.Path(*names.begin())) == run.Text()) << "not the complete new text";
    ExpectLeftFileRemovedLater(run, {});
}

// 13. An ordinary file: the directory is synced after the rename, before the reply.
void SyncedFile(CRowRun &run)
{
    WriteWholeFile(run.Path("synced"), kOld);
    run.Target(run.Path("synced"));
}

void CheckSynced(CRowRun &run)
{
    ExpectWritten(run);
    struct stat dir;
    ASSERT_EQ(stat(run.strDir.c_str(), &dir), 0);
    const std::string strDirSync =
        "sync-dir " + std::to_string(dir.st_dev) + ":" + std::to_string(dir.st_ino);
    std::istringstream notes(ReadWholeFile(run.strSyncLog));
    bool bRenamed = false, bSyncedAfter = false;
    for (std::string strLine; std::getline(notes, strLine);) {
        if (strLine.rfind("rename ", 0) == 0) {
            const std::string strNew = strLine.substr(strlen("rename "));
            bRenamed = bRenamed || strNew.substr(strNew.rfind('/') + 1) == "synced";
        }
        bSyncedAfter = bSyncedAfter || (bRenamed && strLine == strDirSync);
    }
    EXPECT_TRUE(bRenamed) << ReadWholeFile(run.strSyncLog);
    EXPECT_TRUE(bSyncedAfter) << "the directory was not synced after the rename:\n" << ReadWholeFile(run.strSyncLog);
}

void CheckSyncedAndReplaced(CRowRun &run)
{
    CheckSynced(run);
    struct stat after;
    ASSERT_EQ(stat(run.strFile.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, run.before.st_ino) << "written in place, not replaced whole";
    EXPECT_EQ(Names(run.strDir), std::set<std::string>{"synced"});
}

// Lines of nWidth characters and a line feed, nBytes in all.
std::vector<std::string> LinesOf(size_t nBytes, size_t nWidth, char c)
{
    return std::vector<std::string>(nBytes / (nWidth + 1), std::string(nWidth, c));
}

std::string TextOf(const std::vector<std::string> &lines)
{
    std::string strText;
    for (const std::string &strLine : lines)
        strText += strLine + "\n";
    return strText;
}

constexpr size_t MiB = size_t(1) << 20;

// A file system of the row's own, made with mkfs in an image and mounted in a mount namespace of the
// row's process, which the agent inherits; nullptr and why in strSkip where it cannot be had here.
CLoopDisk *OwnDisk(CRowRun &run, const char *szType)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        run.strSkip = "no mount namespace of its own (" + std::string(strerror(errno)) + ")";
        return nullptr;
    }
    const std::string strType = szType;
    const off_t nBytes = strType == "xfs" ? off_t(300 * MiB) : strType == "btrfs" ? off_t(128 * MiB) : off_t(8 * MiB);
    const std::vector<std::string> options =
        strType == "ext2" ? std::vector<std::string>{"-q", "-F"} : std::vector<std::string>{"-q"};
    run.pDisk = std::make_unique<CLoopDisk>(run.Path(strType + ".img"), run.Path(strType), szType, nBytes, options);
    if (!run.pDisk->Mounted()) {
        run.strSkip = "no " + strType + " disk here: " + run.pDisk->Why();
        return nullptr;
    }
    return run.pDisk.get();
}

// A file of nBytes of old lines on the row's disk, the disk then filled to nLeave bytes, and lines of
// nText bytes to write over the file.
void FileOnAFullDisk(CRowRun &run, CLoopDisk &disk, size_t nBytes, off_t nLeave, size_t nText)
{
    const std::string strFile = disk.Path() + "/file";
    WriteWholeFile(strFile, TextOf(LinesOf(nBytes, 1023, 'o')));
    ASSERT_TRUE(disk.Fill("filler", nLeave));
    run.Target(strFile);
    run.lines = LinesOf(nText, 2047, 'n');
}

// The names on the row's disk but the file system's own.
std::set<std::string> DiskNames(const CRowRun &run)
{
    std::set<std::string> names = Names(run.pDisk->Path());
    names.erase("lost+found");
    return names;
}

// The file as it was, and nothing else made beside it.
void CheckUntouchedOnItsDisk(CRowRun &run)
{
    ExpectUntouched(run);
    std::set<std::string> names = DiskNames(run);
    names.erase("second");
    EXPECT_EQ(names, (std::set<std::string>{"file", "filler"}));
}

// 14. A file of 4 MiB on a copy-on-write disk (btrfs) with 1 MiB free, written with 2 MiB: less than
// the file has, more than the disk has for new blocks.
void FullCopyOnWriteDisk(CRowRun &run)
{
    if (CLoopDisk *pDisk = OwnDisk(run, "btrfs"))
        FileOnAFullDisk(run, *pDisk, 4 * MiB, off_t(MiB), 2 * MiB);
}

// The same for a file with a second name, which no new file can replace, so it is written in place.
void SecondName(CRowRun &run)
{
    if (run.strSkip.empty() && !testing::Test::HasFailure()) {
        ASSERT_EQ(link(run.strFile.c_str(), (run.pDisk->Path() + "/second").c_str()), 0);
        run.Target(run.strFile);
    }
}

void FullCopyOnWriteDiskFileWithTwoNames(CRowRun &run)
{
    FullCopyOnWriteDisk(run);
    SecondName(run);
}

// The same over a reflinked copy on XFS, whose blocks it shares with the file it was copied from.
void FullDiskOverAReflinkedCopy(CRowRun &run)
{
    CLoopDisk *pDisk = OwnDisk(run, "xfs");
    if (!pDisk)
        return;
    const std::string strOriginal = pDisk->Path() + "/original";
    WriteWholeFile(strOriginal, TextOf(LinesOf(4 * MiB, 1023, 'o')));
    const CDescriptor from(open(strOriginal.c_str(), O_RDONLY | O_CLOEXEC));
    const CDescriptor to(open((pDisk->Path() + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(from.Valid() && to.Valid());
    if (ioctl(to.Get(), FICLONE, from.Get()) != 0) {
        run.strSkip = "this XFS shares no blocks (" + std::string(strerror(errno)) + ")";
        return;
    }
    ASSERT_TRUE(pDisk->Fill("filler", off_t(MiB)));
    run.Target(pDisk->Path() + "/file");
    run.lines = LinesOf(2 * MiB, 2047, 'n');
}

void FullDiskOverAReflinkedCopyWithTwoNames(CRowRun &run)
{
    FullDiskOverAReflinkedCopy(run);
    SecondName(run);
}

void CheckUntouchedBesideItsOriginal(CRowRun &run)
{
    ExpectUntouched(run);
    EXPECT_TRUE(Holds(run.pDisk->Path() + "/original", run.strOld));
    std::set<std::string> names = DiskNames(run);
    names.erase("second");
    EXPECT_EQ(names, (std::set<std::string>{"original", "file", "filler"}));
}

// 15. A file of 10,000 bytes on a full disk that can take no room ahead (ext2), written with 1 MiB.
void FullDiskWithoutReserve(CRowRun &run)
{
    if (CLoopDisk *pDisk = OwnDisk(run, "ext2"))
        FileOnAFullDisk(run, *pDisk, 10000, 0, MiB);
}

// The same for a file of group 65534 (Debian's nogroup), an ordinary group for a root agent.
void FullDiskWithoutReserveNogroupFile(CRowRun &run)
{
    FullDiskWithoutReserve(run);
    if (run.strSkip.empty() && !testing::Test::HasFailure()) {
        ASSERT_EQ(chown(run.strFile.c_str(), 0, 65534), 0);
        run.Target(run.strFile);
    }
}

// A file of 4 MiB there, written with 2 MiB: the text needs no block the file lacks.
void FullDiskWithoutReserveTextThatFits(CRowRun &run)
{
    if (CLoopDisk *pDisk = OwnDisk(run, "ext2"))
        FileOnAFullDisk(run, *pDisk, 4 * MiB, 0, 2 * MiB);
}

// A file of 1 MiB with a second name, written in place with 2 MiB where no room can be taken ahead
// (ext2), the disk has room, and a quota stops the file from growing past 1.5 MiB after all.
void QuotaStopsTheWrite(CRowRun &run)
{
    CLoopDisk *pDisk = OwnDisk(run, "ext2");
    if (!pDisk)
        return;
    const std::string strFile = pDisk->Path() + "/file";
    WriteWholeFile(strFile, TextOf(LinesOf(MiB, 1023, 'o')));
    ASSERT_EQ(link(strFile.c_str(), (pDisk->Path() + "/second").c_str()), 0);
    run.Target(strFile);
    run.lines = LinesOf(2 * MiB, 2047, 'n');
    run.strQuota = std::to_string(run.before.st_dev) + ":" + std::to_string(run.before.st_ino) + ":" +
                   std::to_string(3 * MiB / 2);
}

void CheckUntouchedBesideItsSecondName(CRowRun &run)
{
    ExpectUntouched(run);
    EXPECT_EQ(DiskNames(run), (std::set<std::string>{"file", "second"}));
}

// An ordinary file of group 65534: replaced like any other by a root agent.
void NogroupFile(CRowRun &run)
{
    WriteWholeFile(run.Path("nogroup"), kOld);
    ASSERT_EQ(chown(run.Path("nogroup").c_str(), 0, 65534), 0);
    run.Target(run.Path("nogroup"));
}

void ExpectReplaced(CRowRun &run)
{
    ExpectWritten(run);
    struct stat after;
    ASSERT_EQ(stat(run.strFile.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, run.before.st_ino) << "written in place, not replaced whole";
}

// 16. A log that a daemon keeps open for appending, cleared with a short text.
void HeldLog(CRowRun &run, const std::string &strFile)
{
    WriteWholeFile(strFile, kOld);
    run.kept.emplace_back(open(strFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(run.kept.back().Valid());
    run.Target(strFile);
    run.lines = {"cleared"};
}

void LogHeldOpen(CRowRun &run)
{
    HeldLog(run, run.Path("daemon.log"));
}

// The same named as the daemon's descriptor under /proc.
void LogHeldOpenNamedByItsDescriptor(CRowRun &run)
{
    LogHeldOpen(run);
    run.strPath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(run.kept.back().Get());
}

// On a copy-on-write disk.
void LogHeldOpenOnCopyOnWrite(CRowRun &run)
{
    if (CLoopDisk *pDisk = OwnDisk(run, "btrfs"))
        HeldLog(run, pDisk->Path() + "/daemon.log");
}

// The daemon's next line lands in the file that has the text, which its name still shows.
void CheckDaemonGoesOn(CRowRun &run)
{
    ExpectWrittenInPlace(run);
    const std::string strLine = "the daemon's next line\n";
    ASSERT_EQ(write(run.kept.back().Get(), strLine.data(), strLine.size()), ssize_t(strLine.size()));
    EXPECT_EQ(ReadWholeFile(run.strFile), run.Text() + strLine);
}

// A held file of 4 MiB on a copy-on-write disk with 1 MiB free, written with 2 MiB.
void HeldOnAFullCopyOnWriteDisk(CRowRun &run)
{
    if (CLoopDisk *pDisk = OwnDisk(run, "btrfs")) {
        FileOnAFullDisk(run, *pDisk, 4 * MiB, off_t(MiB), 2 * MiB);
        run.kept.emplace_back(open(run.strFile.c_str(), O_RDONLY | O_CLOEXEC));
    }
}

// A file a program has mapped, its descriptor closed.
void MappedFile(CRowRun &run)
{
    WriteWholeFile(run.Path("mapped"), kOld);
    const CDescriptor file(open(run.Path("mapped").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.Valid());
    run.nMapped = strlen(kOld);
    run.pMapped = mmap(nullptr, run.nMapped, PROT_READ, MAP_SHARED, file.Get(), 0);
    ASSERT_NE(run.pMapped, MAP_FAILED);
    run.Target(run.Path("mapped"));
}

void CheckMappingSeesTheText(CRowRun &run)
{
    ExpectWrittenInPlace(run);
    EXPECT_EQ(std::string(static_cast<const char *>(run.pMapped), run.Text().size()), run.Text());
}

// A file bound onto another path, as a container's /etc/hosts is bound from a file of the host: in
// the row's own mount namespace, which the agent shares.
void BoundFile(CRowRun &run)
{
    WriteWholeFile(run.Path("source"), kOld);
    WriteWholeFile(run.Path("view"), "the view's own file\n");
    if (mount(run.Path("source").c_str(), run.Path("view").c_str(), nullptr, MS_BIND, nullptr) != 0)
        run.strSkip = "cannot bind a file onto another (" + std::string(strerror(errno)) + ")";
    run.Target(run.Path("source"));
    run.strOther = run.Path("view");
}

// The same bound only in the mount namespace of another process (a container's), which holds it
// there while the agent, outside, writes the file.
void BoundInAnotherNamespace(CRowRun &run)
{
    WriteWholeFile(run.Path("source"), kOld);
    WriteWholeFile(run.Path("view"), "the view's own file\n");
    int aReady[2];
    ASSERT_EQ(pipe2(aReady, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const bool bBound = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mount(run.Path("source").c_str(), run.Path("view").c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (write(aReady[1], bBound ? "y" : "n", 1) != 1 || !bBound)
            _exit(1);
        for (;;)
            pause();
    }
    run.helpers.push_back(pid);
    close(aReady[1]);
    char c = 0;
    const bool bBound = read(aReady[0], &c, 1) == 1 && c == 'y';
    close(aReady[0]);
    if (!bBound)
        run.strSkip = "cannot bind a file in another mount namespace";
    run.Target(run.Path("source"));
    run.strOther = "/proc/" + std::to_string(pid) + "/root" + run.Path("view");
    EXPECT_EQ(ReadWholeFile(run.Path("view")), "the view's own file\n") << "bound outside the other namespace";
}

void CheckViewSeesTheText(CRowRun &run)
{
    ExpectWrittenInPlace(run);
    EXPECT_EQ(ReadWholeFile(run.strOther), run.Text());
}

// A file counted under project 42 on XFS (its project quota), with an extent size hint of 1 MiB.
void ProjectFile(CRowRun &run)
{
    CLoopDisk *pDisk = OwnDisk(run, "xfs");
    if (!pDisk)
        return;
    const std::string strFile = pDisk->Path() + "/project";
    {
        const CDescriptor file(open(strFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        fsxattr settings{};
        ASSERT_EQ(ioctl(file.Get(), FS_IOC_FSGETXATTR, &settings), 0);
        settings.fsx_projid = 42;
        settings.fsx_extsize = 1 << 20;
        settings.fsx_xflags |= FS_XFLAG_EXTSIZE;
        if (ioctl(file.Get(), FS_IOC_FSSETXATTR, &settings) != 0)
            run.strSkip = "this XFS takes no project id or extent size (" + std::string(strerror(errno)) + ")";
        ASSERT_EQ(write(file.Get(), kOld, strlen(kOld)), ssize_t(strlen(kOld)));
    }
    run.Target(strFile);
}

// Replaced whole, as nothing else holds it, and the new file has the same settings.
void CheckProjectKept(CRowRun &run)
{
    ExpectReplaced(run);
    const CDescriptor file(open(run.strFile.c_str(), O_RDONLY | O_CLOEXEC));
    fsxattr settings{};
    ASSERT_EQ(ioctl(file.Get(), FS_IOC_FSGETXATTR, &settings), 0);
    EXPECT_EQ(settings.fsx_projid, 42u);
    EXPECT_EQ(settings.fsx_extsize, 1u << 20);
    EXPECT_NE(settings.fsx_xflags & FS_XFLAG_EXTSIZE, 0u);
}

// 17. A link leading nowhere, into a full 1 MiB disk, with a text that does not fit.
void DanglingLinkIntoAFullDisk(CRowRun &run)
{
    const std::string strDisk = MountTmpfs(run, "disk", "size=1m");
    if (!run.strSkip.empty())
        return;
    ASSERT_EQ(symlink((strDisk + "/target").c_str(), run.Path("link").c_str()), 0);
    run.strPath = run.Path("link");
    run.strFile = strDisk + "/target";
    run.lines = LinesOf(2 * MiB, 2047, 'n');
}

void CheckNothingMade(CRowRun &run)
{
    EXPECT_TRUE(Names(run.Path("disk")).empty());
}

// 18. A log that a job opens for appending (as "exec 5>>log; echo first >&5") while the agent
// writes the file, and writes to again once the agent has answered ("echo second >&5").
class CAppender
{
public:
    ~CAppender()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void Start(const std::string &strFile)
    {
        int aOpened[2], aGo[2];
        ASSERT_EQ(pipe2(aOpened, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(aGo, O_CLOEXEC), 0);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = open(strFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            char c = 0;
            const bool bDone = fd >= 0 && write(aOpened[1], "o", 1) == 1 && write(fd, "first\n", 6) == 6 &&
                               read(aGo[0], &c, 1) == 1 && write(fd, "second\n", 7) == 7;
            _exit(bDone ? 0 : 1);
        }
        close(aOpened[1]);
        close(aGo[0]);
        m_opened = CDescriptor(aOpened[0]);
        m_go = CDescriptor(aGo[1]);
    }
    // Whether its open came back within nWaitMs.
    bool Opened(int nWaitMs)
    {
        pollfd ready{m_opened.Get(), POLLIN, 0};
        char c = 0;
        return poll(&ready, 1, nWaitMs) == 1 && read(m_opened.Get(), &c, 1) == 1;
    }
    // Its second line, then its end: whether all it wrote was written.
    bool Finish()
    {
        int nStatus = 0;
        const bool bDone = write(m_go.Get(), "g", 1) == 1 && waitpid(m_pid, &nStatus, 0) == m_pid &&
                           WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
        m_pid = 0;
        return bDone;
    }

private:
    pid_t m_pid = 0;
    CDescriptor m_opened;
    CDescriptor m_go;
};

void AppendedLog(CRowRun &run, const std::string &strDir)
{
    WriteWholeFile(strDir + "/log", kOld);
    run.Target(strDir + "/log");
    run.lines = {"new text of the log"};
}

void AppendedLogHere(CRowRun &run)
{
    AppendedLog(run, run.strDir);
}

// The text, then both of the job's lines, in the file its name leads to.
void CheckAppendedLinesKept(CRowRun &run)
{
    EXPECT_TRUE(Holds(run.strFile, run.Text() + "first\n" + "second\n"));
}

constexpr int NS = CLONE_NEWNS;
const WriteRow kRows[] = {
    {"Row01_LinkPlantedInAStickyDirectory", 0, nullptr, "/proc/sys/fs/protected_symlinks", WATCH_NONE, LinkToRootsFile,
     nullptr, nullptr, 0, "Ok", ExpectUntouched},
    {"Row02_FilePlantedInAStickyDirectory", 0, nullptr, "/proc/sys/fs/protected_regular", WATCH_NONE, PlantedFile,
     nullptr, nullptr, 0, "Ok", ExpectUntouched},
    {"Row03_ProcLinkToADeletedFile", 0, nullptr, nullptr, WATCH_NONE, DeletedFile, nullptr, nullptr, 1, "Ok",
     CheckDeletedFile},
    {"Row04_ProcLinkToAPipe", 0, nullptr, nullptr, WATCH_NONE, Pipe, nullptr, nullptr, 1, "Ok", CheckPipe},
    {"Row05_FileMountedOver", NS, nullptr, nullptr, WATCH_NONE, MountedOver, MountOver, nullptr, 1, "Ok",
     CheckMountedOver},
    {"Row06_HostNameInItsOwnNamespace", CLONE_NEWUTS, nullptr, nullptr, WATCH_NONE, nullptr, HostName, nullptr, 1,
     "Ok", CheckHostName},
    {"Row07_AttributesAndFlags", 0, nullptr, nullptr, WATCH_NONE, AttributedFile, nullptr, nullptr, 1, "Ok",
     ExpectWritten},
    // The file capabilities belong to the old content, as when it was written in place.
    {"Row07_FileCapabilitiesGoWithTheOldContent", 0, nullptr, nullptr, WATCH_NONE, CapableFile, nullptr, nullptr, 1,
     "Ok", CheckCapabilitiesTaken},
    {"Row08_NoProcMounted", NS, nullptr, nullptr, WATCH_NONE, ListedFile, nullptr, UnmountProc, 1, "Ok",
     ExpectWritten},
    {"Row09_AppendOnlyDirectory", NS, nullptr, nullptr, WATCH_NONE, nullptr, AppendOnlyDirectory, nullptr, 1, "Ok",
     CheckAppendOnlyDirectory},
    {"Row10_NoFreeInode", NS, nullptr, nullptr, WATCH_NONE, nullptr, NoFreeInode, nullptr, 1, "Ok",
     ExpectWrittenInPlace},
    {"Row11_OwnerUnmappedRootOnly", CLONE_NEWUSER, "0 0 1", nullptr, WATCH_NONE, ForeignFile, ForeignFileInside,
     nullptr, 1, "Ok", ExpectWrittenInPlace},
    // As a container maps its ids: the overflow id itself is one the namespace can give.
    {"Row11_OwnerUnmappedInAContainer", CLONE_NEWUSER, "0 0 65536", nullptr, WATCH_NONE, ForeignFile,
     ForeignFileInside, nullptr, 1, "Ok", ExpectWrittenInPlace},
    // Written in place, so the attribute it cannot see stays with the file.
    {"Row07_HiddenAttributeInAContainer", CLONE_NEWUSER, "0 0 65536", nullptr, WATCH_NONE, HiddenAttributeFile,
     HiddenAttributeFileInside, nullptr, 1, "Ok", ExpectWrittenInPlace},
    // A namespace whose map gives every id hides them as well.
    {"Row07_HiddenAttributeUnderAFullIdMap", CLONE_NEWUSER, "0 0 4294967295", nullptr, WATCH_NONE,
     HiddenAttributeFile, HiddenAttributeFileInside, nullptr, 1, "Ok", ExpectWrittenInPlace},
    {"Row12_KilledInTheMiddle", 0, nullptr, nullptr, KILL_AT_FILE_SYNC, LargeWrite, nullptr, nullptr, 0, "",
     CheckKilledWrite},
    {"Row12_KilledInTheMiddleOnXfs", 0, nullptr, nullptr, KILL_AT_FILE_SYNC, OnOwnDisk<LargeWriteIn, kXfs>, nullptr,
     nullptr, 0, "", CheckKilledWrite},
    {"Row12_KilledInTheMiddleOnTmpfs", 0, nullptr, nullptr, KILL_AT_FILE_SYNC, LargeWriteOnTmpfs, nullptr, nullptr, 0,
     "", CheckKilledWrite},
    // A file system that makes no file without a name (NFS ...).
    {"Row12_KilledInTheMiddleWhereNoFileIsUnnamed", 0, nullptr, nullptr, KILL_AT_FILE_SYNC_NO_UNNAMED_FILES,
     LargeWrite, nullptr, nullptr, 0, "", CheckKilledWriteRemovedLater},
    // Killed after its file got a name, before the rename: the next write removes that file too.
    {"Row12_KilledAtItsRename", 0, nullptr, nullptr, KILL_AT_RENAME, SyncedFile, nullptr, nullptr, 0, "",
     CheckKilledAtRenameRemovedLater},
    {"Row13_DirectorySyncedBeforeTheReply", 0, nullptr, nullptr, WATCH_SYNC, SyncedFile, nullptr, nullptr, 1, "Ok",
     CheckSynced},
    {"Row14_FullCopyOnWriteDisk", 0, nullptr, nullptr, WATCH_NONE, FullCopyOnWriteDisk, nullptr, nullptr, 0,
     "No space left on device", CheckUntouchedOnItsDisk},
    // Written in place: the room is taken ahead, or the write is refused.
    {"Row14_FullCopyOnWriteDiskFileWithTwoNames", 0, nullptr, nullptr, WATCH_NONE,
     FullCopyOnWriteDiskFileWithTwoNames, nullptr, nullptr, 0, "No space left on device", CheckUntouchedOnItsDisk},
    {"Row14_FullDiskOverAReflinkedCopyWithTwoNames", 0, nullptr, nullptr, WATCH_NONE,
     FullDiskOverAReflinkedCopyWithTwoNames, nullptr, nullptr, 0, "No space left on device",
     CheckUntouchedBesideItsOriginal},
    {"Row14_FullDiskOverAReflinkedCopy", 0, nullptr, nullptr, WATCH_NONE, FullDiskOverAReflinkedCopy, nullptr, nullptr,
     0, "No space left on device", CheckUntouchedBesideItsOriginal},
    {"Row14_HeldOnAFullCopyOnWriteDisk", 0, nullptr, nullptr, WATCH_NONE, HeldOnAFullCopyOnWriteDisk, nullptr, nullptr,
     0, "No space left on device", CheckUntouchedOnItsDisk},
    {"Row15_FullDiskWithoutReserveInAContainer", CLONE_NEWUSER, "0 0 65536", nullptr, WATCH_NONE,
     FullDiskWithoutReserve, nullptr, nullptr, 0, "No space left on device", CheckUntouchedOnItsDisk},
    {"Row15_FullDiskWithoutReserveNogroupFile", 0, nullptr, nullptr, WATCH_NONE, FullDiskWithoutReserveNogroupFile,
     nullptr, nullptr, 0, "No space left on device", CheckUntouchedOnItsDisk},
    {"Row15_FullDiskWithoutReserveTextThatFits", 0, nullptr, nullptr, WATCH_NONE, FullDiskWithoutReserveTextThatFits,
     nullptr, nullptr, 1, "Ok", ExpectWrittenInPlace},
    {"Row15_QuotaStopsTheWriteWithoutReserve", 0, nullptr, nullptr, WATCH_NONE, QuotaStopsTheWrite, nullptr,
     nullptr, 0, "Disk quota exceeded", CheckUntouchedBesideItsSecondName},
    {"Row15_NogroupFileReplaced", 0, nullptr, nullptr, WATCH_NONE, NogroupFile, nullptr, nullptr, 1, "Ok",
     ExpectReplaced},
    {"Row16_LogHeldOpen", 0, nullptr, nullptr, WATCH_NONE, LogHeldOpen, nullptr, nullptr, 1, "Ok", CheckDaemonGoesOn},
    {"Row16_LogHeldOpenNamedByItsDescriptor", 0, nullptr, nullptr, WATCH_NONE, LogHeldOpenNamedByItsDescriptor,
     nullptr, nullptr, 1, "Ok", CheckDaemonGoesOn},
    {"Row16_LogHeldOpenOnCopyOnWrite", 0, nullptr, nullptr, WATCH_NONE, LogHeldOpenOnCopyOnWrite, nullptr, nullptr, 1,
     "Ok", CheckDaemonGoesOn},
    {"Row16_MappedFile", 0, nullptr, nullptr, WATCH_NONE, MappedFile, nullptr, nullptr, 1, "Ok",
     CheckMappingSeesTheText},
    {"Row16_BoundInTheAgentsNamespace", NS, nullptr, nullptr, WATCH_NONE, nullptr, BoundFile, nullptr, 1, "Ok",
     CheckViewSeesTheText},
    {"Row16_BoundInAnotherNamespace", 0, nullptr, nullptr, WATCH_NONE, BoundInAnotherNamespace, nullptr, nullptr, 1,
     "Ok", CheckViewSeesTheText},
    {"Row16_ProjectId", 0, nullptr, nullptr, WATCH_NONE, ProjectFile, nullptr, nullptr, 1, "Ok", CheckProjectKept},
    {"Row17_DanglingLinkIntoAFullDisk", NS, nullptr, nullptr, WATCH_NONE, nullptr, DanglingLinkIntoAFullDisk, nullptr,
     0, "No space left on device", CheckNothingMade},
    {"Row18_AppendedWhileTheNewFileIsSynced", 0, nullptr, nullptr, APPEND_AT_FILE_SYNC, AppendedLogHere, nullptr,
     nullptr, 1, "Ok", CheckAppendedLinesKept},
    // Opened between the last look for holders and the rename: the old file is put back.
    {"Row18_AppendedAtTheRename", 0, nullptr, nullptr, APPEND_AT_RENAME, AppendedLogHere, nullptr, nullptr, 1, "Ok",
     CheckAppendedLinesKept},
    // Written in place through a scratch file whose blocks it takes over.
    {"Row18_AppendedWhileTheNewFileIsSyncedOnBtrfs", 0, nullptr, nullptr, APPEND_AT_FILE_SYNC,
     OnOwnDisk<AppendedLog, kBtrfs>, nullptr, nullptr, 1, "Ok", CheckAppendedLinesKept},
    // Written in place where no room can be taken ahead, and where names cannot be exchanged.
    {"Row18_AppendedWhileTheNewFileIsSyncedOnExt2", 0, nullptr, nullptr, APPEND_AT_FILE_SYNC,
     OnOwnDisk<AppendedLog, kExt2>, nullptr, nullptr, 1, "Ok", CheckAppendedLinesKept},
    {"Row18_AppendedAtTheRenameOnExt2", 0, nullptr, nullptr, APPEND_AT_RENAME, OnOwnDisk<AppendedLog, kExt2>, nullptr,
     nullptr, 1, "Ok", CheckAppendedLinesKept},
    // Where names cannot be exchanged, the new file is renamed over the old one, as before.
    {"Row13_DirectorySyncedWhereNamesCannotBeExchanged", 0, nullptr, nullptr, WATCH_SYNC_NO_EXCHANGE, SyncedFile,
     nullptr, nullptr, 1, "Ok", CheckSyncedAndReplaced},
};

bool SettingOn(const char *szSetting)
{
    return std::atoi(ReadWholeFile(szSetting).c_str()) >= 1;
}

// Enters a new user namespace with the ids of szMap: a helper outside it writes the map, as only a
// process with rights over the ids outside may.
bool EnterUserNamespace(const char *szMap)
{
    int aGo[2];
    if (pipe2(aGo, O_CLOEXEC) != 0)
        return false;
    const pid_t parent = getpid();
    const pid_t helper = fork();
    if (helper == 0) {
        close(aGo[1]);
        char c;
        const bool bGo = read(aGo[0], &c, 1) == 1;
        const std::string strProc = "/proc/" + std::to_string(parent);
        _exit(bGo && WriteSetting(strProc + "/uid_map", szMap) && WriteSetting(strProc + "/gid_map", szMap) ? 0 : 1);
    }
    close(aGo[0]);
    const bool bEntered = helper > 0 && unshare(CLONE_NEWUSER) == 0;
    const int nError = errno;
    if (bEntered && write(aGo[1], "x", 1) != 1)
        ADD_FAILURE() << "the map's helper did not hear";
    close(aGo[1]);
    int nStatus = 0;
    if (helper > 0)
        waitpid(helper, &nStatus, 0);
    errno = nError;
    return bEntered && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

bool EnterNamespaces(const WriteRow &row, CRowRun &run)
{
    if ((row.nNamespaces & CLONE_NEWUSER) && !EnterUserNamespace(row.szIdMap)) {
        run.strSkip = "no user namespace of its own (" + std::string(strerror(errno)) + ")";
        return false;
    }
    const int nOthers = row.nNamespaces & ~CLONE_NEWUSER;
    if (nOthers && (unshare(nOthers) != 0 ||
                    ((nOthers & CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))) {
        run.strSkip = "no namespaces of its own (" + std::string(strerror(errno)) + ")";
        return false;
    }
    return true;
}

// The row, in its own process: the fixture, the agent in the row's namespaces, the request, what
// the target holds after.
void RunRow(const WriteRow &row, CRowRun &run)
{
    if (row.szSetting && !SettingOn(row.szSetting)) {
        run.strSkip = std::string(row.szSetting) +
                      " reads 0 on this machine: the kernel refuses nothing here (the test leaves the setting be)";
        return;
    }
    // The rows that watch a replacement need an agent that replaces files.
    if (row.eWatch != WATCH_NONE && !SeesEveryExtendedAttribute()) {
        run.strSkip = "the agent replaces no file here: it lacks CAP_SYS_ADMIN in the first user namespace";
        return;
    }
    if (row.pfnPrepare)
        row.pfnPrepare(run);
    if (!run.strSkip.empty() || testing::Test::HasFailure() || !EnterNamespaces(row, run))
        return;
    if (row.pfnInside)
        row.pfnInside(run);
    if (!run.strSkip.empty() || testing::Test::HasFailure())
        return;

    CTestAgent agent;
    CTestConsole console;
    std::vector<std::string> environment;
    if (row.eWatch != WATCH_NONE) {
        run.strSyncLog = agent.Path("sync-notes.txt");
        environment.push_back("JOM_TEST_SYNC_LOG=" + run.strSyncLog);
    }
    if (!run.strQuota.empty())
        environment.push_back("JOM_TEST_QUOTA=" + run.strQuota);
    const bool bKill = row.eWatch == KILL_AT_FILE_SYNC || row.eWatch == KILL_AT_FILE_SYNC_NO_UNNAMED_FILES ||
                       row.eWatch == KILL_AT_RENAME;
    const bool bAppend = row.eWatch == APPEND_AT_FILE_SYNC || row.eWatch == APPEND_AT_RENAME;
    if (row.eWatch == KILL_AT_RENAME || row.eWatch == APPEND_AT_RENAME)
        environment.push_back("JOM_TEST_STOP_AT_RENAME=1");
    else if (bKill || bAppend)
        environment.push_back("JOM_TEST_STOP_AT_FILE_SYNC=1");
    if (row.eWatch == KILL_AT_FILE_SYNC_NO_UNNAMED_FILES)
        environment.push_back("JOM_TEST_NO_UNNAMED_FILES=1");
    if (row.eWatch == WATCH_SYNC_NO_EXCHANGE)
        environment.push_back("JOM_TEST_NO_EXCHANGE=1");
    StartAgent(agent, console, environment);
    if (testing::Test::HasFailure())
        return;
    if (row.pfnStarted)
        row.pfnStarted(run);
    if (!run.strSkip.empty() || testing::Test::HasFailure())
        return;

    CSvrTrans request;
    WriteRequest(run, request);
    if (bKill) {
        ASSERT_TRUE(console.Send(request));
        bool bStopped = false, bAnswered = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!bStopped && !bAnswered && agent.Running() && std::chrono::steady_clock::now() < deadline) {
            CSvrTrans reply;
            bStopped = agent.WaitStopped(50);
            bAnswered = !bStopped && console.Receive(reply, 50);
        }
        EXPECT_TRUE(bStopped) << "the agent did not stop where it was watched before it "
                              << (bAnswered ? "answered" : "ended") << ":\n" << agent.Output();
        agent.Stop(SIGKILL);
    } else if (bAppend) {
        // At the first stop the job opens the file; the agent goes on at each.
        ASSERT_TRUE(console.Send(request));
        CAppender appender;
        bool bStarted = false, bAnswered = false;
        CSvrTrans reply;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!bAnswered && agent.Running() && std::chrono::steady_clock::now() < deadline) {
            if (agent.WaitStopped(50)) {
                if (!bStarted) {
                    bStarted = true;
                    appender.Start(run.strFile);
                    // Its open waits while the agent holds the file; this only gives it time to begin.
                    appender.Opened(300);
                }
                kill(agent.Pid(), SIGCONT);
                continue;
            }
            bAnswered = console.Receive(reply, 50);
        }
        ASSERT_TRUE(bStarted) << "the agent did not stop where it was watched:\n" << agent.Output();
        ASSERT_TRUE(bAnswered) << agent.Output();
        EXPECT_EQ(reply.UIntStatus(), row.nStatus);
        EXPECT_STREQ(reply.StringError(), row.szError);
        EXPECT_TRUE(appender.Finish()) << "the job could not open or write the file";
    } else {
        CSvrTrans reply;
        ASSERT_TRUE(console.Call(request, reply, 120000)) << agent.Output();
        EXPECT_EQ(reply.UIntStatus(), row.nStatus);
        EXPECT_STREQ(reply.StringError(), row.szError);
    }
    row.pfnCheck(run);
}
} // namespace

class BrowserTextWrite : public testing::TestWithParam<WriteRow>
{
};

TEST_P(BrowserTextWrite, KeepsEveryCheckAndCaseOfTheFile)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "the rows make files of other owners, mounts and namespaces: needs root";
    const WriteRow &row = GetParam();
    TempDir dir;
    int aSkip[2];
    ASSERT_EQ(pipe2(aSkip, O_CLOEXEC), 0);
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(aSkip[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int nStatus = 0;
        {
            CRowRun run;
            run.strDir = dir.Path().string();
            RunRow(row, run);
            if (!run.strSkip.empty())
                nStatus = write(aSkip[1], run.strSkip.data(), run.strSkip.size()) > 0 ? SKIP_STATUS : 1;
            else
                nStatus = testing::Test::HasFailure() ? 1 : 0;
        }
        fflush(stdout);
        _exit(nStatus);
    }
    close(aSkip[1]);
    // The row's failures show in the output as they happen; here only its outcome counts.
    int nStatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(280);
    while (waitpid(pid, &nStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            ADD_FAILURE() << "the row did not end in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char aText[1024];
    const ssize_t nText = read(aSkip[0], aText, sizeof aText);
    close(aSkip[0]);
    ASSERT_TRUE(WIFEXITED(nStatus)) << "the row's process ended with " << nStatus;
    if (WEXITSTATUS(nStatus) == SKIP_STATUS)
        GTEST_SKIP() << std::string(aText, size_t(std::max<ssize_t>(nText, 0)));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "the row failed (above)";
}

INSTANTIATE_TEST_SUITE_P(Targets, BrowserTextWrite, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<WriteRow> &info) { return std::string(info.param.szName); });
