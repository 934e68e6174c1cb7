// The installer's command line.
//
// An option is an argument that begins with "-"; only its second character counts, without regard
// to case (-D, -d and -dir are the same). Each option takes the next argument as its value:
//   -d directory   -p port   -k security key   -i installation key ("authsvr:installation-key")
//   -a, -s, -c     autostart, start now, confirm: "1", "Y", "y" set, "0", "N", "n" clear; any
//                  other value is taken and changes nothing. -c n selects unattended mode.
// Arguments that do not begin with "-" are skipped. Of -k and -i the later one wins.
//
// Rules callers rely on:
//  - ScanOptions sets bBadParameter and stops at an unknown option letter (a lone "-" too), at an
//    option without a value, and at a value that is not acceptable: longer than 1023 characters,
//    a directory that Checks.h refuses, a port that is not a decimal number from 1 to 65535, a key
//    longer than the agent accepts. For a refused value strRefused says why (a sentence without a
//    final full stop, the same texts the steps show); it is empty otherwise.
//  - After the scan every argument that follows a -k or -i option is overwritten in the argument
//    vector (even past a bad parameter), so the process's command line no longer shows a key.
//  - PrintParameters prints the parameter list with the fixed defaults.
#pragma once

#include <string>

void ScanOptions(int argc, char **argv, int &nConfirm, int &bBadParameter, std::string &strRefused);
void PrintParameters();
