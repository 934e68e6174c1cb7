/*
 * Runs the interactive installation steps: the directory, the port, SSL, the key, autostart and
 * starting the agent. Each step prints its text with PrintArray, then loops on Ask until an answer
 * is accepted, and only then writes it into the settings. Text and state checks come from problem
 * texts returned by Checks functions, where an empty text means accepted. Each step function shown
 * returns 1. GetPort reads the port of the configuration in szDirectory, so the directory step has
 * to run first.
 */
#include "installer/Steps.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "installer/Checks.h"
#include "installer/ConfigUpdate.h"
#include "installer/Output.h"
#include "installer/Prompt.h"
#include "installer/Settings.h"

namespace {

void PrintProblem(const std::string &strProblem)
{
    // The callers loop, so this line always comes before the same prompt is shown again.
    std::printf("\nError: %s - try again.\n\n", strProblem.c_str());
}

// Steps 5 and 6: one yes-or-no question whose invalid answers are asked again.
int AskYesNoStep(const char *pszQuestion, const char *pszDefault)
{
    for (;;) {
        // Here the default is text and an invalid answer is not kept as the next default, unlike
        // GetYesNo: an empty answer takes pszDefault, so a default of "Yes" gives 'y' and 1.
        std::string strAnswer = Ask(Format("%s [%s%s%s] ", pszQuestion, pszBoldOn, pszDefault, pszBoldOff));
        if (strAnswer.empty())
            strAnswer = pszDefault;
        // With an empty default, an empty answer reads as '\0' here, and the question is asked
        // again.
        const int nFirst = std::tolower(static_cast<unsigned char>(strAnswer[0]));
        if (nFirst == 'y' || nFirst == 'n')
            return nFirst == 'y' ? 1 : 0;
    }
}

void PrintKeyIntroduction()
{
    static const char *const aIntroduction[] = {
        "",
        "Step 4/6 - Security Key",
        "",
        "  This product uses a powerful security model to guard against attack.",
        "",
        "  As part of the installation you MUST enter a security key.",
        "",
        "  **********************************************",
        "  *                                            *",
        "  *  SECURITY - Installation Key - SECURITY.   *",
        "  *                                            *",
        "  **********************************************",
        "",
        "  This product uses a powerful security model to",
        "  guard against attack.",
        "",
        "  If this is the first time that you have installed",
        "  this agent on this host then you MUST enter a key.",
        "",
        "  Starting with version 2.1 of Talvik Korvane,",
        "  keys can take two forms:",
        "",
        "      [1] standard security keys - free format text",
        "          strings (case sensitive) which are unique",
        "          for your network and MUST be the same",
        "          as that entered for other software components",
        "          of this product on your network, and",
        "      [2] an installation key - used by the agent to",
        "          retrieve domain keys from the Authorization Server.",
        "",
        "  For more information please read the user guide.",
        "",
    };
    PrintArray(aIntroduction);
}

// The key type menu: 1, 2 or 9. Choosing another type than before empties the key.
void AskKeyType()
{
    do {
        const std::string strAnswer =
            Ask(Format("Please select a key type from the above list [%s%d%s] ", pszBoldOn, nKeyType, pszBoldOff));
        // continue jumps to the loop's condition, so an empty answer keeps the type shown and is
        // accepted unless it is KEY_NONE.
        if (strAnswer.empty())
            continue;
        // atoi reads the leading digits: "2abc" gives 2, and "abc" gives 0, which is rejected.
        const int nAnswer = std::atoi(strAnswer.c_str());
        if (nAnswer == KEY_SECURITY || nAnswer == KEY_INSTALLATION || nAnswer == KEY_SKIP) {
            // The key is cleared so that the mask is not offered as the current key of another key
            // type.
            if (nAnswer != nKeyType)
                szSecurityKey.clear();
            nKeyType = nAnswer;
        } else {
            // KEY_NONE repeats the loop, and the next prompt shows 0 as its default.
            nKeyType = KEY_NONE;
        }
    } while (nKeyType == KEY_NONE);
}

// A hidden answer; an empty one stands for the current key.
std::string AskKeyText(const std::string &strPrompt)
{
    const std::string strAnswer = Ask(strPrompt, true);
    // Since the prompt shows only the mask, Enter keeps the current key; with no current key the
    // result is empty.
    return strAnswer.empty() ? szSecurityKey : strAnswer;
}

// The key of the chosen type, typed twice for a security key.
std::string AskKey()
{
    const bool bInstallation = nKeyType == KEY_INSTALLATION;
    const char *pszKind = bInstallation ? "installation" : "security";
    for (;;) {
        if (bInstallation) {
            static const char *const aFormat[] = {
                "",
                "Installation keys should be entered in the format:",
                "",
                "    authsvr:installation-key",
                "",
                "where \"authsvr\" is the hostname or address of your",
                "Authorization Server.",
                "",
            };
            PrintArray(aFormat);
        }
        // The prompt shows kKeyMask and never the key itself.
        const std::string strKey = AskKeyText(
            szSecurityKey.empty() ? Format("Enter the %s key [] ", pszKind)
                                  : Format("Enter the %s key [%s%s%s] ", pszKind, pszBoldOn, kKeyMask, pszBoldOff));
        // An empty result means there is no current key and nothing was typed.
        if (strKey.empty())
            continue;
        // A non-empty problem text rejects the key, and it is asked again.
        const std::string strProblem = KeyProblem(strKey);
        if (!strProblem.empty()) {
            PrintProblem(strProblem);
            continue;
        }
        if (bInstallation)
            return strKey;

        std::string strConfirmation;
        // The confirmation is empty only when there is no current key; with a current key, Enter
        // stands for that key, which matches only if the key just typed is the same.
        while (strConfirmation.empty()) {
            strConfirmation = AskKeyText(szSecurityKey.empty()
                                             ? std::string("Confirmation ......... [] ")
                                             : Format("Confirmation ......... [%s%s%s] ", pszBoldOn, kKeyMask, pszBoldOff));
            if (strConfirmation.empty())
                std::printf("\n");
        }
        if (strConfirmation == strKey)
            return strKey;
        // A mismatch starts again from the key prompt, not only from the confirmation.
        std::printf("\nError: security key / confirmation mismatch - try again.\n");
    }
}

}  // namespace

std::string InstalledConfigFile()
{
    // For "/opt/x" this gives "/opt/x/" followed by kConfigFile.
    return szDirectory + "/" + kConfigFile;
}

int GetDirectory(const std::string &strCurrent)
{
    static const char *const aLines[] = {
        "",
        "Step 2/6 - Directory",
        "",
        "  Enter the directory where the agent is to be installed.",
        "  The recommended default is /opt/Talvik/JOM",
        "",
    };
    PrintArray(aLines);
    for (;;) {
        std::string strDir = Ask(Format("Enter the directory [%s%s%s] ", pszBoldOn, strCurrent.c_str(), pszBoldOff));
        if (strDir.empty())
            strDir = strCurrent;
        // One trailing slash is dropped: "/opt/a/" becomes "/opt/a", "/" stays, and "/opt/a//"
        // becomes "/opt/a/".
        if (strDir != "/" && !strDir.empty() && strDir.back() == '/')
            strDir.pop_back();
        // The state is checked only once the text has passed its check.
        std::string strProblem = DirectoryTextProblem(strDir);
        if (strProblem.empty())
            strProblem = DirectoryStateProblem(strDir);
        if (strProblem.empty()) {
            szDirectory = strDir;
            return 1;
        }
        PrintProblem(strProblem);
    }
}

int GetPort(const std::string &strCurrent)
{
    static const char *const aLines[] = {
        "",
        "Step 3/6 - Port Number",
        "",
        "  Enter the TCP/IP port number. The default is 7251.",
        "",
    };
    PrintArray(aLines);
    // The default is strCurrent, then the port of the existing configuration in szDirectory, then
    // kDefaultPort.
    std::string strDefault = strCurrent;
    if (strDefault.empty())
        strDefault = ConfiguredPort(InstalledConfigFile());
    if (strDefault.empty())
        strDefault = kDefaultPort;
    for (;;) {
        std::string strAnswer = Ask(Format("Enter the port number [%s%s%s] ", pszBoldOn, strDefault.c_str(), pszBoldOff));
        if (strAnswer.empty())
            strAnswer = strDefault;
        // 0 means the answer was rejected.
        const unsigned nPort = PortNumber(strAnswer, false);
        if (nPort != 0) {
            // The number is stored again through "%u", not the typed text.
            szPort = Format("%u", nPort);
            return 1;
        }
        PrintProblem(kPortProblem);
    }
}

void GetSSL()
{
    static const char *const aLines[] = {
        "",
        "Step 4/6 - Security Configuration",
        "",
        "  JOM 3.0 incorporates SSL and strong request signatures to guard",
        "  against attack.  To make use of this security, the agent must",
        "  be configured with its own individual private key and certificate",
        "  as well as the certificates of trusted Authorization Servers and",
        "  Certification Authorities.",
        "",
        "  For backwards compatibility, JOM 3.0 agents can also be configured",
        "  to allow connections from JOM 2.3 Management Consoles.",
        "",
    };
    PrintArray(aLines);
    nSSL = GetYesNo("Enable SSL support?", nSSL);
    // Without SSL there is nothing to enforce or copy, so both settings are cleared and no more
    // questions are asked.
    if (nSSL == 0) {
        nForceSSL = 0;
        nCopySSLFiles = 0;
        return;
    }
    // The question is the inverse of nForceSSL: with nForceSSL 1 the default shown is "No", and
    // the answer "No" gives 0, so nForceSSL becomes 1.
    nForceSSL = GetYesNo("Allow connections from 2.3 Management Consoles?", nForceSSL == 0 ? 1 : 0) == 0 ? 1 : 0;

    static const char *const aFiles[] = {
        "",
        "  Please specify the required certificates and private key files.",
        "  To leave any existing files in place, press Enter at the appropriate",
        "  prompt.",
        "",
    };
    PrintArray(aFiles);
    // Enter keeps each path, and an empty one is shown as "<leave unchanged>".
    GetString("Agent certificate file?", szAgentCert, true);
    GetString("Agent private key file?", szAgentKey, true);
    GetString("CA certificate file?", szCACert, true);
    GetString("Auth. Server certificate file?", szASCert, true);
    GetString("CRL file?", szCRL, true);
    // With no file named there is nothing to copy, so the copy question is not asked.
    if (szAgentCert.empty() && szAgentKey.empty() && szCACert.empty() && szASCert.empty() && szCRL.empty()) {
        nCopySSLFiles = 0;
        return;
    }
    static const char *const aCopy[] = {
        "",
        "  To ease administration, the specified files can be copied into and",
        "  used from the agent's installation directory.",
        "",
    };
    PrintArray(aCopy);
    nCopySSLFiles = GetYesNo("Copy SSL files to installation directory?", nCopySSLFiles);
}

int GetSecurityKey(const char *pszMessage)
{
    // A given message replaces the long introduction.
    if (pszMessage != nullptr)
        std::printf("\n%s\n\n", pszMessage);
    else
        PrintKeyIntroduction();
    static const char *const aMenu[] = {
        "Key Configuration:",
        "",
        "      [1] Standard security key",
        "      [2] Installation key",
        "",
        "      [9] Skip key configuration",
        "",
    };
    PrintArray(aMenu);
    AskKeyType();
    // On skip, szSecurityKey is left as it is, unless AskKeyType cleared it for a change of type.
    if (nKeyType == KEY_SKIP)
        return 1;
    szSecurityKey = AskKey();
    return 1;
}

int GetAutostart(const char *pszDefault)
{
    static const char *const aLines[] = {
        "",
        "Step 5/6 - Autostart",
        "",
        "  If you want the agent to start when you boot this system then enter YES,",
        "  otherwise NO.",
        "",
        "  If you select NO then you must start the agent interactively each time",
        "  you boot this system.",
        "",
    };
    PrintArray(aLines);
    // The text pszDefault is what an empty answer stands for.
    nAutostart = AskYesNoStep("Start the agent when the system boots?", pszDefault);
    return 1;
}

int GetStartNow(const char *pszDefault)
{
    static const char *const aLines[] = {
        "",
        "Step 6/6 - Start Agent",
        "",
        "  If you want to use the agent now then it must be started after the,",
        "  installation is complete.",
        "",
        "  If you do not start the agent now then you must start it by either rebooting",
        "  the system (if you have selected this option) or by starting it interactively.",
        "",
    };
    PrintArray(aLines);
    nStartNow = AskYesNoStep("Start the agent after the installation?", pszDefault);
    return 1;
}
