// A new file made in a directory to take another file's place there.
//
// Rules callers rely on:
//  - TEMP_NAMED: the file gets its name at once. TEMP_UNNAMED_FIRST: where the file system can make a
//    file without a name (O_TMPFILE), the file has none until Commit, so a process that dies before
//    then leaves nothing in the directory; elsewhere it is named at once, as TEMP_NAMED. Either way
//    a process killed between naming and renaming leaves a named file, so once the file is made,
//    the files of that kind that killed processes left in the directory are removed: regular files
//    of one name, named with the same prefix and 12 digits, not written to for a minute by the file
//    system's clock (the new file's time).
//  - Its name is the caller's prefix followed by 12 lower-case hexadecimal digits from the system's
//    random source; it is made afresh (exclusive, never through a link), close-on-exec, with the mode
//    given less the umask, open for reading and writing. Up to 16 names are tried. Valid() tells
//    whether the file was made, errno why not.
//  - The directory descriptor stays the caller's and must stay open while the object lives; one
//    opened for its path alone (O_PATH) will do.
//  - Commit syncs the file, names it when it has no name yet, closes it, renames it to the given name
//    in the same directory and syncs the directory, so the rename reaches the disk. False with errno
//    when any step before the directory's sync failed; the file is then removed as below. A sync of
//    the directory that fails is not reported: the file is in its place by then.
//  - Given stillWanted, Commit asks it just before the file takes the name and again once it has
//    it, the directory synced: the file and the one of that name exchange names (so the name never
//    leads nowhere), and where stillWanted then says no, they exchange them back and the old file
//    is in its place again as it was. Either no gives false with EBUSY and the file is removed as
//    below; otherwise the old file, under the file's former name, is removed. Where the file system
//    cannot exchange names (NFS, some FUSE file systems ...), or the name went meanwhile, the file
//    is renamed over it once stillWanted has been asked again.
//  - Unless Commit succeeded, the file is removed when the object goes (by its name, if it has one).
#pragma once

#include "platform/Descriptor.h"

#include <sys/types.h>

#include <functional>
#include <string>

enum TempKind { TEMP_NAMED, TEMP_UNNAMED_FIRST };

class CTemporaryFile {
public:
    CTemporaryFile(int dirFd, const std::string &strPrefix, mode_t mode, TempKind eKind);
    ~CTemporaryFile();
    CTemporaryFile(const CTemporaryFile &) = delete;
    CTemporaryFile &operator=(const CTemporaryFile &) = delete;

    bool Valid() const { return m_file.Valid(); }
    int Get() const { return m_file.Get(); }
    bool Commit(const char *szName, const std::function<bool()> &stillWanted = nullptr);

private:
    bool GiveName();
    bool Rename(const char *szName);
    void SyncDirectory() const;

    int m_dirFd;
    std::string m_strPrefix;
    std::string m_strName;  // empty while the file has no name
    CDescriptor m_file;
};
