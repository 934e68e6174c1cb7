/*
 * Parses the command line into the shared settings and prints the parameter help. ScanOptions
 * walks the arguments in option-value pairs, and OptionLetter reduces each option to its
 * lowercased second character. TakeOption stores the value in a global setting or in nConfirm and
 * returns the refusal text from Checks.h. The scan stops at the first bad parameter, then blanks
 * every -k or -i value in argv.
 */
#include "installer/Options.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "installer/Checks.h"
#include "installer/Output.h"
#include "installer/Settings.h"

namespace {

char OptionLetter(const char *pszArg)
{
    // A lone "-" yields its terminating '\0', which the caller treats as unknown, just like a
    // non-option.
    return pszArg[0] == '-' ? static_cast<char>(std::tolower(static_cast<unsigned char>(pszArg[1]))) : '\0';
}

// The yes-or-no options: an unknown value leaves the setting as it was.
void SetFlag(const std::string &strValue, int &nFlag)
{
    if (strValue == "1" || strValue == "Y" || strValue == "y")
        nFlag = 1;
    else if (strValue == "0" || strValue == "N" || strValue == "n")
        nFlag = 0;
}

// Takes the value of one of the options; returns why the value is refused, or the empty text.
std::string TakeOption(char cLetter, const std::string &strValue, int &nConfirm)
{
    // The length is checked before anything is stored, so an over-long value changes no setting.
    if (strValue.size() > kMaxText)
        return Format("the value of -%c is longer than %zu characters", cLetter, kMaxText);
    switch (cLetter) {
    case 'd':
        // The directory is stored even when refused; the scan stops right after, so it is never
        // used as valid.
        szDirectory = strValue;
        return DirectoryTextProblem(strValue);
    case 'p': {
        const unsigned nPort = PortNumber(strValue, true);
        // A refused port leaves szPort as "0".
        szPort = Format("%u", nPort);
        return nPort != 0 ? std::string() : kPortProblem;
    }
    case 'k':
    case 'i':
        szSecurityKey = strValue;
        // A later -k or -i replaces both the key and its type, which is how the later one wins.
        nKeyType = cLetter == 'k' ? KEY_SECURITY : KEY_INSTALLATION;
        return KeyProblem(strValue);
    case 'a':
        SetFlag(strValue, nAutostart);
        break;
    case 's':
        SetFlag(strValue, nStartNow);
        break;
    case 'c':
        SetFlag(strValue, nConfirm);
        break;
    }
    return std::string();
}

}  // namespace

void ScanOptions(int argc, char **argv, int &nConfirm, int &bBadParameter, std::string &strRefused)
{
    strRefused.clear();
    for (int i = 1; i < argc && bBadParameter == 0; i++) {
        // Non-option arguments advance one place at a time, so "foo -d /x" still reads -d with
        // "/x".
        if (argv[i][0] != '-')
            continue;
        const char cLetter = OptionLetter(argv[i]);
        const bool bKnown = cLetter != '\0' && std::strchr("dpkiasc", cLetter) != nullptr;
        // strRefused holds only the latest taken option's text; because the loop stops at a
        // refusal, that text survives.
        if (bKnown && i + 1 < argc)
            strRefused = TakeOption(cLetter, argv[i + 1], nConfirm);
        if (!bKnown || i + 1 >= argc || !strRefused.empty())
            bBadParameter = 1;
        // Skips the value that was just consumed. With "-d /x -p 99999", -d takes "/x", then -p is
        // refused and the scan stops.
        i++;
    }
    // Other users see a process's arguments. Whatever the scan made of them, nothing that follows
    // a -k or -i stays readable there.
    for (int i = 1; i + 1 < argc; i++) {
        const char cLetter = OptionLetter(argv[i]);
        if (cLetter == 'k' || cLetter == 'i')
            std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    }
}

void PrintParameters()
{
    // The defaults come from the fixed constants, not from the current settings, so a given -d or
    // -p does not change the list.
    const std::string strDirectory = Format("  -d  Directory,    default=%s", kDefaultDirectory);
    const std::string strPort = Format("  -p  Port number,  default=%s", kDefaultPort);
    const char *const aParameters[] = {
        "",
        "",
        "Parameters",
        "----------",
        strDirectory.c_str(),
        strPort.c_str(),
        "  -k  Security key,     \\ one of these",
        "  -i  Installation key, / is mandatory",
        "  -a  Autostart Y|y|1 or N|n|0, default = Yes",
        "  -s  Start now Y|y|1 or N|n|0, default = Yes",
        "  -c  Confirm   Y|y|1 or N|n|0, default = Yes",
        "",
        "",
        "  A security key or installation key is MANDATORY.",
    };
    PrintArray(aParameters);
}
