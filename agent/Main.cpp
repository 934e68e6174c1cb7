// TalvikJOMAgent: reads its configuration and command line, then runs one mode. Five short modes
// (installation key, key installation, key removal, help, build information) report on standard
// output and end; server mode becomes a daemon (unless -T) and hands over to the server loop.
// The installer runs "-k0 <key>" and "-i <installation key>" and trusts exit status 0, so every
// failure to store a key, or to note the domain of an installation key, ends with status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "agent/AuthSvr.h"
#include "agent/HostInfo.h"
#include "agent/KeyStore.h"
#include "agent/ProgramDirectory.h"
#include "agent/Reply.h"
#include "agent/SSLSetup.h"
#include "agent/ServerApp.h"
#include "agent/StartUp.h"
#include "common/Config.h"
#include "common/Log.h"
#include "crypto/Secret.h"
#include "platform/Detach.h"
#include "platform/HeapReuse.h"
#include "platform/OpenFileLimit.h"

static const char kConfigFile[] = "TalvikJOMAgent.cfg";
static const char kDefaultAuthPort[] = "7250";
static const char kMakerNotice[] = "Copyright (c) Talvik. All rights reserved.";
// The help text names the product's default port, not the configured one.
constexpr unsigned HELP_PORT = 7251;

static void PrintHelp()
{
    PrintKeys(-1);
    Print("Arguments");
    Print("---------");
    Print("-H                 ! Show this text");
    Print("-D  level          ! Set diagnostics level, range 0 to 9");
    Print("-L  logfile        ! Specify logfile for daemon");
    Print("-I  auth-svr:key   ! Use Installation Key");
    Print("-Kn key            ! Set security key (0 to 9), default is 0");
    Print("-P  port-number    ! Set the port number, e.g. -p %u", HELP_PORT);
    Print("-Rn                ! Remove security key (0 to 9), default is 0");
    Print("-RA                ! Remove all security keys");
    Print("-T                 ! Run as terminal program (not as a daemon)");
    Print("%s", "");
}

static void PrintBuildInfo()
{
    Print("Build information:");
    Print("------------------");
    Print("%s", "");
    Print("Version ..........: %s build %d", kProductText, BastelBuildNumber());
    Print("Build date .......: %s", BuildDate());
    Print("Built on .........: %s (%s)", kBuildMachine, kBuildSystem);
    Print("Revision notes ...: %s", kRevisionNote);
}

// -I: fetch the domain's key from the Authorization Server and store it.
static int InstallKeyMode(const CommandLine &cmd)
{
    Print("Using QUMA Installation Key");
    Print("---------------------------");
    Print("%s", "");

    char szWork[COMMAND_TEXT_SIZE];
    memcpy(szWork, cmd.szSecurityKey, sizeof szWork);
    char *pFirst = strchr(szWork, ':');
    if (pFirst == nullptr) {
        WipeSecret(szWork);
        printf("You need to specify an installation key as either:\n    auth-server:key        or\n"
               "    auth-server:port:key\n");
        return 1;
    }
    *pFirst = '\0';
    const char *szHost = szWork;
    const char *szPort = kDefaultAuthPort;
    char *szKey = pFirst + 1;
    if (char *pSecond = strchr(szKey, ':')) {
        *pSecond = '\0';
        szPort = szKey;
        szKey = pSecond + 1;
    }

    int nStatus = 1;
    char szError[512] = "";
    char szRealKey[512] = "";
    char szDomain[512] = "";
    int nKey = -1;
    unsigned nDomainID = 0;
    Trace(4, "Connecting to Authorization Server at %s port %s", szHost, szPort);
    if (!AuthSvr()->Connect(szHost, szPort, szError)) {
        printf("Cannot connect to Authorization Server: %s\n", CPeerText(szError).c_str());
    } else {
        Trace(9, "Using installation key %s", "########");
        if (!AuthSvr()->UseInstallKey(szKey, szRealKey, nKey, nDomainID, szDomain, szError)) {
            printf("Could not use Installation Key: %s\n", CPeerText(szError).c_str());
        } else {
            Trace(9, "Saving security key %d for domain %08x", nKey, nDomainID);
            // SaveKey refuses a slot outside 0-9 and a key that could not read back valid.
            if (!SaveKey(1, nDomainID, nKey, szRealKey)) {
                printf("Could not store the key sent by the Authorization Server.\n");
            } else {
                Trace(9, "Noting membership of domain %08x", nDomainID);
                std::string strReason;
                if (!AddDomain(nDomainID, strReason)) {
                    // The key stays: a second run notes the membership once the cause is gone.
                    char szList[PROGRAM_PATH_SIZE];
                    BuildDomainsFilename(szList);
                    printf("Could not note membership of domain %s (ID %08x) in %s: %s\n",
                           CPeerText(szDomain).c_str(), nDomainID, szList, strReason.c_str());
                } else {
                    printf("Key %d installed for domain %s (ID %08x).\n", nKey,
                           CPeerText(szDomain).c_str(), nDomainID);
                    nStatus = 0;
                }
            }
        }
    }
    WipeSecret(szWork);
    WipeSecret(szRealKey);
    return nStatus;
}

// -R: the plain slot, or every plain slot.
static int RemoveKeyMode(const CommandLine &cmd)
{
    if (cmd.nSecurityKey == -1) {
        DeleteAllKeys(0, KEY_SLOTS - 1);
        PrintKeys(-1);
    } else {
        DeleteKey(cmd.nSecurityKey);
        PrintKeys(cmd.nSecurityKey);
    }
    return 0;
}

static void SetUmask()
{
    if (m_nUmask == -1)
        return;
    if (m_nUmask < 0 || m_nUmask > 0777) {
        Print("Bad umask ....: %s outside 0 to 0777 (umask left alone)", m_szUmask);
        return;
    }
    const mode_t nOld = umask(static_cast<mode_t>(m_nUmask));
    Print("Setting umask");
    Print("-------------");
    Print("Old umask ...: 0%03o", static_cast<unsigned>(nOld));
    Print("New umask ...: 0%03o", static_cast<unsigned>(m_nUmask));
    Print("%s", "");
}

static int ServerMode(const CommandLine &cmd, int nArgc, char **pArgv)
{
    InitLogfile(cmd.szLogfile);

    CTransStringArray astrHost;
    HostInfo(astrHost);
    Print("Host Information");
    Print("----------------");
    for (int i = 0; i < astrHost.GetSize(); i++)
        Print("%s", astrHost.GetAt(i).Data());
    Print("%s", "");

    if (cmd.bDaemon) {
        Print("Starting Daemon");
        switch (DetachFromTerminal()) {
        case DETACH_FAILED: {
            const int nError = errno;
            Print("Error - Can't fork() child process.");
            Print("%s", strerror(nError));
            sleep(5);
            return 255;
        }
        case DETACH_PARENT:
            sleep(2);
            return 0;
        case DETACH_DAEMON:
            break;
        }
        Print("Daemon PID = %d", static_cast<int>(getpid()));
        Print("Daemon started");
        Print("%s", "");
        // From here on nothing reaches a terminal, and descriptors 0-2 are never left closed for
        // a later file or socket to take.
        NullStandardStreams();
        m_bConsole = 0;
        InitLogfile(cmd.szLogfile);
        SetDir();
    }

    SetUmask();
    // Room for 64 consoles, each with its socket and up to 50 directory streams of a search that
    // goes on in its next request.
    Trace(2, "Open file limit ...: %lu", RaiseOpenFileLimit(4096));
    // File chunks of a few MiB, one reply after another: their memory stays for the next one.
    KeepFreedMemory(16 << 20);
    CreateSubdirectory();
    PrintKeys(-1);
    SetUpSSL();

    int nStatus = 0;
    CServerApp *pServer = ServerApp();
    pServer->ProcessInit(nArgc, pArgv);
    if (pServer->Start()) {
        pServer->Run();
        pServer->Stop();
    } else {
        nStatus = 1;  // no listener: the server never ran
    }
    pServer->ProcessTerminate();
    m_fpLogfile.reset();
    return nStatus;
}

int main(int nArgc, char **pArgv)
{
    InstallSignalHandlers();
    Print("%s build %d", kProductText, BastelBuildNumber());
    Print("%s", kMakerNotice);
    Print("%s", "");

    if (getcwd(m_szCwd, sizeof m_szCwd) == nullptr) {
        Print("Cannot determine the current directory: %s", strerror(errno));
        m_szCwd[0] = '\0';
    }
    if (nArgc > 0 && pArgv[0] != nullptr) {
        if (strlen(pArgv[0]) >= sizeof m_szExe) {
            printf("The program path is longer than %zu characters.\n", sizeof m_szExe - 1);
            return 1;
        }
        snprintf(m_szExe, sizeof m_szExe, "%s", pArgv[0]);
    }
    if (!SetProgramDirectory(m_szExe, m_szCwd)) {
        printf("The program's directory is longer than %zu characters.\n", PROGRAM_PATH_SIZE - 1);
        return 1;
    }

    m_pastrAcceptHosts = std::make_unique<CTransStringArray>();
    m_pastrAcceptHosts->SetSize(1);
    m_pastrAcceptHosts->SetSize(0);

    Print("Configuration File");
    Print("------------------");
    ConfigFile(m_szExe, kConfigFile);
    Print("%s", "");

    if (!MACAddress(m_szMACAddress))
        snprintf(m_szMACAddress, sizeof m_szMACAddress, "%s", "<unknown>");

    CommandLine cmd;
    ParseCommandLine(nArgc, pArgv, cmd);
    if (cmd.szTooLong[0] != '\0') {
        printf("The value of %s is longer than %zu characters.\n", cmd.szTooLong, COMMAND_TEXT_SIZE - 1);
        return 1;
    }

    if (cmd.bInstallKey)
        return InstallKeyMode(cmd);
    if (cmd.bSecurityKey) {
        const unsigned bSaved = SaveKey(0, 0, cmd.nSecurityKey, cmd.szSecurityKey);
        PrintKeys(cmd.nSecurityKey);
        return bSaved ? 0 : 1;
    }
    if (cmd.bRemoveKey)
        return RemoveKeyMode(cmd);
    if (cmd.bHelp) {
        PrintHelp();
        return 0;
    }
    if (cmd.bBuildInfo) {
        PrintBuildInfo();
        return 0;
    }
    return ServerMode(cmd, nArgc, pArgv);
}
