// The agent's log. Trace and Print write one line each (no time stamp, no prefix) to standard
// output and to the log file, which is flushed after every line.
//
// Rules callers rely on:
//  - A line is formatted into at most 4095 characters; longer output is cut.
//  - Trace writes only when its level is at most m_nTraceLevel (0 to 9; levels in use are 0, 2, 4
//    and 9). Print always writes.
//  - Before InitLogfile, and when the log cannot be opened, lines reach standard output only.
//  - The log file lies in the program's directory (the directory of m_szExe, taken against the
//    start-up directory m_szCwd when relative, so a later change of directory does not move it).
//    Its automatic name is "TalVik-Agent-Logfile-<Mon>-<yy>.txt"; with the automatic name the log
//    moves to the new month's file before the first line of a new month. A given name never
//    rolls over.
//  - The log file is opened for appending and created with mode 0640 (less the umask).
//  - Lines are echoed to standard output exactly while m_bConsole is set: nothing looks at whether
//    descriptor 1 is open, since a daemon's descriptor 1 may since belong to a file or a socket.
//    The start-up clears m_bConsole in the daemon.
//  - When a write to standard output fails (a closed terminal or pipe), the echo stops for good:
//    a broken-pipe handler that calls Print cannot loop.
//  - Print may be called from the broken-pipe signal handler of the one agent thread (it knows the
//    handler by SIGPIPE being blocked, as it is while the handler runs and at no other time). There
//    the line is written straight to standard output and the open log file, and the log never moves
//    to a new month's file; the next line outside the handler does that.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>

struct LogfileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using LogfilePtr = std::unique_ptr<FILE, LogfileCloser>;

extern unsigned m_bConsole;        // echo lines to standard output; the daemon clears it
extern unsigned m_bAutoLogfile;    // the log carries the automatic monthly name
extern char m_szLogfileDate[512];  // month key of the open automatic log
extern LogfilePtr m_fpLogfile;     // the open log, or none; reset() closes it

// The time source of the month key (time(nullptr) by default). Tests replace it to cross a
// month boundary.
extern time_t (*g_pfnLogClock)();

void Trace(int nLevel, const char *pFormat, ...) __attribute__((format(printf, 2, 3)));
void Print(const char *pFormat, ...) __attribute__((format(printf, 1, 2)));

// Opens the log: an empty or null name gives the automatic monthly name; a name beginning with
// '/' is used as given; any other name lies in the program's directory. An open log is closed
// first. Writes the "Initializing logfile" block to standard output only.
void InitLogfile(const char *szLogfile);

// Writes the current month key, "%b-%y" with English month names whatever the locale (e.g.
// "Dec-18"), into szDate, which holds at least 512 bytes.
void LogfileDate(char *szDate);
