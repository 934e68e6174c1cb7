#include "installer/Prompt.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "installer/Output.h"
#include "installer/Settings.h"
#include "installer/Terminal.h"
#include "platform/Descriptor.h"
#include "platform/NonBlockingReopen.h"

namespace {

enum class LineRead { Line, TooLong, EndOfInput, Interrupted };

// Standard input read ahead: the answers are its only reader.
char g_input[4096];
std::size_t g_nInputFrom = 0, g_nInputTo = 0;

// Where the answers are read, and how.
struct Input {
    int fd;
    // The descriptor may wait in a read: look that it has something first.
    bool bWaitFirst;
};

// For a terminal or a pipe, a descriptor of its own that never waits, so that no read hangs the
// run whatever another reader of the same terminal took meanwhile (the shell, while the installer
// ran in the background). It is read first and waited on only when it has nothing: a named pipe
// opened anew after its writers have gone reports its end to a read, never to a wait. A regular
// file never makes a read wait. Anything else that may (a socket, a terminal or pipe this user
// cannot open anew) is read only once a wait says that it has something or has ended, which such
// a descriptor does report.
Input InputDescriptor()
{
    static const CDescriptor fdOwn = ReopenNonBlocking(STDIN_FILENO);
    if (fdOwn.Valid())
        return {fdOwn.Get(), false};
    struct stat status;
    const bool bNeverWaits = fstat(STDIN_FILENO, &status) == 0 &&
                             (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) || S_ISBLK(status.st_mode));
    return {STDIN_FILENO, !bNeverWaits};
}

// Waits until the input has something, has ended, or a stop signal comes. The signals are let
// through only while the poll waits, so one that comes just before it is never missed. False when
// the wait itself failed.
bool WaitForInput(int fdInput)
{
    const sigset_t stop = StopSignals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &stop, &old);
    bool bWaited = true;
    if (Interrupted() == 0) {
        struct pollfd input = {fdInput, POLLIN, 0};
        bWaited = ppoll(&input, 1, nullptr, &old) >= 0 || errno == EINTR;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return bWaited;
}

// The next character of standard input, or EOF at its end (or when it cannot be read); false when
// a stop signal came first.
bool NextChar(int &nChar)
{
    if (g_nInputFrom == g_nInputTo) {
        const Input input = InputDescriptor();
        ssize_t nRead = 0;
        bool bWait = input.bWaitFirst;
        for (;;) {
            if (bWait && !WaitForInput(input.fd)) {
                nRead = 0;
                break;
            }
            if (Interrupted() != 0)
                return false;
            nRead = read(input.fd, g_input, sizeof g_input);
            if (nRead >= 0)
                break;
            if (errno != EAGAIN && errno != EINTR) {
                nRead = 0;
                break;
            }
            bWait = true;
        }
        if (Interrupted() != 0)
            return false;
        g_nInputFrom = 0;
        g_nInputTo = static_cast<std::size_t>(nRead);
        if (g_nInputTo == 0) {
            nChar = EOF;
            return true;
        }
    }
    nChar = static_cast<unsigned char>(g_input[g_nInputFrom++]);
    return true;
}

// One line of standard input. Characters past kMaxText are read and dropped, never stored.
LineRead ReadLine(std::string &strLine)
{
    strLine.clear();
    bool bTooLong = false;
    int nChar;
    for (;;) {
        if (!NextChar(nChar))
            return LineRead::Interrupted;
        if (nChar == EOF || nChar == '\n')
            break;
        if (strLine.size() < kMaxText)
            strLine += static_cast<char>(nChar);
        else
            bTooLong = true;
    }
    if (bTooLong)
        return LineRead::TooLong;
    if (nChar == EOF && strLine.empty())
        return LineRead::EndOfInput;
    return LineRead::Line;
}

}  // namespace

std::string Ask(const std::string &strPrompt, bool bHidden)
{
    for (;;) {
        std::fputs(strPrompt.c_str(), stdout);
        std::fflush(stdout);
        if (bHidden)
            EchoOff();
        std::string strLine;
        const LineRead read = ReadLine(strLine);
        if (bHidden) {
            EchoOn();
            std::fputs("\n", stdout);
        }
        if (read == LineRead::Interrupted)
            EndRun(1);
        if (read == LineRead::EndOfInput) {
            std::printf("\n\nEnd of input.\nInstallation aborting....\n\n");
            EndRun(1);
        }
        if (read == LineRead::Line)
            return strLine;
        std::printf("\nError: an answer may hold at most %zu characters - try again.\n\n", kMaxText);
    }
}

void GetString(const char *pszQuestion, std::string &strValue, bool bLeaveUnchanged)
{
    const char *pszDefault = bLeaveUnchanged && strValue.empty() ? "<leave unchanged>" : strValue.c_str();
    const std::string strAnswer = Ask(Format("%s [%s%s%s] ", pszQuestion, pszBoldOn, pszDefault, pszBoldOff));
    if (!strAnswer.empty())
        strValue = strAnswer;
}

int GetYesNo(const char *pszQuestion, int nDefault)
{
    std::string strAnswer = nDefault != 0 ? "Yes" : "No";
    for (;;) {
        GetString(pszQuestion, strAnswer, false);
        const int nFirst = std::tolower(static_cast<unsigned char>(strAnswer[0]));
        if (nFirst == 'y' || nFirst == 'n')
            return nFirst == 'y' ? 1 : 0;
    }
}
