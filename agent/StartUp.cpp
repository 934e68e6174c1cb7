#include "agent/StartUp.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ProgramDirectory.h"
#include "common/Config.h"
#include "common/Log.h"
#include "crypto/Secret.h"
#include "platform/ChildProcess.h"

// The removal of an old script directory: the platform's own rm, by absolute path.
static const char kRemoveProgram[] = "/bin/rm";

CommandLine::~CommandLine()
{
    WipeSecret(szSecurityKey);
}

// A decimal number as the command line gives it: leading blanks, optional sign, digits (no
// digits: 0), saturated to the int range.
static int SaturatedNumber(const char *szText)
{
    const long nValue = strtol(szText, nullptr, 10);
    return nValue > INT_MAX ? INT_MAX : nValue < INT_MIN ? INT_MIN : static_cast<int>(nValue);
}

// Copies an option's value; 0 (and szTooLong set) when it does not fit.
static int CopyValue(char (&szTarget)[COMMAND_TEXT_SIZE], const char *szValue, char chOption,
                     CommandLine &cmd)
{
    const size_t nLength = strlen(szValue);
    if (nLength >= sizeof szTarget) {
        snprintf(cmd.szTooLong, sizeof cmd.szTooLong, "-%c", chOption);
        return 0;
    }
    memcpy(szTarget, szValue, nLength + 1);
    return 1;
}

// A secret's value in the argument vector is overwritten once it has been copied.
static void HideArgument(char *szArgument)
{
    memset(szArgument, 'x', strlen(szArgument));
}

// The value of -K or -I (the next argument): copied, then hidden in the argument vector.
static void TakeSecretValue(int nArgc, char **pArgv, int &i, char chOption, unsigned &bMode,
                            CommandLine &cmd)
{
    if (i + 1 >= nArgc) {
        cmd.bHelp = 1;
        return;
    }
    char *szValue = pArgv[++i];
    if (CopyValue(cmd.szSecurityKey, szValue, chOption, cmd))
        bMode = 1;
    HideArgument(szValue);
}

void ParseCommandLine(int nArgc, char **pArgv, CommandLine &cmd)
{
    for (int i = 1; i < nArgc; i++) {
        const char *szArg = pArgv[i];
        if ((szArg[0] != '-' && szArg[0] != '/') || szArg[1] == '\0') {
            cmd.bHelp = 1;
            continue;
        }
        const char chOption = static_cast<char>(toupper(static_cast<unsigned char>(szArg[1])));
        const char chAfter = szArg[2];
        const bool bValue = i + 1 < nArgc;
        switch (chOption) {
        case 'B':
            cmd.bBuildInfo = 1;
            break;
        case 'H':
            cmd.bHelp = 1;
            break;
        case 'T':
            cmd.bDaemon = 0;
            break;
        case 'D':
            if (bValue)
                m_nTraceLevel = SaturatedNumber(pArgv[++i]);
            else
                cmd.bHelp = 1;
            break;
        case 'P':
            if (bValue) {
                const int nPort = SaturatedNumber(pArgv[++i]);
                if (nPort >= 1 && nPort <= 65535)
                    m_wPortNo = static_cast<uint16_t>(nPort);
                else
                    cmd.bHelp = 1;
            } else {
                cmd.bHelp = 1;
            }
            break;
        case 'L':
            // As the last argument it keeps the automatic name.
            if (bValue)
                CopyValue(cmd.szLogfile, pArgv[++i], 'L', cmd);
            break;
        case 'I':
            TakeSecretValue(nArgc, pArgv, i, 'I', cmd.bInstallKey, cmd);
            break;
        case 'K':
            if (chAfter != '\0' && !isdigit(static_cast<unsigned char>(chAfter))) {
                cmd.bHelp = 1;  // the next argument is then examined on its own
                break;
            }
            cmd.nSecurityKey = chAfter != '\0' ? chAfter - '0' : 0;
            TakeSecretValue(nArgc, pArgv, i, 'K', cmd.bSecurityKey, cmd);
            break;
        case 'R':
            if (isdigit(static_cast<unsigned char>(chAfter)))
                cmd.nSecurityKey = chAfter - '0';
            else if (chAfter == 'A' || chAfter == 'a')
                cmd.nSecurityKey = -1;
            else if (chAfter != '\0') {
                cmd.bHelp = 1;
                break;
            }
            cmd.bRemoveKey = 1;
            break;
        default:
            cmd.bHelp = 1;
            break;
        }
    }
}

void catcher(int sig)
{
    // The handler stays installed (sigaction without SA_RESETHAND): every broken pipe is caught.
    Print("Caught broken pipe signal %d, continuing", sig);
}

void InstallSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = catcher;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
    signal(SIGCHLD, SIG_DFL);
}

// Takes what was found at szPath as the script directory only when it is a real directory of
// this user that nobody else may write: another user's directory or a link planted there would
// let scripts be changed before they run.
static bool IsPrivateDirectory(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int CreateSubdirectory(const char *pszDir)
{
    struct utsname name;
    std::string strName = "TalVik_Script_";
    if (uname(&name) == 0)
        for (const char *p = name.nodename; *p != '\0' && strName.size() < 255; p++)
            if (isalnum(static_cast<unsigned char>(*p)))
                strName += *p;

    const std::string strPath = std::string(pszDir) + "/" + strName;
    if (strPath.size() >= SETTING_TEXT_SIZE) {
        Trace(2, "SubDirectory ......: [%s]", strPath.c_str());
        Trace(2, "  Create status ...: %d", ENAMETOOLONG);
        Trace(2, "  Create text .....: %s", strerror(ENAMETOOLONG));
        Trace(2, "%s", "");
        return 0;
    }

    // Every start begins with an empty script directory.
    struct stat st;
    if (lstat(strPath.c_str(), &st) == 0) {
        ChildProgram remove;
        remove.argv = {kRemoveProgram, "-rf", "--", strPath};
        ChildResult result;
        RunChild(remove, result);
    }

    Trace(2, "SubDirectory ......: [%s]", strPath.c_str());
    const int nMade = mkdir(strPath.c_str(), 0700);
    const int nError = nMade == 0 ? 0 : errno;
    if (nMade == 0 || nError == EEXIST) {
        if (!IsPrivateDirectory(strPath.c_str())) {
            Print("Script directory %s refused: not a directory of this user closed to others",
                  strPath.c_str());
            return 0;
        }
        Trace(2, "  Created OK");
        Trace(2, "%s", "");
        memcpy(m_szDir, strPath.c_str(), strPath.size() + 1);
        return 1;
    }
    Trace(2, "  Create status ...: %d", nError);
    Trace(2, "  Create text .....: %s", strerror(nError));
    Trace(2, "%s", "");
    return 0;
}

void CreateSubdirectory()
{
    if (getcwd(m_szDir, sizeof m_szDir) == nullptr)
        m_szDir[0] = '\0';
    Trace(2, "Current directory .....: %s", m_szDir);
    Trace(2, "Temporary directory ...: %s", m_szTmp);
    Trace(2, "%s", "");
    if (m_szTmp[0] != '\0' && CreateSubdirectory(m_szTmp))
        return;
    if (m_szDir[0] != '\0')
        CreateSubdirectory(m_szDir);
}

void SetDir()
{
    const char *szDir = ProgramDirectory();
    Trace(0, "Setting CWD");
    Trace(0, "-----------");
    Trace(0, "New dir ......: %s", szDir);
    if (szDir[0] != '\0' && chdir(szDir) != 0) {
        const int nError = errno;
        Trace(0, "Error ........: %u %s", static_cast<unsigned>(nError), strerror(nError));
    }
    Trace(0, "%s", "");
}
