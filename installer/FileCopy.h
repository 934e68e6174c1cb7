// Files written into place: new content goes to a temporary file beside the target, which replaces
// the target only once it is complete.
//
// Rules callers rely on:
//  - CReplacementFile never writes the target in place, so a running program is never overwritten
//    and a reader never sees half a file. Open creates a fresh temporary file in the target's
//    directory (exclusively, mode 0600, never through a link); Commit sets the final mode and
//    owner, syncs and closes it (each step checked) and renames it over the target. Until a
//    successful Commit the target is untouched, and a replacement that was not committed removes
//    its temporary file when it goes.
//  - After a failure, Errno() is the cause and Status() the text "Error creating <target> - ..."
//    (temporary file or rename) or "Error writing to <target> -  ..." (write, sync, mode, owner).
//  - ReplaceWithLink puts a symbolic link to strTarget at the path the same way: made under a fresh
//    name beside it and renamed over it. False with "Error creating <path> - ...".
//  - CopyBinaryFile and CopyAsciiFile copy a file through a replacement, with every read and write
//    checked, owned by the installer's real user and group. They return true with an empty status,
//    or false with "Error opening <source> - ...", "Error reading <source> - ..." or the
//    replacement's status. CopyAsciiFile replaces every strToken in each line by strReplacement,
//    left to right, never searching the inserted text again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/Descriptor.h"

class CReplacementFile {
public:
    explicit CReplacementFile(std::string strTarget) : m_strTarget(std::move(strTarget)) {}
    ~CReplacementFile();
    CReplacementFile(const CReplacementFile &) = delete;
    CReplacementFile &operator=(const CReplacementFile &) = delete;

    bool Open();
    bool Write(const char *pData, std::size_t nSize);
    bool Write(const std::string &strData) { return Write(strData.data(), strData.size()); }
    // uid or gid (uid_t)-1 / (gid_t)-1 leave that owner as the creator's.
    bool Commit(mode_t mode, uid_t uid, gid_t gid);

    int Errno() const { return m_nErrno; }
    const std::string &Status() const { return m_strStatus; }

private:
    bool Fail(bool bCreating);

    std::string m_strTarget;
    std::string m_strTemporary;  // empty once renamed or removed
    CDescriptor m_fd;
    int m_nErrno = 0;
    std::string m_strStatus;
};

bool ReplaceWithLink(const std::string &strPath, const std::string &strTarget, std::string &strStatus);
bool CopyBinaryFile(const std::string &strSource, const std::string &strTarget, mode_t mode, std::string &strStatus);
bool CopyAsciiFile(const std::string &strSource, const std::string &strTarget, mode_t mode,
                   const std::string &strToken, const std::string &strReplacement, std::string &strStatus);
