#include "installer/Installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <vector>

#include "installer/AgentControl.h"
#include "installer/Checks.h"
#include "installer/ConfigUpdate.h"
#include "installer/Inventory.h"
#include "installer/Options.h"
#include "installer/Output.h"
#include "installer/Prompt.h"
#include "installer/RunLock.h"
#include "installer/SavedFiles.h"
#include "installer/Settings.h"
#include "installer/Steps.h"
#include "installer/Terminal.h"
#include "platform/Detach.h"

namespace {

// The first line of the kit's "version" file, empty or not; "<unknown>" when the file is missing or
// holds no line.
std::string ReadVersion()
{
    std::ifstream in("version");
    std::string strVersion;
    if (!std::getline(in, strVersion))
        return "<unknown>";
    if (strVersion.size() > kMaxText)
        strVersion.resize(kMaxText);
    return strVersion;
}

// The two questions after the summary: an empty answer is yes; anything but y or n asks again.
bool Confirmed(const char *pszQuestion)
{
    for (;;) {
        const std::string strAnswer = Ask(Format("%s [%sYes%s]", pszQuestion, pszBoldOn, pszBoldOff));
        const int nFirst = strAnswer.empty() ? 'y' : std::tolower(static_cast<unsigned char>(strAnswer[0]));
        if (nFirst == 'y' || nFirst == 'n')
            return nFirst == 'y';
    }
}

const char *YesNo(int nFlag)
{
    return nFlag != 0 ? "Yes" : "No";
}

void SummaryLine(const char *pszLabel, const std::string &strValue)
{
    std::printf("  %s: %s%s%s\n", pszLabel, pszBoldOn, strValue.c_str(), pszBoldOff);
}

void PrintSummary()
{
    std::printf("\n");
    Bold("%s", "Confirmation\n");
    SummaryLine("Directory ...........", szDirectory);
    SummaryLine("Port number .........", szPort);
    SummaryLine("SSL .................", nSSL == 0 ? "Disabled" : nForceSSL != 0 ? "Enabled and enforced" : "Enabled");
    if (nSSL != 0) {
        const auto orUnchanged = [](const std::string &strPath) {
            return strPath.empty() ? std::string("<leave unchanged>") : strPath;
        };
        SummaryLine("SSL certificate .....", orUnchanged(szAgentCert));
        SummaryLine("SSL private key .....", orUnchanged(szAgentKey));
        SummaryLine("CA certificate ......", orUnchanged(szCACert));
        SummaryLine("Auth. Server cert ...", orUnchanged(szASCert));
        SummaryLine("CRL .................", orUnchanged(szCRL));
        SummaryLine("Take local copies ...", YesNo(nCopySSLFiles));
    }
    if (nKeyType == KEY_INSTALLATION)
        SummaryLine("Installation key ....", kKeyMask);
    else if (nKeyType == KEY_SECURITY)
        SummaryLine("Security key ........", kKeyMask);
    else
        SummaryLine("Key configuration ...", "<skipped>");
    SummaryLine("Autostart ...........", YesNo(nAutostart));
    SummaryLine("Start agent .........", YesNo(nStartNow));
    std::printf("\n");
}

// Unattended mode: the port of an existing configuration, else the default; a key is mandatory.
void UnattendedDefaults(int &bBadParameter)
{
    if (szPort.empty() && !szDirectory.empty())
        szPort = ConfiguredPort(InstalledConfigFile());
    if (szPort.empty())
        szPort = kDefaultPort;
    if (szSecurityKey.empty())
        bBadParameter = 1;
}

void RunSteps()
{
    GetDirectory(szDirectory);
    GetPort(szPort);
    GetSSL();
    if (nForceSSL != 0)
        nKeyType = KEY_SKIP;
    else
        GetSecurityKey(nullptr);
    GetAutostart(YesNo(nAutostart));
    GetStartNow(YesNo(nStartNow));
}

// What a failure after the configuration update puts back: the installation's configuration file,
// key store and SSL files as they were (no path, no directory and no files when the installation
// had no configuration), the boot-time entries as they were before Autostart changed them, and
// whether its own running agent was stopped. Program files stay replaced; the failure's last line
// says so once they were.
ConfigCopy g_configBefore;
SavedGroup g_keysBefore;
std::vector<SavedEntry> g_sslBefore;
std::vector<SavedEntry> g_bootBefore;
bool g_bOwnAgentStopped = false;
bool g_bFilesInstalled = false;

// The agent's key store: its files beside the program.
constexpr const char *kKeyStorePrefix = "Sun_";
constexpr const char *kKeyStoreSuffix = ".arc";

// The port and SSL settings chosen, written into the installation directory's configuration
// file, or into the kit's copy that MoveFiles installs when there is none yet.
void UpdateConfiguration()
{
    std::string strPath = InstalledConfigFile();
    const bool bInstalled = access(strPath.c_str(), R_OK) == 0;
    if (!bInstalled)
        strPath = kConfigFile;
    const char *pszSSL = nSSL == 0 ? "0" : nForceSSL != 0 ? "FORCE" : "ON";
    const std::vector<ConfigRow> rows = {
        {true, "PORT_NO", szPort},
        {true, "SSL", pszSSL},
        {!szAgentCert.empty(), "SSL_CERT", szAgentCert},
        {!szAgentKey.empty(), "SSL_KEY", szAgentKey},
        {!szCACert.empty(), "SSL_CA", szCACert},
        {!szASCert.empty(), "AUTH_CERT", szASCert},
        {!szCRL.empty(), "SSL_CRL", szCRL},
    };
    // The key store and the SSL files the file installation replaces are kept with the
    // configuration, before anything is changed.
    if (bInstalled && !SaveGroup(szDirectory, kKeyStorePrefix, kKeyStoreSuffix, g_keysBefore)) {
        Error(errno, "Error reading the security keys in %s", szDirectory.c_str());
        std::printf("Installation aborting....\n\n");
        EndRun(1);
    }
    for (const std::string &strFile : bInstalled ? SSLFileTargets() : std::vector<std::string>()) {
        SavedEntry entry;
        if (!SaveEntry(strFile, entry)) {
            Error(errno, "Error reading %s", strFile.c_str());
            std::printf("Installation aborting....\n\n");
            EndRun(1);
        }
        g_sslBefore.push_back(entry);
    }
    int nErrno = 0;
    if (!UpdateConfigFile(strPath, rows, nErrno, bInstalled ? &g_configBefore : nullptr)) {
        Error(nErrno, "Error updating %s", strPath.c_str());
        std::printf("Installation aborting....\n\n");
        EndRun(1);
    }
}

// Puts the entries back under the heading (none when nothing changed); true when all are back.
bool PutBackEntries(const char *pszHeading, const std::vector<SavedEntry> &entries)
{
    bool bAll = true;
    for (const SavedEntry &entry : entries) {
        if (&entry == &entries.front())
            std::printf("\n%s\n", pszHeading);
        std::string strStatus;
        const bool bRestored = RestoreEntry(entry, strStatus);
        std::printf("  %s... %s\n", entry.strPath.c_str(),
                    !bRestored                            ? strStatus.c_str()
                    : entry.kind == SavedEntry::NOTHING ? "Removed (not there before the installation)"
                                                          : "Put back as it was before the installation");
        bAll = bAll && bRestored;
    }
    return bAll;
}

// The entries that differ now from what was noted.
std::vector<SavedEntry> Changes(const std::vector<SavedEntry> &entries)
{
    std::vector<SavedEntry> changes;
    for (const SavedEntry &entry : entries)
        if (!EntryUnchanged(entry))
            changes.push_back(entry);
    return changes;
}

// A run that failed after the configuration update, undone in the reverse order of the changes:
// the boot-time entries, the key store, the SSL files and the configuration as they were, and the
// installation's agent running again when its running agent was stopped, unless its settings,
// keys or SSL files could not be put back.
void PutBack()
{
    PutBackEntries("Restoring The Autostart Tables", Changes(g_bootBefore));
    const bool bKeys = g_keysBefore.strDir.empty() ||
                       PutBackEntries("Restoring The Security Keys", GroupChanges(g_keysBefore));
    const bool bSSL = PutBackEntries("Restoring The SSL Files", Changes(g_sslBefore));
    bool bConfig = true;
    if (!g_configBefore.strPath.empty()) {
        std::printf("\nRestoring The Configuration\n");
        std::string strStatus;
        bConfig = RestoreConfigFile(g_configBefore, strStatus);
        std::printf("  %s... %s\n", g_configBefore.strPath.c_str(),
                    bConfig ? "Put back as it was before the installation" : strStatus.c_str());
    }
    const char *pszNotBack = !bConfig ? "the configuration holds the new settings"
                             : !bKeys ? "the security keys hold the new key"
                             : !bSSL  ? "the SSL files hold the new ones"
                                      : nullptr;
    if (pszNotBack != nullptr)
        std::printf("\nError: %s%s\n", pszNotBack, g_bOwnAgentStopped ? " - the agent was left stopped." : ".");
    else if (g_bOwnAgentStopped)
        RestartAgent();
    if (g_bFilesInstalled)
        std::printf("\nThe program files in %s stay as this run installed them.\n", szDirectory.c_str());
}

// Takes the lock at strPath where it can be had. Another run that holds it ends this one, which has
// changed nothing on the host.
void TakeLock(const std::string &strPath)
{
    pid_t pidHolder = 0;
    if (LockRun(strPath, pidHolder) != RunLock::BUSY)
        return;
    const std::string strHolder = pidHolder > 0 ? Format(" (PID %d)", static_cast<int>(pidHolder)) : "";
    std::printf("Error: another installation is running%s.\nInstallation aborting....\n\n", strHolder.c_str());
    EndRun(1);
}

bool InstallFiles()
{
    if (!CreateDirectory(szDirectory + "/library"))
        return false;
    g_bFilesInstalled = true;
    return MoveFiles();
}

}  // namespace

int CheckTmpFile()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned nSeconds = static_cast<unsigned>(now.tv_sec);
    const unsigned nMilliseconds = static_cast<unsigned>(now.tv_nsec / 1000000);
    std::string strTmpFile;
    int nErrno = 0;
    // Another program may hold the name (or a link by that name): take the next one.
    for (unsigned nTry = 0; nTry < 100; nTry++) {
        strTmpFile = Format("%s/talvik_tmp_%08X_%04X", "/tmp", nSeconds, (nMilliseconds + nTry) & 0xFFFF);
        const int fd = open(strTmpFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(strTmpFile.c_str());
            return 1;
        }
        nErrno = errno;
        if (nErrno != EEXIST)
            break;
    }
    Error(nErrno, "Error creating %s", strTmpFile.c_str());
    return 0;
}

void RunInstaller(int argc, char **argv)
{
    // A standard descriptor left closed would be taken by the next one opened (the lock's, which
    // would then receive the transcript).
    const bool bStandardStreams = NullClosedStandardStreams() == 1;
    const int nStreamsErrno = errno;
    umask(022);
    InstallSignalHandling();
    EchoOn();
    if (!bStandardStreams) {
        Error(nStreamsErrno, "Error opening %s", "/dev/null");
        std::printf("Installation aborting....\n\n");
        EndRun(1);
    }
    struct utsname host = {};
    uname(&host);
    Banner();
    const std::string strVersion = ReadVersion();
    if (CheckTmpFile() == 0)
        EndRun(1);
    Preamble();
    std::printf("  Agent ......: %s\n", strVersion.c_str());
    std::printf("  Target .....: %s\n", host.sysname);
    std::printf("  Hostname ...: %s\n", host.nodename);
    std::printf("  Processor ..: %s\n", host.machine);
    std::printf("\n");
    // One run at a time, from before its first write (the kit's unpacking) to its end, where the
    // host's lock can be had here; the installation's is taken too once the installation starts.
    TakeLock(kRunLockFile);
    if (!CheckInventory())
        EndRun(1);

    int nConfirm = 1;
    int bBadParameter = 0;
    std::string strRefused;
    ScanOptions(argc, argv, nConfirm, bBadParameter, strRefused);
    if (nConfirm == 0)
        UnattendedDefaults(bBadParameter);
    if (bBadParameter != 0) {
        if (!strRefused.empty())
            std::printf("\nError: %s.\n", strRefused.c_str());
        PrintParameters();
        EndRun(1);
    }
    if (nConfirm == 0) {
        const std::string strProblem = DirectoryStateProblem(szDirectory);
        if (!strProblem.empty()) {
            std::printf("\nError: %s.\nInstallation aborting....\n\n", strProblem.c_str());
            EndRun(1);
        }
    }

    for (;;) {
        if (nConfirm != 0)
            RunSteps();
        PrintSummary();
        if (nConfirm == 0 || Confirmed("Is this correct?"))
            break;
    }
    std::printf("\n");
    if (nConfirm != 0 && !Confirmed("Start the installation now?"))
        EndRun(0);

    if (nSSL != 0 && nCopySSLFiles != 0)
        CopySSLFiles();
    CheckRequiredFiles();
    // The installation's lock lies in its directory, made now when it is missing; where it cannot
    // be made, this run cannot change the installation either, and its first change says why.
    if (MakeDirectories(szDirectory))
        TakeLock(szDirectory + "/" + kInstallationLockFile);
    // From here on a failure, a stop signal included, ends through the put-back.
    OnFailedEnd(PutBack);
    UpdateConfiguration();

    const std::function<bool()> actions[] = {
        [] { return StopAgent(g_bOwnAgentStopped); },
        InstallFiles,
        [] { return ReplaceCommander(szDirectory + "/qlx-commander"); },
        [nConfirm] { return SaveKey(nConfirm); },
        [] { return Autostart(g_bootBefore); },
        StartAgent,
    };
    for (const auto &action : actions)
        if (Interrupted() != 0 || !action())
            EndRun(1);
    std::printf("\nInstallation completed.\n");
    EndRun(0);
}
