// Runs the built program. Its configuration path is fixed, so the run that reads one gets a private
// mount namespace with a small tmpfs over /etc holding the fixture; the real /etc is never touched.
#include "ScanFixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kNoNamespace = 77;   // the child's exit status when it may not make its own /etc

bool WriteAll(const char *pszPath, const std::string &strContent, int nFlags)
{
    const int nFd = open(pszPath, nFlags | O_WRONLY | O_CLOEXEC, 0644);
    if (nFd < 0)
        return false;
    const bool bOk = write(nFd, strContent.data(), strContent.size()) == static_cast<ssize_t>(strContent.size());
    return (close(nFd) == 0) && bOk;
}

// In the child: a mount namespace of its own (through a user namespace when not privileged) with a
// fresh tmpfs on /etc that holds only the fixture configuration. Reports on stderr why it failed.
bool EnterPrivateEtc(const std::string &strConfig)
{
    if (unshare(CLONE_NEWNS) != 0) {
        const std::string strUid = "0 " + std::to_string(getuid()) + " 1";
        const std::string strGid = "0 " + std::to_string(getgid()) + " 1";
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteAll("/proc/self/setgroups", "deny", 0) ||
            !WriteAll("/proc/self/uid_map", strUid, 0) || !WriteAll("/proc/self/gid_map", strGid, 0)) {
            dprintf(2, "no private mount namespace here: %s", std::strerror(errno));
            return false;
        }
    }
    // Private first, so that nothing mounted below reaches the parent's namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755,size=1m") != 0) {
        dprintf(2, "cannot mount a private /etc: %s", std::strerror(errno));
        return false;
    }
    if (!WriteAll("/etc/syslog.conf", strConfig, O_CREAT | O_TRUNC)) {
        dprintf(2, "cannot write the private /etc/syslog.conf: %s", std::strerror(errno));
        return false;
    }
    return true;
}

class Program : public ScanFixture {
protected:
    struct Result {
        int nStatus = -1;   // exit status, kNoNamespace when the private /etc could not be made
        std::string strOut, strErr;
    };

    // Runs the program with the arguments; with a configuration text it sees that as /etc/syslog.conf.
    // Its standard output is collected unless it is sent to the device given.
    Result Run(const std::vector<std::string> &args, const std::string *pConfig, const char *pszOutDevice = nullptr)
    {
        const std::string strOutPath = pszOutDevice != nullptr ? pszOutDevice : Path("stdout");
        const std::string strErrPath = Path("stderr");
        std::vector<char *> argv = {const_cast<char *>(SYSLOGSCAN_PROGRAM)};
        for (const std::string &strArg : args)
            argv.push_back(const_cast<char *>(strArg.c_str()));
        argv.push_back(nullptr);

        Result result;
        const pid_t pid = fork();
        if (pid == 0) {
            const int nOut = open(strOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int nErr = open(strErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (nOut < 0 || nErr < 0 || dup2(nOut, 1) < 0 || dup2(nErr, 2) < 0)
                _exit(126);
            if (pConfig != nullptr && !EnterPrivateEtc(*pConfig))
                _exit(kNoNamespace);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int nWait = 0;
        if (pid < 0 || waitpid(pid, &nWait, 0) != pid || !WIFEXITED(nWait))
            return result;
        result.nStatus = WEXITSTATUS(nWait);
        if (pszOutDevice == nullptr)
            result.strOut = Read(strOutPath);
        result.strErr = Read(strErrPath);
        return result;
    }

    static std::string Read(const std::string &strPath)
    {
        std::ifstream in(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(Program, ListsFilteredRecordsOfTheSystemConfiguration)
{
    const std::string strLog = Write("var/adm/messages", "Jan 5 12:00:00 myhost SendMail[123]: queued\n"
                                                         "Jan 5 12:00:01 myhost cron[4]: job ran\n");
    const std::string strMissing = Path("var/adm/missing");
    const std::string strConfig = "*.err\t/dev/console\n"
                                  "mail.debug\t" + strLog + "\n" +
                                  "kern.notice\t" + strMissing + "\n";
    const std::string strFilter = Write("filter", "TAG sendmail\n");

    const Result result = Run({strFilter}, &strConfig);
    if (result.nStatus == kNoNamespace)
        GTEST_SKIP() << result.strErr;
    EXPECT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut, "# Token TAG = sendmail\n" +
                                 Record(strLog, "Jan 5 12:00:00", "myhost", "SendMail[123]", "queued") +
                                 "Cannot open " + strMissing + "\n");
    EXPECT_EQ(result.strErr, "");

    // A listing that cannot be written is no success.
    const Result full = Run({strFilter}, &strConfig, "/dev/full");
    EXPECT_EQ(full.nStatus, 1);
    EXPECT_EQ(full.strErr, "syslogscan: cannot write standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST_F(Program, MissingFilterFileEndsWithStatusOne)
{
    // The program ends before it reads the system's configuration, so no private /etc is needed.
    const std::string strMissing = Path("no-such-filter");
    const Result result = Run({strMissing}, nullptr);
    EXPECT_EQ(result.nStatus, 1);
    EXPECT_EQ(result.strOut, "Cannot open " + strMissing + "\n");
}

}  // namespace
