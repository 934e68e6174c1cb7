/*
 * Notes paths and directory groups before the installation changes them, and puts them back
 * afterwards. SaveEntry records a path's kind, mode, owner and contents through lstat, and
 * EntryUnchanged re-runs SaveEntry and compares the two. SaveGroup notes every matching entry of a
 * directory through ForEachMatch. GroupChanges later returns the noted entries that differ, plus
 * each newly matching path as a NOTHING entry, and RestoreEntry writes each one back or removes
 * it. A group must be saved before anything in it changes.
 */
#include "installer/SavedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "installer/FileCopy.h"
#include "installer/Output.h"
#include "platform/Descriptor.h"
#include "platform/DescriptorRead.h"

namespace {

// The bytes of the regular file at the path (never through a link); false with errno.
bool ReadRegularFile(const std::string &strPath, std::string &strContent)
{
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a named pipe's open from
    // waiting for a writer; fstat then rejects anything that is not a regular file.
    const CDescriptor fd(open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!fd.Valid() || fstat(fd.Get(), &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return false;
    }
    strContent.clear();
    return ReadToEnd(fd.Get(), strContent);
}

bool ReadLink(const std::string &strPath, std::string &strTarget)
{
    std::string strBuffer(256, '\0');
    for (;;) {
        // readlink adds no NUL and cuts a long target short without an error, so a result that
        // fills the buffer may be cut: a 300-byte target returns 256, the buffer grows to 512, and
        // the next call returns 300.
        const ssize_t nLength = readlink(strPath.c_str(), &strBuffer[0], strBuffer.size());
        if (nLength < 0)
            return false;
        if (static_cast<std::size_t>(nLength) < strBuffer.size()) {
            strTarget.assign(strBuffer, 0, static_cast<std::size_t>(nLength));
            return true;
        }
        strBuffer.resize(strBuffer.size() * 2);
    }
}

bool Remove(const std::string &strPath, std::string &strStatus)
{
    struct stat status;
    const bool bThere = lstat(strPath.c_str(), &status) == 0;
    // A path that is already missing counts as removed.
    if (!bThere && errno == ENOENT)
        return true;
    // A directory is removed with rmdir, which takes only an empty one; ENOENT here means the
    // entry went away after lstat, which also counts as removed.
    if (bThere && ((S_ISDIR(status.st_mode) ? rmdir(strPath.c_str()) : unlink(strPath.c_str())) == 0 || errno == ENOENT))
        return true;
    strStatus = Format("Error removing %s - %s", strPath.c_str(), own_strerror(errno));
    return false;
}

bool Matches(const std::string &strName, const SavedGroup &group)
{
    // The length check keeps the prefix and suffix from overlapping: with prefix "ab" and suffix
    // ".x", "ab.x" matches, while "a.x" is too short.
    return strName.size() >= group.strPrefix.size() + group.strSuffix.size() &&
           strName.compare(0, group.strPrefix.size(), group.strPrefix) == 0 &&
           strName.compare(strName.size() - group.strSuffix.size(), std::string::npos, group.strSuffix) == 0;
}

// Calls take(path) for every matching entry of the group's directory; false with errno when the
// directory is there but cannot be read.
template <typename Take>
bool ForEachMatch(const SavedGroup &group, Take take)
{
    // The DIR is closed by closedir on every way out of the function.
    const std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir(group.strDir.c_str()), closedir);
    // A missing directory counts as an empty group, not as a failure.
    if (!pDir)
        return errno == ENOENT;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so
    // errno is cleared before each call, including after take, which may set it.
    errno = 0;
    while (const struct dirent *pEntry = readdir(pDir.get())) {
        if (Matches(pEntry->d_name, group))
            take(group.strDir + "/" + pEntry->d_name);
        errno = 0;
    }
    return errno == 0;
}

}  // namespace

bool SaveEntry(const std::string &strPath, SavedEntry &entry)
{
    // Reset first, so a failed or early return leaves no stale content, mode or owner from a
    // previous use.
    entry = SavedEntry();
    entry.strPath = strPath;
    struct stat status;
    // A missing path stays a NOTHING entry and is a success; any other lstat error is a failure
    // with errno.
    if (lstat(strPath.c_str(), &status) != 0)
        return errno == ENOENT;
    // The permission bits together with setuid, setgid and sticky, without the file type.
    entry.mode = status.st_mode & 07777;
    entry.uid = status.st_uid;
    entry.gid = status.st_gid;
    if (S_ISLNK(status.st_mode)) {
        entry.kind = SavedEntry::LINK;
        return ReadLink(strPath, entry.strContent);
    }
    if (S_ISREG(status.st_mode)) {
        entry.kind = SavedEntry::FILE;
        return ReadRegularFile(strPath, entry.strContent);
    }
    entry.kind = SavedEntry::OTHER;
    return true;
}

bool EntryUnchanged(const SavedEntry &entry)
{
    // OTHER entries are never compared or put back.
    if (entry.kind == SavedEntry::OTHER)
        return true;
    SavedEntry now;
    // A path that can no longer be read, or that now holds another kind, counts as changed.
    if (!SaveEntry(entry.strPath, now) || now.kind != entry.kind)
        return false;
    switch (entry.kind) {
    case SavedEntry::FILE:
        return now.strContent == entry.strContent && now.mode == entry.mode && now.uid == entry.uid &&
               now.gid == entry.gid;
    case SavedEntry::LINK:
        // Only a link's target is compared; its mode and owner are not.
        return now.strContent == entry.strContent;
    default:
        return true;
    }
}

bool RestoreEntry(const SavedEntry &entry, std::string &strStatus)
{
    strStatus.clear();
    switch (entry.kind) {
    case SavedEntry::FILE: {
        CReplacementFile file(entry.strPath);
        // Open, Write and Commit run in order, and the first failure stops the chain; Status gives
        // the text in either case.
        const bool bRestored =
            file.Open() && file.Write(entry.strContent) && file.Commit(entry.mode, entry.uid, entry.gid);
        strStatus = file.Status();
        return bRestored;
    }
    case SavedEntry::LINK:
        return ReplaceWithLink(entry.strPath, entry.strContent, strStatus);
    case SavedEntry::NOTHING:
        // Where nothing was noted, whatever is at the path now is removed.
        return Remove(entry.strPath, strStatus);
    default:
        return true;
    }
}

bool SaveGroup(const std::string &strDir, const std::string &strPrefix, const std::string &strSuffix,
               SavedGroup &group)
{
    group = {strDir, strPrefix, strSuffix, {}};
    int nErrno = 0;
    const bool bListed = ForEachMatch(group, [&](const std::string &strPath) {
        SavedEntry entry;
        // Only the first error's errno is kept; the entry is still added, but the group is dropped
        // below.
        if (!SaveEntry(strPath, entry) && nErrno == 0)
            nErrno = errno;
        group.entries.push_back(entry);
    });
    if (bListed && nErrno == 0)
        return true;
    // A group noted in part would have the put-back rewrite what could not be read, and remove
    // what was not listed: it notes nothing instead.
    if (nErrno == 0)
        nErrno = errno;
    group = SavedGroup();
    errno = nErrno;
    return false;
}

std::vector<SavedEntry> GroupChanges(const SavedGroup &group)
{
    std::vector<SavedEntry> changes;
    // The paths that were noted, so that entries made since can be told apart from them.
    std::set<std::string> known;
    for (const SavedEntry &entry : group.entries) {
        known.insert(entry.strPath);
        // A changed entry is returned as it was noted, so RestoreEntry writes back the old state.
        if (!EntryUnchanged(entry))
            changes.push_back(entry);
    }
    // A path not noted before is returned as a default entry of kind NOTHING, which RestoreEntry
    // removes.
    ForEachMatch(group, [&](const std::string &strPath) {
        if (known.count(strPath) == 0) {
            SavedEntry added;
            added.strPath = strPath;
            changes.push_back(added);
        }
    });
    return changes;
}
