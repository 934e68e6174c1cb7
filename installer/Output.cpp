/*
 * Formats printf-style text into a std::string of any length, and writes the installer's screen
 * text to standard output: a title banner, plain or underlined text, error lines with the system's
 * error text, and arrays of lines. Every formatting function first builds the whole text through
 * FormatList, then writes it through a fixed "%s", so the result is never read as a format again.
 */
#include "installer/Output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char *const pszBoldOn = "\x1b[1m";
const char *const pszBoldOff = "\x1b[0m";
const char *const pszUnderlineOn = "\x1b[4m";
const char *const pszUnderlineOff = "\x1b[0m";

namespace {

std::string FormatList(const char *pszFormat, va_list args)
{
    va_list copy;
    // The measuring pass below uses up its va_list, and args is needed again for the real write,
    // so the measuring pass works on a copy.
    va_copy(copy, args);
    const int nLength = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    // A negative count (a format or encoding error) and a zero count both give the empty string.
    if (nLength <= 0)
        return std::string();
    // One more byte for the terminating NUL that vsnprintf writes: "%d" of 42 measures 2, fills 3
    // bytes, and is trimmed back to 2.
    std::string strText(static_cast<std::size_t>(nLength) + 1, '\0');
    std::vsnprintf(&strText[0], strText.size(), pszFormat, args);
    strText.resize(static_cast<std::size_t>(nLength));
    return strText;
}

}  // namespace

std::string Format(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::string strText = FormatList(pszFormat, args);
    va_end(args);
    return strText;
}

void Banner()
{
    std::fputs("\n", stdout);
    Underline("%s", "Talvik JOM Agent UNIX Installer");
    std::fputs("\n", stdout);
}

void Preamble()
{
    static const char *const pszPreamble[] = {""};
    PrintArray(pszPreamble);
}

void Bold(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const std::string strText = FormatList(pszFormat, args);
    va_end(args);
    std::fputs(strText.c_str(), stdout);
    std::fflush(stdout);
}

void Underline(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const std::string strText = FormatList(pszFormat, args);
    va_end(args);
    std::printf("%s%s%s", pszUnderlineOn, strText.c_str(), pszUnderlineOff);
    std::fflush(stdout);
}

void Error(int nErrno, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const std::string strText = FormatList(pszFormat, args);
    va_end(args);
    std::printf("\n%s - %s\n", strText.c_str(), own_strerror(nErrno));
}

void PrintArray(const char *const apszLines[], std::size_t nCount)
{
    for (std::size_t i = 0; i < nCount; i++)
        std::printf("%s\n", apszLines[i]);
}

const char *own_strerror(int nErrno)
{
    // For 0 the empty text makes Error's line end in " - " with nothing after it.
    return nErrno == 0 ? "" : std::strerror(nErrno);
}
