// Steps 2 to 6 of the installer's dialogue. Each step shows the current settings as its defaults
// (never a key: "########" stands for one) and stores the answers in the settings.
//
// Rules callers rely on:
//  - The steps never fail: an unusable answer is explained and asked again; the end of input ends
//    the run (Prompt.h).
//  - GetDirectory stores an acceptable directory (Checks.h) without its one trailing "/" (the
//    root "/" stays). GetPort stores a port from 1 to 65535 written with "%u"; with no port set it
//    offers the one the chosen directory's configuration file names, else 7251.
//  - GetSecurityKey with a message shows it instead of the introduction; a key longer than the
//    agent accepts is refused and asked again; the key type 9 skips the key.
#pragma once

#include <string>

int GetDirectory(const std::string &strCurrent);
int GetPort(const std::string &strCurrent);
void GetSSL();
int GetSecurityKey(const char *pszMessage);
int GetAutostart(const char *pszDefault);
int GetStartNow(const char *pszDefault);

// "<directory>/TalvikJOMAgent.cfg".
std::string InstalledConfigFile();
