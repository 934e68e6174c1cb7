#include "LoopDisk.h"

#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
std::string Failed(const std::string &strWhat)
{
    return strWhat + " (" + strerror(errno) + ")";
}

// A free loop device set up over the image, going away once the file system on it is unmounted;
// its path in strDevice.
CDescriptor AttachLoop(int imageFd, std::string &strDevice, std::string &strWhy)
{
    const CDescriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.Valid()) {
        strWhy = Failed("no loop devices here");
        return CDescriptor();
    }
    // Another test may take the same free device first: then the next one.
    for (int nTry = 0; nTry < 16; ++nTry) {
        const int nDevice = ioctl(control.Get(), LOOP_CTL_GET_FREE);
        if (nDevice < 0) {
            strWhy = Failed("no free loop device");
            return CDescriptor();
        }
        strDevice = "/dev/loop" + std::to_string(nDevice);
        CDescriptor loop(open(strDevice.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop.Valid()) {
            strWhy = Failed("cannot open " + strDevice);
            return CDescriptor();
        }
        loop_config config{};
        config.fd = unsigned(imageFd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop.Get(), LOOP_CONFIGURE, &config) == 0)
            return loop;
        if (errno != EBUSY) {
            strWhy = Failed("cannot set up " + strDevice);
            return CDescriptor();
        }
    }
    strWhy = "every loop device tried was taken";
    return CDescriptor();
}
} // namespace

CLoopDisk::CLoopDisk(const std::string &strImage, const std::string &strMountPoint, const char *szType, off_t nBytes,
                     const std::vector<std::string> &mkfsOptions)
    : m_strMountPoint(strMountPoint)
{
    const std::string strMkfs = std::string("/sbin/mkfs.") + szType;
    if (access(strMkfs.c_str(), X_OK) != 0) {
        m_strWhy = Failed("no " + strMkfs);
        return;
    }
    {
        const CDescriptor image(open(strImage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!image.Valid() || ftruncate(image.Get(), nBytes) != 0) {
            m_strWhy = Failed("cannot make the image " + strImage);
            return;
        }
    }
    ChildProgram mkfs;
    mkfs.argv = {strMkfs};
    mkfs.argv.insert(mkfs.argv.end(), mkfsOptions.begin(), mkfsOptions.end());
    mkfs.argv.push_back(strImage);
    mkfs.bCaptureOutput = true;
    ChildResult result;
    if (!RunChild(mkfs, result)) {
        m_strWhy = strMkfs + " failed: " + result.strOutput;
        return;
    }
    const CDescriptor image(open(strImage.c_str(), O_RDWR | O_CLOEXEC));
    std::string strDevice;
    const CDescriptor loop = image.Valid() ? AttachLoop(image.Get(), strDevice, m_strWhy) : CDescriptor();
    if (!loop.Valid())
        return;
    if (mkdir(strMountPoint.c_str(), 0755) != 0 && errno != EEXIST) {
        m_strWhy = Failed("cannot make " + strMountPoint);
        return;
    }
    if (mount(strDevice.c_str(), strMountPoint.c_str(), szType, 0, nullptr) != 0) {
        m_strWhy = Failed(std::string("cannot mount ") + szType);
        return;
    }
    m_bMounted = true;
}

CLoopDisk::~CLoopDisk()
{
    if (m_bMounted)
        umount2(m_strMountPoint.c_str(), MNT_DETACH);
}

bool CLoopDisk::Fill(const std::string &strName, off_t nLeave) const
{
    // The room to leave is first taken by a file of its own, whose blocks all come free together
    // when it goes (a file cut short on a copy-on-write file system may keep its blocks).
    const std::string strSpare = m_strMountPoint + "/" + strName + ".spare";
    if (nLeave > 0) {
        const CDescriptor spare(open(strSpare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const std::string strBytes(size_t(nLeave), 's');
        if (!spare.Valid() || write(spare.Get(), strBytes.data(), strBytes.size()) != ssize_t(strBytes.size()) ||
            fsync(spare.Get()) != 0)
            return false;
    }
    const CDescriptor file(open((m_strMountPoint + "/" + strName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct statvfs fs;
    if (!file.Valid() || fstatvfs(file.Get(), &fs) != 0)
        return false;
    // Most of the room reserved at once where the file system can (the image stays sparse), the
    // rest written to the last block.
    const off_t nBulk = off_t(fs.f_bavail * fs.f_frsize) - (off_t(8) << 20);
    if (nBulk > 0 && fallocate(file.Get(), 0, 0, nBulk) != 0 && errno != EOPNOTSUPP && errno != ENOSPC)
        return false;
    if (lseek(file.Get(), 0, SEEK_END) < 0)
        return false;
    const std::string strBlock(1 << 16, 'f');
    for (size_t nPiece = strBlock.size(); nPiece >= 512; nPiece /= 2)
        while (write(file.Get(), strBlock.data(), nPiece) > 0) {
        }
    if (fsync(file.Get()) != 0 && errno != ENOSPC)
        return false;
    if (nLeave > 0 && unlink(strSpare.c_str()) != 0)
        return false;
    // Copy-on-write file systems give room back once the change is on the disk.
    return syncfs(file.Get()) == 0 || errno == ENOSPC;
}
