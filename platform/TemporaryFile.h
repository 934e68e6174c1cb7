// A new file made in a directory to take another file's place there.
//
// Rules callers rely on:
//  - Its name is the caller's prefix followed by 12 lower-case hexadecimal digits from the system's
//    random source; it is made afresh (O_EXCL, never through a link), close-on-exec, with the mode
//    given less the umask. Up to 16 names are tried. Valid() tells whether it was made, errno why
//    not.
//  - The directory descriptor stays the caller's and must stay open while the object lives.
//  - Commit syncs the file, closes it and renames it to the given name in the same directory;
//    false with errno when any of that failed.
//  - Unless Commit succeeded, the file is removed when the object goes.
#pragma once

#include "platform/Descriptor.h"

#include <sys/types.h>

#include <string>

class CTemporaryFile {
public:
    CTemporaryFile(int dirFd, const std::string &strPrefix, mode_t mode);
    ~CTemporaryFile();
    CTemporaryFile(const CTemporaryFile &) = delete;
    CTemporaryFile &operator=(const CTemporaryFile &) = delete;

    bool Valid() const { return m_file.Valid(); }
    int Get() const { return m_file.Get(); }
    bool Commit(const char *szName);

private:
    int m_dirFd;
    std::string m_strName;
    CDescriptor m_file;
};
