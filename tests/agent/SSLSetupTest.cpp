// The start-up's SSL and trusted Authorization Server blocks against real certificate files.
#include "agent/SSLSetup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Config.h"
#include "crypto/SSL.h"
#include "crypto/Signature.h"
#include "tests/support/TestCA.h"

namespace {

// Fixture whose CTestCA is built once for the suite; each test starts from reset settings, an
// uninitialised SSL core and an empty signing certificate list, then gets a complete configuration
// that the cases spoil one piece at a time.
class SSLSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = CTestCA::Create(); }
    static void TearDownTestSuite() { ca.reset(); }
    void SetUp() override
    {
        // If the CA could not be created, every test stops here instead of dereferencing a null
        // ca.
        ASSERT_NE(ca, nullptr);
        // SetUp is also called by hand inside the looping tests, so it must clear what the
        // previous case added, such as an extra CRL file or whitelist entries, before filling in
        // the configuration again.
        ResetConfigSettings();
        SSLCore().Uninitialise();
        SigningCertificateList({}, 0);
        // A complete configuration; each case takes away or spoils one piece.
        snprintf(m_szSSLCertificate, sizeof m_szSSLCertificate, "%s", ca->agent.cert.c_str());
        snprintf(m_szSSLPrivateKey, sizeof m_szSSLPrivateKey, "%s", ca->agent.key.c_str());
        Add(m_astrSSLTrustedCACerts, ca->caCert);
        Add(m_astrAuthServerCerts, ca->authServer.cert);
    }
    void TearDown() override
    {
        ResetConfigSettings();
        SSLCore().Uninitialise();
        SigningCertificateList({}, 0);
    }
    static void Add(CTransStringArray &astr, const std::string &strValue)
    {
        // Writing at index GetSize() appends, so values keep the order in which they were added;
        // the CA and Authorization Server files are reported in that order.
        astr.SetAt(astr.GetSize(), strValue.c_str());
    }
    static std::string Run()
    {
        // SetUpSSL reports on stdout; capturing it lets the tests check the text, while the
        // resulting state is checked through SSLCore and SigningCertificateCount.
        testing::internal::CaptureStdout();
        SetUpSSL();
        return testing::internal::GetCapturedStdout();
    }
    static std::string ErrorLine(const std::string &strOutput)
    {
        // 22 is the length of the label; the error runs to the first blank line after it, so
        // "Error ..............: bad\n\n" gives "bad". Without the label the result is empty.
        const size_t nAt = strOutput.find("Error ..............: ");
        return nAt == std::string::npos ? "" : strOutput.substr(nAt + 22, strOutput.find("\n\n", nAt) - nAt - 22);
    }

    static std::unique_ptr<CTestCA> ca;
};
std::unique_ptr<CTestCA> SSLSetup::ca;

}  // namespace

TEST_F(SSLSetup, CompleteConfigurationOffersSSLAndLoadsTheServers)
{
    Add(m_astrSSLCRLs, ca->caCrl);
    AddSSLClientRegexp("^/CN=a$");
    const std::string strOutput = Run();
    EXPECT_TRUE(SSLCore().Available());
    // rfind from position 0 tests only for a prefix, since the library version after it varies.
    const std::string strExpectedStart = "SSL\n---\nAvailable ..........: Yes\nLibrary version ....: ";
    EXPECT_EQ(strOutput.rfind(strExpectedStart, 0), 0u) << strOutput;
    const std::string strRest =
        "Certificate ........: " + ca->agent.cert + "\nPrivate key ........: " + ca->agent.key +
        "\nCA certificate .....: " + ca->caCert + "\nCRL ................: " + ca->caCrl +
        "\nClient whitelist ...: 1 entry\n\nThis product includes software developed by the OpenSSL Project\n"
        "for use in the OpenSSL Toolkit. (https://www.openssl.org/)\n\n"
        "Trusted Authorization Servers\n-----------------------------\nLoaded ....: " + ca->authServer.cert + "\n\n";
    // Everything from the certificate line to the end is compared whole, so an extra or missing
    // line fails the test.
    EXPECT_EQ(strOutput.substr(strOutput.find("\nCertificate") + 1), strRest);
    EXPECT_EQ(SigningCertificateCount(), 1);
}

TEST_F(SSLSetup, EachFailureLeavesSSLOffWithItsReason)
{
    // The spoilers are captureless lambdas, so they convert to plain function pointers and reach
    // the static ca and the configuration globals directly. An expected error starting with "..."
    // checks only its end, because the library text before it varies.
    const struct {
        const char *szName;
        void (*pfnSpoil)();
        std::string strError;  // the whole text, or its end after "..."
    } aCases[] = {
        {"disabled", [] { m_nSSLMode = SSL_OFF; }, "Disabled in configuration file."},
        {"no certificate", [] { m_szSSLCertificate[0] = '\0'; }, "Certificate not specified in configuration file."},
        {"no key", [] { m_szSSLPrivateKey[0] = '\0'; }, "Private key not specified in configuration file."},
        {"no CA", [] { m_astrSSLTrustedCACerts.Reset(); }, "No trusted CA certificates specified in configuration file."},
        {"no Authorization Server",
         [] { m_astrAuthServerCerts.Reset(); },
         "No trusted Authorization Server certificates specified in configuration file."},
        {"unreadable first CA file",
         [] {
             m_astrSSLTrustedCACerts.Reset();
             Add(m_astrSSLTrustedCACerts, ca->dir + "/missing-ca.pem");
             Add(m_astrSSLTrustedCACerts, ca->dir + "/also-missing.pem");
         },
         "...\n(When loading file " + ca->dir + "/missing-ca.pem)"},
        {"revocation file without a list",
         [] { Add(m_astrSSLCRLs, ca->noCrlFile); },
         "...\n(When loading file " + ca->noCrlFile + ")"},
        {"key of another certificate",
         [] { snprintf(m_szSSLPrivateKey, sizeof m_szSSLPrivateKey, "%s", ca->mismatchedKey.c_str()); },
         "...\n(When loading file " + ca->mismatchedKey + ")"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // Restores the complete configuration so each case spoils only its own piece, not one
        // already spoiled by the case before.
        SetUp();
        c.pfnSpoil();
        const std::string strOutput = Run();
        EXPECT_FALSE(SSLCore().Available());
        // A failure stops before the Authorization Server block, so no signing certificate may be
        // loaded.
        EXPECT_EQ(strOutput.find("Trusted Authorization Servers"), std::string::npos);
        EXPECT_EQ(SigningCertificateCount(), 0);
        EXPECT_NE(strOutput.find("Available ..........: No\n"), std::string::npos) << strOutput;
        const std::string strError = ErrorLine(strOutput);
        // For "...\n(When loading file X)" the end "\n(When loading file X)" must match the last
        // characters of the reported error.
        if (c.strError.rfind("...", 0) == 0) {
            const std::string strEnd = c.strError.substr(3);
            ASSERT_GE(strError.size(), strEnd.size()) << strOutput;
            EXPECT_EQ(strError.substr(strError.size() - strEnd.size()), strEnd);
            // The second CA file is never tried once the first failed.
            EXPECT_EQ(strError.find("also-missing"), std::string::npos);
        } else {
            EXPECT_EQ(strError, c.strError);
        }
    }
}

TEST_F(SSLSetup, AuthorizationServerCertificatesThatFailAreSkipped)
{
    // With the base certificate first, the order is valid, missing, valid: the missing file is
    // reported as Failed with its error and skipped, so two certificates load.
    Add(m_astrAuthServerCerts, ca->dir + "/missing-as.pem");
    Add(m_astrAuthServerCerts, ca->authServer2.cert);
    // Identical entries are each counted, giving "3 entries".
    for (int i = 0; i < 3; i++)
        AddSSLClientRegexp("^/CN=a$");
    std::string strOutput = Run();
    EXPECT_NE(strOutput.find("Client whitelist ...: 3 entries\n"), std::string::npos);
    EXPECT_NE(strOutput.find("Loaded ....: " + ca->authServer.cert + "\nFailed ....: " + ca->dir +
                             "/missing-as.pem\nError .....: "),
              std::string::npos)
        << strOutput;
    EXPECT_NE(strOutput.find("Loaded ....: " + ca->authServer2.cert + "\n\n"), std::string::npos);
    ASSERT_EQ(SigningCertificateCount(), 2);
    // Index 1 is authServer2, because the failed file takes no slot in the list.
    EXPECT_NE(SigningCertificateList()[1].PublicKey(), nullptr);

    // Configured but unloadable Authorization Server files leave SSL available with a warning,
    // whereas an empty list disables SSL.
    SetUp();
    m_astrAuthServerCerts.Reset();
    Add(m_astrAuthServerCerts, ca->dir + "/missing-as.pem");
    strOutput = Run();
    EXPECT_TRUE(SSLCore().Available());
    EXPECT_NE(strOutput.find("Client whitelist ...: No entries (all trusted certificates accepted)\n"),
              std::string::npos);
    EXPECT_NE(strOutput.find("Warning ...: No trusted Authorization Server certificates were loaded.\n\n"),
              std::string::npos);
    EXPECT_EQ(SigningCertificateCount(), 0);
}

// Entries that do not compile: the line says what the agent does with client certificates.
TEST_F(SSLSetup, WhitelistLineSaysWhatHoldsWhenEntriesDoNotCompile)
{
    // Unbalanced parentheses, so this expression does not compile.
    const char *const szBroken = "^(/CN=(a$";
    const struct {
        std::vector<const char *> aEntries;
        std::string strLine;
        unsigned bAccepted;  // a certificate that a usable entry would take
    } aCases[] = {
        {{"^/CN=a$", szBroken}, "1 entry", 1},
        {{szBroken}, "1 entry configured, none usable (no client certificate accepted)", 0},
        {{szBroken, szBroken}, "2 entries configured, none usable (no client certificate accepted)", 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.strLine);
        SetUp();
        // Whatever AddSSLClientRegexp prints is captured and dropped, so Run's capture holds only
        // the SetUpSSL report.
        testing::internal::CaptureStdout();
        for (const char *szEntry : c.aEntries)
            AddSSLClientRegexp(szEntry);
        testing::internal::GetCapturedStdout();
        const std::string strOutput = Run();
        ASSERT_TRUE(SSLCore().Available()) << strOutput;
        EXPECT_NE(strOutput.find("\nClient whitelist ...: " + c.strLine + "\n\n"), std::string::npos) << strOutput;
        // With a usable "^/CN=a$" the subject "/CN=a" matches; with only broken entries nothing is
        // accepted, unlike an empty whitelist, which accepts every trusted certificate.
        EXPECT_EQ(IsSSLClientCertificateAllowed("/CN=a"), c.bAccepted);
    }
}

// The note starts with a newline even when the error text is empty.
TEST(SSLSetupText, AppendFilename)
{
    CTransString strError;
    AppendFilename(strError, "/etc/a.pem");
    EXPECT_STREQ(strError.Data(), "\n(When loading file /etc/a.pem)");
    strError = "bad PEM";
    AppendFilename(strError, "b.pem");
    EXPECT_STREQ(strError.Data(), "bad PEM\n(When loading file b.pem)");
}
