// Configuration lines, the SSL mode and the client-certificate whitelist.
#include "common/Config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Log.h"

namespace {

namespace fs = std::filesystem;

// A temporary program directory holding one configuration file; the settings are restored
// before and after.
class ConfigFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ResetConfigSettings();
        char szTemplate[] = "/tmp/jom-config-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
    }
    void TearDown() override
    {
        ResetConfigSettings();
        fs::remove_all(m_dir);
    }
    // Writes the text as the configuration file and reads it.
    void Read(const std::string &strText)
    {
        std::ofstream(m_dir / "TalvikJOMAgent.cfg", std::ios::binary) << strText;
        const std::string strExe = (m_dir / "TalvikJOMAgent").string();
        ConfigFile(strExe.c_str(), "TalvikJOMAgent.cfg");
    }
    fs::path m_dir;
};

TEST_F(ConfigFixture, SmokeReadsSettings)
{
    Read("DEBUG 4\nPORT_NO 7300\nSSL_CERT /etc/agent.pem\nSSL_CA a.pem\nSSL_CA b.pem\n");
    EXPECT_EQ(m_nTraceLevel, 4);
    EXPECT_EQ(m_wPortNo, 7300);
    EXPECT_STREQ(m_szSSLCertificate, "/etc/agent.pem");
    ASSERT_EQ(m_astrSSLTrustedCACerts.GetSize(), 2);
    EXPECT_STREQ(m_astrSSLTrustedCACerts.GetAt(1).Data(), "b.pem");
    EXPECT_EQ(SSLMode(), SSL_ON);
    EXPECT_TRUE(IsSSLClientCertificateAllowed("/CN=anyone"));
}

}  // namespace
