#include "installer/Prompt.h"

#include <cctype>
#include <cstdio>

#include "installer/Output.h"
#include "installer/Settings.h"
#include "installer/Terminal.h"

namespace {

enum class LineRead { Line, TooLong, EndOfInput };

// One line of standard input. Characters past kMaxText are read and dropped, never stored.
LineRead ReadLine(std::string &strLine)
{
    strLine.clear();
    bool bTooLong = false;
    int nChar;
    while ((nChar = std::getchar()) != EOF && nChar != '\n') {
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
