// A file system of its own for a test: an image file made with the file system's mkfs and mounted
// through a loop device, in a mount namespace the test made private (the mount goes with it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CLoopDisk
{
public:
    // Makes an image of nBytes (sparse) at strImage with mkfs.<szType> and the options given, and
    // mounts it at strMountPoint (made when missing).
    CLoopDisk(const std::string &strImage, const std::string &strMountPoint, const char *szType, off_t nBytes,
              const std::vector<std::string> &mkfsOptions = {});
    ~CLoopDisk();
    CLoopDisk(const CLoopDisk &) = delete;
    CLoopDisk &operator=(const CLoopDisk &) = delete;

    bool Mounted() const { return m_bMounted; }
    // Why the disk could not be made or mounted here.
    const std::string &Why() const { return m_strWhy; }
    const std::string &Path() const { return m_strMountPoint; }
    // Takes the disk's free room with the file strName until about nLeave bytes are left for others
    // (all of it for 0), the file system's own accounting settled; false when it could not.
    bool Fill(const std::string &strName, off_t nLeave) const;

private:
    std::string m_strMountPoint;
    std::string m_strWhy;
    bool m_bMounted = false;
};
