// The agent's start-up: reading its command line, and the steps of server mode around the
// daemon's birth (broken-pipe handler, script directory, working directory).
//
// Rules callers rely on:
//  - Options begin with '-' or '/', the letter after it counts in either case, and a value is the
//    next argument whatever it looks like. A command-line error only sets bHelp; the scan goes on.
//  - Numbers never overflow: -D saturates to the int range and is taken as it is; -P must lie in
//    1 to 65535, anything else is a command-line error.
//  - A value of -K, -I or -L longer than 511 characters is never cut: szTooLong names the option,
//    and the caller refuses the command line.
//  - The values of -K and -I are secrets: once copied they are overwritten in the argument
//    vector (so process listings no longer show them), and the copy is wiped when the object goes.
//  - CreateSubdirectory makes the per-host script directory TalVik_Script_<node name letters and
//    digits> anew (an old one and all below it is removed first) with mode 0700, and uses it only
//    when it then is a real directory of the agent's user that neither group nor others may
//    write. The removal runs rm with the path as one argument, never through a shell.
#pragma once

#include <cstddef>

constexpr size_t COMMAND_TEXT_SIZE = 512;

struct CommandLine {
    CommandLine() = default;
    ~CommandLine();
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    char szSecurityKey[COMMAND_TEXT_SIZE] = "";  // value of -K, or the argument of -I
    char szLogfile[COMMAND_TEXT_SIZE] = "";      // -L; empty: the automatic monthly name
    int nSecurityKey = 0;                        // slot of -K or -R, -1 for -RA
    unsigned bHelp = 0;
    unsigned bBuildInfo = 0;
    unsigned bRemoveKey = 0;
    unsigned bSecurityKey = 0;
    unsigned bInstallKey = 0;
    unsigned bDaemon = 1;
    char szTooLong[4] = "";  // "-K", "-I" or "-L" when that value was over 511 characters
};

// Scans the options into cmd; sets m_nTraceLevel (-D) and m_wPortNo (-P).
void ParseCommandLine(int nArgc, char **pArgv, CommandLine &cmd);

// Installs the broken-pipe handler, which logs each broken pipe and lets the write fail, and gives
// child exits their default handling whatever the starter left: with an inherited "ignore" the
// system would reap the agent's children itself and their exit statuses would be lost.
void InstallSignalHandlers();
// The broken-pipe handler: logs "Caught broken pipe signal <sig>, continuing". The server loop, whose
// writes raise no signal, calls it itself when a write found the connection's pipe broken.
void catcher(int sig);

// The script directory under pszDir; 1 when it is ready (m_szDir then names it).
int CreateSubdirectory(const char *pszDir);
// The script directory under TMP_DIR, else under the working directory; m_szDir stays the
// working directory when neither works.
void CreateSubdirectory();

// Changes to the program's directory (ProgramDirectory), logging the change.
void SetDir();
