// The kit: its fixed inventory of files, step 1 (unpacking and checking the kit), the creation of
// directories and the installation of every kit file.
//
// The kit directory is the current directory. It holds the archive "_data.0", the text file
// "version" and the installer; unpacking the archive puts the other kit files beside them.
//
// Rules callers rely on:
//  - Every program is run with an argument vector, never through a shell.
//  - CheckInventory prints step 1, unpacks the archive and returns true when every required file is
//    there. It returns false when the archive is missing; an archive that cannot be unpacked, and a
//    missing required file, end the run with status 1 after their report.
//  - CheckRequiredFiles ends the run with status 1 (after the file table and the error block) when
//    a required file is missing from the kit directory; main calls it again once the SSL file
//    copying may have made more files required, before anything is changed on the host.
//  - CreateDirectory creates the missing directories of an absolute path (mode 0755), saying so
//    for each. Directories that exist are left alone, except that the installation directory and
//    its "library" get the read and search bits added.
//  - MakeDirectories does the same without a word (false with errno when one cannot be made); a
//    directory it made is reported by a later CreateDirectory as made, as though that made it.
//  - MoveFiles installs the kit files row by row (through CopyBinaryFile or CopyAsciiFile, so a
//    target is replaced whole, never written in place) and stops at the first failed copy.
//    Executables get mode 0744, "jom-agent.key" 0600, other files 0644.
//  - CopySSLFiles copies each SSL file the administrator named outside the installation directory
//    into the kit directory under its kit name, points the setting at the installation directory's
//    copy and makes that kit file required.
//  - SSLFileTargets lists the paths where MoveFiles installs the five SSL files: "jom-agent.crt",
//    "jom-agent.key", "jom-ca.crt", "jom-as.crt" and "jom-ca.crl" in the installation directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct InventoryRow {
    const char *pszName;    // name in the kit directory and in the target directory
    const char *pszSubdir;  // "": the installation directory; "/...": that directory; else below it
    bool bExecutable;
    bool bRequired;         // may be set at run time by CopySSLFiles
    bool bOverwrite;        // false: an existing target is kept
    bool bText;             // copied line by line with "<root-dir>" replaced
    bool bRemoveFromKit;    // the kit's copy is deleted once the row is processed
};

constexpr int kInventoryRows = 18;
extern InventoryRow aFiles[kInventoryRows];

bool CheckInventory();
void CheckRequiredFiles();
bool CreateDirectory(const std::string &strPath);
bool MakeDirectories(const std::string &strPath);
bool MoveFiles();
void CopySSLFiles();
std::vector<std::string> SSLFileTargets();
// The mode a kit file is installed with.
mode_t InstallMode(const InventoryRow &row);
