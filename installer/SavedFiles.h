// Files and links as they were before the installation changed them, put back after a failed run.
//
// Rules callers rely on:
//  - SaveEntry notes what is at a path now, without following a link there: a regular file (its
//    bytes, mode and owner), a symbolic link (its target), nothing, or something else (a
//    directory, a device ...). False with errno when a file there cannot be read.
//  - EntryUnchanged tells whether the path holds again what was noted. Something else counts as
//    unchanged: it is never put back.
//  - RestoreEntry puts a file back byte for byte with its mode and owner, and a link with its
//    target, each through a replacement that takes the path whole (a file through CReplacementFile);
//    where there was nothing, what is there now is removed (a directory only when it is empty).
//    False with a status text: CReplacementFile's, "Error creating <path> - ..." for a link, or
//    "Error removing <path> - ...".
//  - SaveGroup notes every entry of a directory whose name begins with strPrefix and ends with
//    strSuffix (none when the directory is missing); GroupChanges lists what differs now: the noted
//    entries that changed, and each matching entry made since as one that was not there. When the
//    directory or one of its entries cannot be read, SaveGroup is false with errno and the group
//    notes nothing, so that nothing is put back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct SavedEntry {
    enum Kind { NOTHING, FILE, LINK, OTHER };
    Kind kind = NOTHING;
    std::string strPath;
    std::string strContent;  // a file's bytes, or a link's target
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct SavedGroup {
    std::string strDir;
    std::string strPrefix;
    std::string strSuffix;
    std::vector<SavedEntry> entries;
};

bool SaveEntry(const std::string &strPath, SavedEntry &entry);
bool EntryUnchanged(const SavedEntry &entry);
bool RestoreEntry(const SavedEntry &entry, std::string &strStatus);
bool SaveGroup(const std::string &strDir, const std::string &strPrefix, const std::string &strSuffix,
               SavedGroup &group);
std::vector<SavedEntry> GroupChanges(const SavedGroup &group);
