// Checks of the values that options and answers give, before anything is done with them.
//
// Rules callers rely on:
//  - Each problem function returns the empty text for an acceptable value, else a sentence that
//    says what is wrong (no line end, no final full stop).
//  - A directory text must be absolute and hold no control character (a newline would add a
//    configuration line) and no single quote (the kit's start script carries the directory in
//    single quotes).
//  - An existing installation directory must be a directory, must not be the kit directory (the
//    kit's files would be deleted from under the installation) and must belong to the installer's
//    user and be writable by nobody else. A directory that does not exist yet passes.
//  - PortNumber returns the port, or 0 when the text is not a port from 1 to 65535. Strict: the
//    whole text is decimal digits. Lenient (answers): leading white space is skipped and reading
//    stops at the first non-digit, so "7300abc" is 7300.
#pragma once

#include <string>

// Why a port text is refused.
constexpr const char *kPortProblem = "the port number must be a number from 1 to 65535";

std::string DirectoryTextProblem(const std::string &strDir);
std::string DirectoryStateProblem(const std::string &strDir);
std::string KeyProblem(const std::string &strKey);
unsigned PortNumber(const std::string &strText, bool bStrict);
