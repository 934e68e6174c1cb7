// The installer's update of the agent's configuration file "TalvikJOMAgent.cfg".
//
// A setting is never edited in place: every line of a key that is to be written is kept but
// commented out with "# ", and the new settings are appended after a line "#" as the key, a tab and
// the value. A key matches a line only as a whole word at its very start (the character after it is
// white space), the way the agent reads the file, so "SSL" leaves "SSL_CERT" lines alone.
//
// Rules callers rely on:
//  - UpdateConfigFile rewrites the file through a temporary file beside it that keeps the old
//    file's mode and owner, and renames it over the file only when everything was written and
//    synced. A path that is a symbolic link is written through: the file it leads to is replaced
//    (beside that file) and the link stays. Only a regular file is rewritten (EISDIR for a
//    directory, EINVAL for anything else). On failure it returns false with the cause in nErrno;
//    the file is exactly as it was and no temporary file is left. With pBefore, a successful
//    update leaves there the file as it was: the path, the file written and its bytes, mode and
//    owner.
//  - RestoreConfigFile puts such a copy back byte for byte, with its mode and owner, through the
//    same replacement of the same file (a link at the path stays). On failure it returns false
//    with the replacement's status text.
//  - Rows whose bWrite is false are neither commented out nor written.
//  - ConfiguredPort reads the port a configuration file names: in every line that holds "PORT_NO"
//    anywhere (a commented line too), the decimal number after it (leading white space skipped);
//    the last line with a port from 1 to 65535 wins. It returns that port written with "%u", or the
//    empty text when there is none or the file cannot be read.
//  - AgentPort is the port an agent started with the configuration file listens on, read the way
//    the agent reads it: the last line that sets PORT_NO (the key at the very start, then white
//    space) to a port from 1 to 65535; 7251 when there is none or the file cannot be read.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "installer/SavedFiles.h"

struct ConfigRow {
    bool bWrite;
    std::string strKey;
    std::string strValue;
};

// A configuration file as it was before an update: its path, and the file that was written there
// (the one a link at the path leads to).
struct ConfigCopy {
    std::string strPath;
    SavedEntry file;
};

bool UpdateConfigFile(const std::string &strPath, const std::vector<ConfigRow> &rows, int &nErrno,
                      ConfigCopy *pBefore = nullptr);
bool RestoreConfigFile(const ConfigCopy &before, std::string &strStatus);
std::string ConfiguredPort(const std::string &strConfigPath);
unsigned AgentPort(const std::string &strConfigPath);
