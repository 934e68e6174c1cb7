// Answers read from standard input, one line each, and the two prompt forms the steps are built on.
//
// Rules callers rely on:
//  - Ask prints the prompt as it is (no line end added), flushes, and returns one line of standard
//    input without its line end. With bHidden the terminal's echo is off while the line is typed,
//    and a line end is printed after it.
//  - A line of more than kMaxText characters is refused whole: an error line is printed and the
//    prompt is shown again.
//  - At the end of standard input Ask ends the run with status 1 (echo on): no prompt asks forever,
//    and a dialogue cut short installs nothing. Every kind of standard input ends so: a terminal
//    (Ctrl-D, a hang-up), a pipe or named pipe whose writers have gone, a socket, a regular file,
//    /dev/null, and one that cannot be read. A stop signal recorded while it waits for the
//    answer (Terminal.h) ends the run the same way, through EndRun.
//  - GetString shows "<question> [<default>] " and replaces the value only by a non-empty answer;
//    with bLeaveUnchanged an empty value is shown as "<leave unchanged>".
//  - GetYesNo asks until the answer begins with y or n (either case); an answer that does not
//    becomes the shown default of the next prompt.
#pragma once

#include <string>

std::string Ask(const std::string &strPrompt, bool bHidden = false);
void GetString(const char *pszQuestion, std::string &strValue, bool bLeaveUnchanged);
int GetYesNo(const char *pszQuestion, int nDefault);
