/*
 * Unpacks and checks the kit, then installs its files, all driven by the aFiles table.
 * CheckInventory runs tar in the kit directory, and CheckRequiredFiles tests each required row for
 * readability there. CopySSLFiles repoints the SSL settings at the installation directory and can
 * mark SSL rows as required, so the required-file check is run again after it. MoveFiles copies
 * each row to the path TargetPath derives, either as text with "<root-dir>" replaced or as binary.
 * MakeDirectories and CreateDirectory share g_madeBefore, so directories made silently early are
 * later reported as made rather than as existing.
 */
#include "installer/Inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>

#include "installer/FileCopy.h"
#include "installer/Output.h"
#include "installer/Settings.h"
#include "installer/Terminal.h"
#include "platform/ChildProcess.h"

#ifndef JOM_RUNTIME_DIR
// An absolute subdirectory, so TargetPath uses it as it stands and MoveFiles first runs
// CreateDirectory on it; the row's bOverwrite is false, so an existing library there is kept.
#define JOM_RUNTIME_DIR "/usr/lib/x86_64-linux-gnu"
#endif

namespace {

// The directories MakeDirectories made, which CreateDirectory reports as made when it comes to them.
std::set<std::string> g_madeBefore;

// Each directory an absolute path leads through, the path itself last.
std::vector<std::string> PathPrefixes(const std::string &strPath)
{
    // Counting starts at 1, so the root "/" is never listed: "/opt/jom" gives "/opt" then
    // "/opt/jom". An empty path gives no prefixes.
    std::vector<std::string> prefixes;
    for (std::size_t i = 1; i <= strPath.size(); i++)
        if (i == strPath.size() || strPath[i] == '/')
            prefixes.push_back(strPath.substr(0, i));
    return prefixes;
}

}  // namespace

// The compiler's runtime library lives where the system's package put it; it is always there, so
// the row never replaces the packaged file.
InventoryRow aFiles[kInventoryRows] = {
    {"TalvikJOMAgent", "", true, true, true, false, true},
    {"TalvikJOMAgent.cfg", "", false, true, false, false, true},
    {"TalvikJOMStart", "", true, true, true, true, true},
    {"JOMInstaller", "", true, true, true, false, false},
    {"qlx-accounts", "", true, true, true, false, true},
    {"qlx-blowfish", "", true, true, true, false, true},
    {"qlx-commander", "", true, true, true, false, true},
    {"qlx-perf", "", true, true, true, false, true},
    {"qlx-syslog", "", true, true, true, false, true},
    {"AddStartup", "", true, true, true, true, true},
    {"RemoveStartup", "", true, true, true, true, true},
    {"init.tcl", "library", true, true, true, true, true},
    {"libstdc++.so.6", JOM_RUNTIME_DIR, true, true, false, false, true},
    {"jom-agent.crt", "", false, false, true, false, true},
    {"jom-agent.key", "", false, false, true, false, true},
    {"jom-ca.crt", "", false, false, true, false, true},
    {"jom-as.crt", "", false, false, true, false, true},
    {"jom-ca.crl", "", false, false, true, false, true},
};

namespace {

constexpr const char *kPrivateKeyFile = "jom-agent.key";
constexpr const char *kRootDirToken = "<root-dir>";

// The SSL files under their kit names, in the order of the settings they stand for.
constexpr const char *kSSLFiles[] = {"jom-agent.crt", "jom-agent.key", "jom-ca.crt", "jom-as.crt", "jom-ca.crl"};

// Only names from kSSLFiles are passed here, and each of them has a row in aFiles.
InventoryRow &Row(const char *pszName)
{
    return *std::find_if(std::begin(aFiles), std::end(aFiles),
                         [&](const InventoryRow &row) { return std::strcmp(row.pszName, pszName) == 0; });
}

// This is the width of the File column in the missing-file table; the longest name,
// "TalvikJOMAgent.cfg", makes it 18.
int NameWidth()
{
    std::size_t nWidth = 0;
    for (const InventoryRow &row : aFiles)
        nWidth = std::max(nWidth, std::strlen(row.pszName));
    return static_cast<int>(nWidth);
}

// Where a row's file goes.
std::string TargetPath(const InventoryRow &row)
{
    // With szDirectory "/opt/jom": "" gives "/opt/jom/TalvikJOMAgent", "library" gives
    // "/opt/jom/library/init.tcl", and an absolute subdirectory is used unchanged.
    std::string strDir = row.pszSubdir;
    if (strDir.empty() || strDir[0] != '/')
        strDir = strDir.empty() ? szDirectory : szDirectory + "/" + strDir;
    return strDir + "/" + row.pszName;
}

// Indents each line of captured tar output by two spaces under the error line.
void PrintIndented(const std::string &strOutput)
{
    std::istringstream lines(strOutput);
    std::string strLine;
    while (std::getline(lines, strLine))
        std::printf("  %s\n", strLine.c_str());
}

}  // namespace

mode_t InstallMode(const InventoryRow &row)
{
    // The private key is tested first, so its 0600 wins over the 0644 that a non-executable row
    // would get.
    if (std::strcmp(row.pszName, kPrivateKeyFile) == 0)
        return 0600;
    return row.bExecutable ? 0744 : 0644;
}

bool CheckInventory()
{
    Bold("%s", "Step 1/6 - Checking Inventory\n\n");
    // A missing archive returns false to the caller instead of ending the run here.
    if (access(kArchive, F_OK) != 0) {
        std::printf("%s not found\n", kArchive);
        return false;
    }
    std::printf("  Unpacking %s...\n", kArchive);
    std::fflush(stdout);
    // The options make the unpacked files belong to the running user with modes from the umask,
    // instead of the owners and modes stored in the archive.
    ChildProgram tar = ChildOfTheRun({"/bin/tar", "--no-same-owner", "--no-same-permissions", "-xf", kArchive});
    tar.bCaptureOutput = true;
    ChildResult result;
    // If tar could not be started, the errno is reported; if it ran and failed, only its captured
    // output explains why.
    if (!RunChild(tar, result)) {
        if (!result.bStarted)
            Error(result.nErrno, "Error unpacking %s", kArchive);
        else
            std::printf("\nError unpacking %s\n", kArchive);
        PrintIndented(result.strOutput);
        std::printf("Installation aborting....\n\n");
        EndRun(1);
    }
    // This call ends the run when a required file is missing, so reaching the return means every
    // required file is there.
    CheckRequiredFiles();
    return true;
}

void CheckRequiredFiles()
{
    // A first pass only decides whether anything is missing; the table is printed only in that
    // case.
    const bool bMissing = std::any_of(std::begin(aFiles), std::end(aFiles), [](const InventoryRow &row) {
        return row.bRequired && access(row.pszName, R_OK) != 0;
    });
    if (!bMissing)
        return;

    const int nWidth = NameWidth();
    std::printf("\n  ");
    Underline("%-*s  Status", nWidth, "File");
    std::printf("\n");
    for (const InventoryRow &row : aFiles) {
        // Every row is listed, including optional ones. The errno shown is the one set by this
        // row's own access call.
        const bool bReadable = access(row.pszName, R_OK) == 0;
        std::printf("  %-*s  %s\n", nWidth, row.pszName, bReadable ? "OK" : own_strerror(errno));
    }
    static const char *const aError[] = {
        "",
        "----------------------------- E r r o r ---------------------------",
        "One or more required files cannot be found in the current directory.",
        "Installation aborting....",
        "",
    };
    PrintArray(aError);
    EndRun(1);
}

bool MakeDirectories(const std::string &strPath)
{
    for (const std::string &strPrefix : PathPrefixes(strPath)) {
        struct stat status;
        // An existing path of any type is skipped; if it is a file, the next prefix's mkdir fails
        // and false is returned.
        if (stat(strPrefix.c_str(), &status) == 0)
            continue;
        // EEXIST means the directory appeared between stat and mkdir. That counts as success but
        // is not recorded as made here.
        if (mkdir(strPrefix.c_str(), 0755) == 0)
            g_madeBefore.insert(strPrefix);
        else if (errno != EEXIST)
            return false;
    }
    return true;
}

bool CreateDirectory(const std::string &strPath)
{
    std::printf("\nCreating Directory: %s\n", strPath.c_str());
    // A relative path is refused before any directory is touched.
    if (strPath.empty() || strPath[0] != '/') {
        static const char *const aInvalid[] = {
            "",
            "------------------------ E r r o r ------------------",
            "Invalid directory specification - must start with a /",
            "Installation aborting....",
            "",
        };
        PrintArray(aInvalid);
        return false;
    }
    for (const std::string &strPrefix : PathPrefixes(strPath)) {
        std::printf("  %s... ", strPrefix.c_str());
        struct stat status;
        const bool bMissing = stat(strPrefix.c_str(), &status) != 0;
        // A prefix made by someone else between stat and mkdir (EEXIST) is still reported as OK.
        if (bMissing && mkdir(strPrefix.c_str(), 0755) != 0 && errno != EEXIST) {
            std::printf("%s\n", own_strerror(errno));
            return false;
        }
        // Prefixes that MakeDirectories made earlier are shown as OK, not as Exists.
        if (bMissing || g_madeBefore.count(strPrefix) != 0) {
            std::printf("OK\n");
            continue;
        }
        std::printf("Exists\n");
        // Other existing directories (/usr, /tmp ...) keep their modes: setting them to r-x would
        // break the system.
        const bool bOurs = strPrefix == szDirectory || strPrefix == szDirectory + "/library";
        // This adds read and search for everyone, so 0700 becomes 0755. st_mode carries type bits,
        // which the 07777 mask strips before chmod.
        const mode_t modeWanted = status.st_mode | 0555;
        if (bOurs && S_ISDIR(status.st_mode) && modeWanted != status.st_mode)
            chmod(strPrefix.c_str(), modeWanted & 07777);
    }
    return true;
}

bool MoveFiles()
{
    std::printf("\nCopying Files\n");
    bool bCreated = false;
    for (const InventoryRow &row : aFiles) {
        // Absolute target directories are created before any copy, so their report comes ahead of
        // the file list.
        if (row.pszSubdir[0] == '/') {
            CreateDirectory(row.pszSubdir);
            bCreated = true;
        }
    }
    if (bCreated)
        std::printf("\n");

    for (const InventoryRow &row : aFiles) {
        std::printf("  %s... ", row.pszName);
        // An optional row with no kit file is skipped; for example, SSL files that were neither in
        // the archive nor copied by CopySSLFiles.
        if (!row.bRequired && access(row.pszName, R_OK) != 0) {
            std::printf("Skipped (not required)\n");
            continue;
        }
        const std::string strTarget = TargetPath(row);
        std::string strStatus;
        bool bCopied = true;
        // A kept target still counts as copied. This preserves an existing TalvikJOMAgent.cfg and
        // the packaged runtime library.
        if (!row.bOverwrite && access(strTarget.c_str(), R_OK) == 0)
            strStatus = "Exists (not overwritten)";
        else if (row.bText)
            bCopied = CopyAsciiFile(row.pszName, strTarget, InstallMode(row), kRootDirToken, szDirectory, strStatus);
        else
            bCopied = CopyBinaryFile(row.pszName, strTarget, InstallMode(row), strStatus);
        std::printf("%s\n", strStatus.c_str());
        // The kit copy is deleted even when its copy just failed, before returning false. The
        // JOMInstaller row keeps its kit file.
        if (row.bRemoveFromKit)
            unlink(row.pszName);
        if (!bCopied)
            return false;
    }
    return true;
}

void CopySSLFiles()
{
    std::string *const apSettings[] = {&szAgentCert, &szAgentKey, &szCACert, &szASCert, &szCRL};
    // Settings and kit names are paired by index, so both arrays must keep the same order.
    static_assert(std::size(apSettings) == std::size(kSSLFiles), "one setting a file");
    bool bHeading = false;
    for (std::size_t i = 0; i < std::size(kSSLFiles); i++) {
        std::string &strSetting = *apSettings[i];
        // A setting already under the installation directory is left alone, since MoveFiles
        // installs that file in place.
        if (!strSetting.empty() && strSetting.compare(0, szDirectory.size(), szDirectory) == 0)
            continue;
        const std::string strOld = strSetting;
        strSetting = szDirectory + "/" + kSSLFiles[i];
        if (!bHeading)
            std::printf("\nCopying SSL files\n");
        bHeading = true;
        InventoryRow &row = Row(kSSLFiles[i]);
        // An empty setting copies nothing, so the kit file must come from the archive or the later
        // required-file check ends the run. A failed copy only prints its status, and the required
        // mark catches the missing file.
        if (!strOld.empty()) {
            std::string strStatus;
            if (!CopyBinaryFile(strOld, kSSLFiles[i], InstallMode(row), strStatus))
                std::printf("  %s\n", strStatus.c_str());
        }
        row.bRequired = true;
    }
}

// The result follows kSSLFiles order. Every SSL row has an empty subdirectory, so each target is
// in the installation directory.
std::vector<std::string> SSLFileTargets()
{
    std::vector<std::string> targets;
    for (const char *pszName : kSSLFiles)
        targets.push_back(TargetPath(Row(pszName)));
    return targets;
}
