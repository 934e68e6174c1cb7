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
//    synced. On failure it returns false with the cause in nErrno; the file is exactly as it was
//    and no temporary file is left. With pBefore, a successful update leaves there the file as it
//    was: its path, bytes, mode and owner.
//  - RestoreConfigFile puts such a copy back byte for byte, with its mode and owner, through the
//    same replacement. On failure it returns false with the replacement's status text.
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

struct ConfigRow {
    bool bWrite;
    std::string strKey;
    std::string strValue;
};

// A configuration file as it was before an update.
struct ConfigCopy {
    std::string strPath;
    std::string strContent;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool UpdateConfigFile(const std::string &strPath, const std::vector<ConfigRow> &rows, int &nErrno,
                      ConfigCopy *pBefore = nullptr);
bool RestoreConfigFile(const ConfigCopy &before, std::string &strStatus);
std::string ConfiguredPort(const std::string &strConfigPath);
unsigned AgentPort(const std::string &strConfigPath);
