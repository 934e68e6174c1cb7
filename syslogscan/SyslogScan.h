// Syslog scanner: lists the records of the host's local syslog files as tagged lines.
//
// The log files are the local-file actions of a syslog configuration; an action whose path holds
// "syslog.dated" is read once in every dated subdirectory of that directory. Each record (one log
// line of at least five words) is printed as seven lines:
//     FI : <file name>   PA : <full path>   DA : <month> <day> <time>
//     SY : <host>        TG : <tag, cut before its first ':'>   MS : <message>   @
// optionally limited by host, tag and message filters read from a filter file, each a substring
// test without regard to case. Everything, also the "Cannot open" notes, goes to the context's
// output stream in the order it happens; a file that cannot be opened is noted there and the others
// are still read. A read error part-way through a file is noted on standard error, so that the
// listing keeps its line format.
//
// Log lines come from remote senders: every field is filled with bounds, and the message is found by
// the position of the record's fifth word, never by searching for its text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Line limits of the three kinds of file; the rest of a longer line is skipped, not read as a line.
constexpr std::size_t kLogLineMax = 65535;
constexpr std::size_t kConfigLineMax = 1023;
// Capacity of each word field of a record (month, day, time, host, tag); longer words are cut.
constexpr std::size_t kRecordFieldMax = 255;

// The filters and the output of one run of the scanner.
struct CScanContext {
    explicit CScanContext(std::FILE *pOut) : m_pOut(pOut) {}

    std::string m_strSystem;    // host filter, lower case, no leading or trailing blanks
    std::string m_strTag;       // tag filter, the same
    std::string m_strMessage;   // message filter, the same
    bool m_bFiltering = false;  // set once any filter was given a non-empty text
    std::FILE *m_pOut;          // where records and notes go
};

// Reads the filter file: lines "SYSTEM <text>", "TAG <text>" and "MESSAGE <text>" set the filters and
// print "# Token <keyword> = <text>"; other lines are ignored. Returns 0 after printing
// "Cannot open <path>" when the file cannot be read (the program then ends with status 1), else 1.
int ParseStartupFile(CScanContext &ctx, const char *pszPath);

// Reads the syslog configuration and prints the records of every local file it names (an action
// beginning with "/" but not "/dev/"; comments, remote hosts, user lists and devices are passed
// over). Returns 0 after printing "Cannot open <path>" when the file cannot be read, else 1.
int LoadFilenames(CScanContext &ctx, const char *pszPath);

// Expands a path holding "syslog.dated" over the dated subdirectories (printing
// "# Cannot open <directory>" when the directory cannot be listed), or reads the one file.
void ProcessAction(CScanContext &ctx, const std::string &strPath);

// Prints the records of one log file, or "Cannot open <path>".
void ProcessFile(CScanContext &ctx, const std::string &strPath);

// Blanks are space characters only.
void TrimLeft(std::string &str);   // drops leading blanks unless the text is all blanks
void TrimRight(std::string &str);  // drops trailing blanks
void MakeLowercase(std::string &str);

// 1 when the filter occurs in the subject without regard to case, else 0; an empty filter occurs.
int StringContains(std::string_view subject, std::string_view filter);
