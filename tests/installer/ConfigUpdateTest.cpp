// The configuration update: settings commented out and appended, never edited in place, and the
// file replaced only by a complete new one.
#include "installer/ConfigUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/common/TempDir.h"

namespace {

// The rows the installer passes for port 7300, SSL enforced and no SSL paths.
std::vector<ConfigRow> PortAndForce()
{
    // Rows marked false are never appended and never comment out old lines. With this set, an
    // existing SSL_CERT line stays as it is.
    return {{true, "PORT_NO", "7300"}, {true, "SSL", "FORCE"}, {false, "SSL_CERT", ""}};
}

// nErrno starts at -1, so the check for 0 shows that a successful update clears it. Each call gets
// its own TempDir, removed on return.
std::string Updated(const std::string &strOld, const std::vector<ConfigRow> &rows)
{
    TempDir dir;
    const std::string strPath = dir / "TalvikJOMAgent.cfg";
    WriteWholeFile(strPath, strOld);
    int nErrno = -1;
    EXPECT_TRUE(UpdateConfigFile(strPath, rows, nErrno));
    EXPECT_EQ(nErrno, 0);
    return ReadWholeFile(strPath);
}

// Counting entries shows whether a temporary file was left beside the configuration.
std::size_t EntriesIn(const std::string &strDir)
{
    std::size_t nEntries = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(strDir))
        nEntries++;
    return nEntries;
}

}  // namespace

// The new block is always "\n#\n" followed by one "key\tvalue" line per true row, appended to the
// old text. For "SSL" without a line end this gives "SSL\n#\n...", and for "" it gives "\n#\n...".
// A key counts only as the first word of a line followed by a blank, tab or line end, so "SSL"
// alone at the end of the file, indented lines and lines already commented are left as they are.
TEST(ConfigUpdate, KeysCommentedOutAndAppended)
{
    const struct {
        const char *szName;
        std::string strOld;
        std::string strNew;
    } aCases[] = {
        {"both keys", "PORT_NO 7251\nSSL ON\n", "# PORT_NO 7251\n# SSL ON\n\n#\nPORT_NO\t7300\nSSL\tFORCE\n"},
        {"whole words only", "SSL_CERT /etc/agent.pem\nSSLX 1\nPORT_NO7\n",
         "SSL_CERT /etc/agent.pem\nSSLX 1\nPORT_NO7\n\n#\nPORT_NO\t7300\nSSL\tFORCE\n"},
        {"key alone with its line end", "SSL\n", "# SSL\n\n#\nPORT_NO\t7300\nSSL\tFORCE\n"},
        {"key alone at the end of the file", "SSL", "SSL\n#\nPORT_NO\t7300\nSSL\tFORCE\n"},
        {"last line without a line end", "DEBUG 2", "DEBUG 2\n#\nPORT_NO\t7300\nSSL\tFORCE\n"},
        {"tab, carriage return and indented lines", "SSL\tON\r\n PORT_NO 1\n# PORT_NO 2\n",
         "# SSL\tON\r\n PORT_NO 1\n# PORT_NO 2\n\n#\nPORT_NO\t7300\nSSL\tFORCE\n"},
        {"empty file", "", "\n#\nPORT_NO\t7300\nSSL\tFORCE\n"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(Updated(c.strOld, PortAndForce()), c.strNew);
    }

    // A line longer than any buffer is still one line.
    const std::string strLong = "PORT_NO " + std::string(5000, '1') + "\n";
    // A single line of 5000 digits is commented out once, at its start only, with no "# " inserted
    // further inside it.
    EXPECT_EQ(Updated(strLong, PortAndForce()), "# " + strLong + "\n#\nPORT_NO\t7300\nSSL\tFORCE\n");
}

// The second run finds the first run's own rows and comments them out. The "#" line and blank line
// of the first block remain, and a fresh block is appended after them.
TEST(ConfigUpdate, SecondRunCommentsOutTheFirstRunsBlock)
{
    const std::vector<ConfigRow> rows = {{true, "PORT_NO", "7400"}, {true, "SSL", "0"},
                                         {true, "SSL_CERT", "/opt/x/jom-agent.crt"}};
    const std::string strOnce = Updated("SSL_CERT /old.pem\n", rows);
    EXPECT_EQ(strOnce, "# SSL_CERT /old.pem\n\n#\nPORT_NO\t7400\nSSL\t0\nSSL_CERT\t/opt/x/jom-agent.crt\n");
    EXPECT_EQ(Updated(strOnce, rows),
              "# SSL_CERT /old.pem\n\n#\n# PORT_NO\t7400\n# SSL\t0\n# SSL_CERT\t/opt/x/jom-agent.crt\n"
              "\n#\nPORT_NO\t7400\nSSL\t0\nSSL_CERT\t/opt/x/jom-agent.crt\n");
}

TEST(ConfigUpdate, ModeAndOwnerAreKept)
{
    TempDir dir;
    const std::string strPath = dir / "TalvikJOMAgent.cfg";
    WriteWholeFile(strPath, "PORT_NO 7251\n");
    ASSERT_EQ(chmod(strPath.c_str(), 0640), 0);
    const bool bRoot = geteuid() == 0;
    if (bRoot) {
        // The owner change needs root; as a normal user only the mode is checked.
        ASSERT_EQ(chown(strPath.c_str(), 65534, 65534), 0);
    }

    int nErrno = 0;
    ASSERT_TRUE(UpdateConfigFile(strPath, PortAndForce(), nErrno));
    struct stat status;
    ASSERT_EQ(stat(strPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (bRoot) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    // Exactly one entry remains, the configuration itself.
    EXPECT_EQ(EntriesIn(dir.Path()), 1u) << "no temporary file stays beside the configuration";
}

TEST(ConfigUpdate, FailuresLeaveTheFileAsItWas)
{
    TempDir dir;
    int nErrno = 0;
    // A missing file fails with ENOENT and nothing is created in its place.
    EXPECT_FALSE(UpdateConfigFile(dir / "missing.cfg", PortAndForce(), nErrno));
    EXPECT_EQ(nErrno, ENOENT);

    // A file that cannot be read through (a directory) is not replaced.
    const std::string strDir = dir / "TalvikJOMAgent.cfg";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    EXPECT_FALSE(UpdateConfigFile(strDir, PortAndForce(), nErrno));
    EXPECT_NE(nErrno, 0);
    EXPECT_TRUE(std::filesystem::is_directory(strDir));
    // The directory is neither replaced nor joined by a temporary file.
    EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

// The configuration is a relative link to another relative link, which leads to a regular file in
// etc/jom.
TEST(ConfigUpdate, ALinkIsWrittenThroughAndPutBackThrough)
{
    // The configuration is a relative link to a link to the file in another directory.
    TempDir dir;
    std::filesystem::create_directories(dir / "etc/jom");
    const std::string strFile = dir / "etc/jom/agent.cfg";
    const std::string strPath = dir / "TalvikJOMAgent.cfg";
    WriteWholeFile(strFile, "PORT_NO 7251\n");
    ASSERT_EQ(chmod(strFile.c_str(), 0640), 0);
    std::filesystem::create_symlink("jom/agent.cfg", dir / "etc/current.cfg");
    std::filesystem::create_symlink("etc/current.cfg", strPath);

    int nErrno = 0;
    ConfigCopy before;
    ASSERT_TRUE(UpdateConfigFile(strPath, PortAndForce(), nErrno, &before));
    // The content lands in the final file, and both links keep their relative targets unchanged.
    EXPECT_EQ(ReadWholeFile(strFile), "# PORT_NO 7251\n\n#\nPORT_NO\t7300\nSSL\tFORCE\n");
    ASSERT_TRUE(std::filesystem::is_symlink(strPath));
    EXPECT_EQ(std::filesystem::read_symlink(strPath), "etc/current.cfg");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "etc/current.cfg"), "jom/agent.cfg");
    struct stat status;
    ASSERT_EQ(stat(strFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // ConfigCopy records the path the update was given, which is the link rather than the file it
    // leads to.
    EXPECT_EQ(before.strPath, strPath);

    // The file is changed after the update, so the restore must put back the copy taken before the
    // update, not the current content.
    WriteWholeFile(strFile, "changed since\n");
    std::string strStatus;
    ASSERT_TRUE(RestoreConfigFile(before, strStatus)) << strStatus;
    EXPECT_EQ(ReadWholeFile(strFile), "PORT_NO 7251\n");
    EXPECT_TRUE(std::filesystem::is_symlink(strPath));
    ASSERT_EQ(stat(strFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(EntriesIn(dir / "etc/jom"), 1u) << "no temporary file stays beside the file";
    // Only the etc directory and the configuration link remain at the top level.
    EXPECT_EQ(EntriesIn(dir.Path()), 2u);

    // Only a regular file is written through a link: what the link leads to stays as it is.
    const std::string strFifo = dir / "fifo";
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    const struct {
        const char *szName;
        std::string strTarget;
        int nErrno;
    } aCases[] = {
        {"a pipe", strFifo, EINVAL},
        {"a directory", dir / "etc", EISDIR},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        std::filesystem::remove(strPath);
        std::filesystem::create_symlink(c.strTarget, strPath);
        EXPECT_FALSE(UpdateConfigFile(strPath, PortAndForce(), nErrno));
        EXPECT_EQ(nErrno, c.nErrno);
        EXPECT_TRUE(std::filesystem::is_symlink(strPath));
    }
    EXPECT_EQ(std::filesystem::status(strFifo).type(), std::filesystem::file_type::fifo);
}

// "x PORT_NO  7500abc" shows the difference between the two functions. ConfiguredPort finds the
// key anywhere in a line and offers 7500, but AgentPort needs the key at the start of the line and
// falls back to 7251. Zero and out-of-range values are skipped by both, so the previous valid port
// is kept.
TEST(ConfigUpdate, ConfiguredPortAndTheAgentsPort)
{
    // ConfiguredPort offers a default from any line that names the port; the agent listens on the
    // port of the last line that sets it.
    TempDir dir;
    const std::string strPath = dir / "TalvikJOMAgent.cfg";
    const struct {
        const char *szName;
        const char *szConfig;
        const char *szPort;
        unsigned nAgentPort;
    } aCases[] = {
        {"last line wins, commented lines count", "# PORT_NO 7300\nPORT_NO\t7400\n", "7400", 7400},
        {"a commented line after the one in force", "PORT_NO 7300\n# PORT_NO 7400\n", "7400", 7300},
        {"zero is no port", "PORT_NO 7300\nPORT_NO 0\n", "7300", 7300},
        {"out of range is no port", "PORT_NO 7300\nPORT_NO 70000\n", "7300", 7300},
        {"anywhere in the line, digits up to the first other character", "x PORT_NO  7500abc\n", "7500", 7251},
        {"digits up to the first other character", "PORT_NO  7500abc\r\n", "7500", 7500},
        {"no port line", "DEBUG 2\n", "", 7251},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        WriteWholeFile(strPath, c.szConfig);
        EXPECT_EQ(ConfiguredPort(strPath), c.szPort);
        EXPECT_EQ(AgentPort(strPath), c.nAgentPort);
    }
    // A missing file gives no suggested port, and the agent port falls back to 7251.
    EXPECT_EQ(ConfiguredPort(dir / "missing.cfg"), "");
    EXPECT_EQ(AgentPort(dir / "missing.cfg"), 7251u);
}
