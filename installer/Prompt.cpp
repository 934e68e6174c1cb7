#include "installer/Prompt.h"

#include <poll.h>
#include <signal.h>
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

// Where the answers are read: for a terminal or a pipe a descriptor of its own that never waits,
// so that input another reader took after the wait below saw it (the shell, while the installer
// ran in the background) sends the read back to the wait instead of leaving it waiting with the
// stop signals blocked. A regular file never makes a read wait.
int InputDescriptor()
{
    static const CDescriptor fdOwn = ReopenNonBlocking(STDIN_FILENO);
    return fdOwn.Valid() ? fdOwn.Get() : STDIN_FILENO;
}

// The next character of standard input, or EOF at its end; false when a stop signal came first.
// The signals are let through only while the poll waits, so one that comes just before the wait
// is never missed; the read that follows never waits.
bool NextChar(int &nChar)
{
    if (g_nInputFrom == g_nInputTo) {
        const int fdInput = InputDescriptor();
        const sigset_t stop = StopSignals();
        sigset_t old;
        sigprocmask(SIG_BLOCK, &stop, &old);
        ssize_t nRead = -1;
        while (Interrupted() == 0) {
            struct pollfd input = {fdInput, POLLIN, 0};
            if (ppoll(&input, 1, nullptr, &old) < 0) {
                if (errno == EINTR)
                    continue;
                nRead = 0;
                break;
            }
            nRead = read(fdInput, g_input, sizeof g_input);
            if (nRead >= 0 || (errno != EINTR && errno != EAGAIN))
                break;
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (Interrupted() != 0)
            return false;
        g_nInputFrom = 0;
        g_nInputTo = nRead > 0 ? static_cast<std::size_t>(nRead) : 0;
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
