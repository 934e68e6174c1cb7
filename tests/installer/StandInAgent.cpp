// A stand-in for the agent, built as "TalvikJOMAgent", for installer tests that need outcomes the
// real agent gives only with an Authorization Server or a failing disk. It speaks the part of the
// agent's command line that the installer drives:
//   -k0 KEY   the key report and the key list; the key "refused-key" lists as "Invalid". Exit 0.
//   -i VALUE  no ':' in VALUE: the usage text, exit 1; host 127.0.0.2: "Cannot connect ...", exit 1;
//             host 127.0.0.4: waits for an answer that never comes, until a signal ends it;
//             otherwise the key report with "Status ...: OK" and the domain line, exit 0.
//   nothing   server mode: the parent exits 0 at once, the child detaches and waits forever.
// Every run appends one line to "standin-runs.txt" beside the program: its arguments joined by
// '|', its umask and its working directory, so a test sees exactly what the installer passed.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string ProgramDirectory()
{
    char szExe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", szExe, sizeof szExe - 1) <= 0)
        return ".";
    std::string strExe = szExe;
    return strExe.substr(0, strExe.rfind('/'));
}

void RecordRun(int argc, char **argv)
{
    const mode_t nUmask = umask(0);
    umask(nUmask);
    char szCwd[PATH_MAX] = {};
    if (getcwd(szCwd, sizeof szCwd) == nullptr)
        std::strcpy(szCwd, "?");
    std::string strLine;
    for (int i = 1; i < argc; i++)
        strLine += std::string(i > 1 ? "|" : "") + argv[i];
    char szTail[PATH_MAX + 64];
    std::snprintf(szTail, sizeof szTail, " umask=%03o cwd=%s\n", static_cast<unsigned>(nUmask), szCwd);
    strLine += szTail;
    const int fd = open((ProgramDirectory() + "/standin-runs.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, strLine.data(), strLine.size()) < 0)
            std::perror("standin-runs.txt");
        close(fd);
    }
}

void Banner()
{
    std::printf("Talvik JOM Agent v3.0 build 0\nStand-in for installer tests\n\n");
    std::printf("Configuration File\n------------------\nFilename .....: %s/TalvikJOMAgent.cfg\n\n",
                ProgramDirectory().c_str());
}

int InstallKey(const std::string &strKey)
{
    const bool bValid = strKey != "refused-key";
    std::printf("Installing QUMA Security Key\n----------------------------\nIndex ....: 0\nValue ....: ########\n"
                "File .....: %s/Sun_security_key_0.arc\nStatus ...: %s\n\n",
                ProgramDirectory().c_str(), bValid ? "OK" : "Failed");
    std::printf("QUMA Security Keys\n------------------\nKey 0 ...: %s\n\n", bValid ? "Valid" : "Invalid");
    return 0;
}

int UseInstallationKey(const std::string &strValue)
{
    std::printf("Using QUMA Installation Key\n---------------------------\n\n");
    const std::size_t nColon = strValue.find(':');
    if (nColon == std::string::npos) {
        std::printf("You need to specify an installation key as either:\n    auth-server:key        or\n"
                    "    auth-server:port:key\n");
        return 1;
    }
    if (strValue.compare(0, nColon, "127.0.0.2") == 0) {
        std::printf("Cannot connect to Authorization Server: Connection refused\n");
        return 1;
    }
    if (strValue.compare(0, nColon, "127.0.0.4") == 0) {
        std::fflush(stdout);
        for (;;)
            pause();
    }
    std::printf("Installing QUMA Security Key\n----------------------------\nIndex ....: 1\nValue ....: ########\n"
                "File .....: %s/Sun_security_key_abcd_1.arc\nStatus ...: OK\n\n",
                ProgramDirectory().c_str());
    std::printf("Key 1 installed for domain test (ID 0000abcd).\n");
    return 0;
}

int Serve()
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0)
        return pid > 0 ? 0 : 255;
    setsid();
    const int fdNull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++)
        dup2(fdNull, fd);
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char **argv)
{
    RecordRun(argc, argv);
    Banner();
    const std::string strOption = argc > 1 ? argv[1] : "";
    if ((strOption == "-k0" || strOption == "-K0") && argc > 2)
        return InstallKey(argv[2]);
    if ((strOption == "-i" || strOption == "-I") && argc > 2)
        return UseInstallationKey(argv[2]);
    if (argc == 1)
        return Serve();
    std::printf("Arguments\n---------\n");
    return 0;
}
