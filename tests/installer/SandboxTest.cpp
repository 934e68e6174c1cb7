// The sandbox the installer tests rely on: whatever runs inside changes nothing of the host, and
// the test sees afterwards what it changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/installer/InstallerSandbox.h"

using namespace installer_test;

class Sandbox : public InstallerSandbox {};

TEST_F(Sandbox, ChangesStayInsideAndAreHandedOut)
{
    struct stat usrBefore, usrAfter;
    ASSERT_EQ(stat("/usr", &usrBefore), 0);
    const bool bHostname = access("/etc/hostname", F_OK) == 0;

    // /tmp holds only the bound test directory, and the kept kit's top directory where the build
    // tree lies below /tmp.
    const std::string strKit = Kit();
    const std::string strKitTop =
        strKit.rfind("/tmp/", 0) == 0 ? strKit.substr(5, strKit.find('/', 5) - 5) : std::string();
    const SandboxRun run = Run("touch /etc/jom-sandbox-probe && chmod 0555 /usr && rm -f /etc/hostname\n"
                               "echo \"host=$(hostname) pid=$$ tmp=$(ls -A /tmp | grep -vxc -e 'jom-common-.*' -e '" +
                               strKitTop + "')\"\n"
                               "echo bound > \"$T/bound\"\n"
                               "sleep 300 &\n");
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    // Its own host name, process numbers and an empty /tmp (but for the bound test directory).
    EXPECT_NE(run.strOutput.find("host=jom-sandbox pid=2 tmp=0\n"), std::string::npos) << run.strOutput;

    EXPECT_NE(access("/etc/jom-sandbox-probe", F_OK), 0);
    ASSERT_EQ(stat("/usr", &usrAfter), 0);
    EXPECT_EQ(usrAfter.st_mode, usrBefore.st_mode);
    EXPECT_EQ(access("/etc/hostname", F_OK) == 0, bHostname);

    EXPECT_TRUE(Exists("/etc/jom-sandbox-probe"));
    EXPECT_EQ(Mode("/usr"), 0555u);
    EXPECT_EQ(Deleted("/etc/hostname"), bHostname);
    EXPECT_EQ(ReadWholeFile(m_dir / "bound"), "bound\n");
}
