#include "common/Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "common/Config.h"

unsigned m_bConsole = 1;
unsigned m_bAutoLogfile = 0;
char m_szLogfileDate[512] = "";
LogfilePtr m_fpLogfile;

static time_t LogClockNow()
{
    return time(nullptr);
}

time_t (*g_pfnLogClock)() = LogClockNow;

// Set once a write to standard output has failed. A closed pipe raises SIGPIPE on every write,
// and the agent's SIGPIPE handler itself calls Print: echoing again would never end. Written from
// that handler too.
static volatile sig_atomic_t s_bEchoBroken = 0;
// Set while a line is being echoed: a line printed by a signal handler that interrupted the echo
// goes to the log only, so standard output's buffer is never entered twice.
static volatile sig_atomic_t s_bEchoing = 0;

// Lines are at most this long (4095 characters and the NUL).
constexpr size_t LOG_LINE_SIZE = 4096;

static void EchoLine(const char *szText)
{
    // The switch alone decides: a daemon's descriptor 1 may belong to a file or a socket by now.
    if (!m_bConsole || s_bEchoBroken || s_bEchoing)
        return;
    s_bEchoing = 1;
    if (fputs(szText, stdout) == EOF || fputc('\n', stdout) == EOF || fflush(stdout) == EOF) {
        s_bEchoBroken = 1;
        clearerr(stdout);
    }
    s_bEchoing = 0;
}

// True while the broken-pipe handler runs: the system blocks SIGPIPE for as long as its handler
// runs, and the agent blocks it at no other time.
static bool InBrokenPipeHandler()
{
    sigset_t blocked;
    return pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGPIPE) == 1;
}

static bool WriteFully(int fd, const char *pData, size_t nLength)
{
    while (nLength > 0) {
        const ssize_t n = write(fd, pData, nLength);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pData += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

// A line from inside the handler: written straight to the descriptors, without the buffers of
// standard output and of the log, which the interrupted code may be using, and without the move to
// a new month's file, which opens and closes files. The next line outside the handler moves it.
static void WriteLineFromHandler(const char *szText)
{
    char szLine[LOG_LINE_SIZE + 1];
    const int nLength = snprintf(szLine, sizeof szLine, "%s\n", szText);
    if (nLength <= 0)
        return;
    const size_t nBytes = static_cast<size_t>(nLength);
    if (m_bConsole && !s_bEchoBroken && !s_bEchoing && !WriteFully(STDOUT_FILENO, szLine, nBytes))
        s_bEchoBroken = 1;
    if (m_fpLogfile)
        WriteFully(fileno(m_fpLogfile.get()), szLine, nBytes);
}

void LogfileDate(char *szDate)
{
    // The month key is part of the file name, so it must not depend on the host's locale.
    static const char *const s_aszMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t tNow = g_pfnLogClock();
    struct tm tmNow;
    if (localtime_r(&tNow, &tmNow) == nullptr) {
        snprintf(szDate, sizeof m_szLogfileDate, "%s", "Unknown");
        return;
    }
    snprintf(szDate, sizeof m_szLogfileDate, "%s-%02d", s_aszMonths[tmNow.tm_mon],
             (tmNow.tm_year + 1900) % 100);
}

// The program's directory: m_szExe up to its last '/', taken against the start-up directory
// when it is relative; the start-up directory when m_szExe holds no '/'. Returns 0 when the
// result does not fit.
static int ProgramDirectory(char *szDir, size_t nSize)
{
    const char *pSlash = strrchr(m_szExe, '/');
    int nLength;
    if (pSlash == nullptr)
        nLength = snprintf(szDir, nSize, "%s", m_szCwd[0] != '\0' ? m_szCwd : ".");
    else if (m_szExe[0] == '/' || m_szCwd[0] == '\0')
        nLength = snprintf(szDir, nSize, "%.*s", static_cast<int>(pSlash - m_szExe), m_szExe);
    else
        nLength = snprintf(szDir, nSize, "%s/%.*s", m_szCwd, static_cast<int>(pSlash - m_szExe),
                           m_szExe);
    return nLength >= 0 && static_cast<size_t>(nLength) < nSize;
}

// Forms the log file's name; returns 0 when it does not fit.
static int LogfileName(const char *szLogfile, char *szName, size_t nSize)
{
    char szDir[PATH_MAX];
    int nLength;
    if (szLogfile != nullptr && szLogfile[0] == '/') {
        nLength = snprintf(szName, nSize, "%s", szLogfile);
    } else {
        if (!ProgramDirectory(szDir, sizeof szDir))
            return 0;
        if (szLogfile == nullptr || szLogfile[0] == '\0')
            nLength = snprintf(szName, nSize, "%s/TalVik-Agent-Logfile-%s.txt", szDir,
                               m_szLogfileDate);
        else
            nLength = snprintf(szName, nSize, "%s/%s", szDir, szLogfile);
    }
    return nLength >= 0 && static_cast<size_t>(nLength) < nSize;
}

static void EchoFormatted(const char *pFormat, ...) __attribute__((format(printf, 1, 2)));
static void EchoFormatted(const char *pFormat, ...)
{
    char szText[LOG_LINE_SIZE];
    va_list args;
    va_start(args, pFormat);
    vsnprintf(szText, sizeof szText, pFormat, args);
    va_end(args);
    EchoLine(szText);
}

void InitLogfile(const char *szLogfile)
{
    const bool bAuto = szLogfile == nullptr || szLogfile[0] == '\0';
    // A given name never rolls over, also when an automatic log was open before.
    m_bAutoLogfile = bAuto ? 1 : 0;
    if (bAuto)
        LogfileDate(m_szLogfileDate);

    m_fpLogfile.reset();

    char szName[PATH_MAX];
    int nError = 0;
    if (!LogfileName(szLogfile, szName, sizeof szName)) {
        snprintf(szName, sizeof szName, "%s", bAuto ? "TalVik-Agent-Logfile" : szLogfile);
        nError = ENAMETOOLONG;
    } else {
        // Created 0640: the log tells how the host is administered and is not for every user.
        // Not inherited by the scripts and programs the agent starts.
        const int fd = open(szName, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd == -1) {
            nError = errno;
        } else {
            m_fpLogfile.reset(fdopen(fd, "a+"));
            if (!m_fpLogfile) {
                nError = errno;
                close(fd);
            }
        }
    }

    EchoLine("Initializing logfile");
    EchoLine("--------------------");
    EchoFormatted("Filename ...: %s", szName);
    EchoFormatted("Status .....: %s",
                  m_fpLogfile ? "OK" : nError != 0 ? strerror(nError) : "Unknown Error");
    EchoLine("");
}

static void WriteLine(const char *pFormat, va_list args)
{
    // Print runs from the broken-pipe handler too; the interrupted code keeps its errno.
    const int nSavedErrno = errno;

    char szText[LOG_LINE_SIZE];
    vsnprintf(szText, sizeof szText, pFormat, args);
    if (InBrokenPipeHandler()) {
        WriteLineFromHandler(szText);
        errno = nSavedErrno;
        return;
    }
    EchoLine(szText);

    if (m_fpLogfile && m_bAutoLogfile) {
        // Checked before the line is written, so the first line of a month opens its file.
        char szDate[sizeof m_szLogfileDate];
        LogfileDate(szDate);
        if (strcmp(szDate, m_szLogfileDate) != 0) {
            m_fpLogfile.reset();
            InitLogfile("");
        }
    }
    if (m_fpLogfile) {
        fputs(szText, m_fpLogfile.get());
        fputc('\n', m_fpLogfile.get());
        fflush(m_fpLogfile.get());
    }

    errno = nSavedErrno;
}

void Trace(int nLevel, const char *pFormat, ...)
{
    if (nLevel > m_nTraceLevel)
        return;
    va_list args;
    va_start(args, pFormat);
    WriteLine(pFormat, args);
    va_end(args);
}

void Print(const char *pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    WriteLine(pFormat, args);
    va_end(args);
}
