// What the installer prints. Everything goes to standard output.
//
// Rules callers rely on:
//  - A formatted text is written as it is and never used as a format a second time; callers hand
//    paths, names, answers and error texts to these functions only as arguments of a format of
//    their own.
//  - Bold prints plain text (headings carry no terminal attribute); Underline puts the text between
//    pszUnderlineOn and pszUnderlineOff. Both flush standard output.
//  - Error prints a line end, the text, " - ", the system's text for the error number (nothing for
//    0) and a line end.
#pragma once

#include <cstddef>
#include <string>

extern const char *const pszBoldOn;        // ESC [1m
extern const char *const pszBoldOff;       // ESC [0m
extern const char *const pszUnderlineOn;   // ESC [4m
extern const char *const pszUnderlineOff;  // ESC [0m

// printf into a string of any length.
std::string Format(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

// An empty line, the title "Talvik JOM Agent UNIX Installer" underlined, a line end.
void Banner();
// One empty line.
void Preamble();
void Bold(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Underline(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Error(int nErrno, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
// Each line followed by a line end.
void PrintArray(const char *const apszLines[], std::size_t nCount);
template <std::size_t N>
void PrintArray(const char *const (&apszLines)[N])
{
    PrintArray(apszLines, N);
}
// The system's text for the error number, or the empty text for 0.
const char *own_strerror(int nErrno);
