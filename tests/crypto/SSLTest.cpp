// The SSL context: loading the agent's files, the error texts and the library version rule.
#include "crypto/SSL.h"

#include "tests/support/TestCA.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <string>
#include <vector>

namespace {

std::string Text(const CTransString &str) { return str.Data() ? str.Data() : "<none>"; }

// One test CA is created for the whole suite; SetUp stops each test early if that creation failed.
class SSLContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = CTestCA::Create(); }
    static void TearDownTestSuite() { ca.reset(); }
    void SetUp() override { ASSERT_NE(ca, nullptr); }

    static std::unique_ptr<CTestCA> ca;
};
std::unique_ptr<CTestCA> SSLContextTest::ca;

TEST_F(SSLContextTest, PrivateKeyMustMatchTheCertificateAndBeReadable)
{
    const struct {
        const char *name;
        std::string key;
        unsigned expected;
    } cases[] = {
        {"the agent's key", ca->agent.key, 1},
        {"another key", ca->mismatchedKey, 0},
        {"the agent's key, encrypted", ca->encryptedAgentKey, 0},
        {"a missing file", ca->dir + "/missing.key", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh context with the agent's certificate loaded first, since the
        // key's result depends on whether it matches that certificate.
        CSSL ssl;
        CTransString strError;
        ASSERT_EQ(ssl.Initialise(1), 1u);
        ASSERT_EQ(ssl.SetCertificateFile(ca->agent.cert.c_str(), strError), 1u) << Text(strError);
        EXPECT_EQ(ssl.SetPrivateKeyFile(c.key.c_str(), strError), c.expected);
        // Success leaves the text unset; only failures fill it, and the wording is the library's,
        // so just its presence is checked.
        if (c.expected) {
            EXPECT_EQ(strError.Data(), nullptr);
        } else {
            EXPECT_GT(strError.Size(), 0);
        }
        EXPECT_EQ(ERR_peek_error(), 0u) << "the reasons belong in the text, not left queued";
    }
}

TEST_F(SSLContextTest, LoadingFailuresGiveTheLibraryReasons)
{
    CSSL ssl;
    CTransString strError;
    ASSERT_EQ(ssl.Initialise(1), 1u);

    // The reason comes from the system through the library, so the message for a missing file
    // appears inside the text.
    EXPECT_EQ(ssl.SetCertificateFile((ca->dir + "/missing.crt").c_str(), strError), 0u);
    EXPECT_NE(Text(strError).find("No such file or directory"), std::string::npos) << Text(strError);

    // A file that holds a certificate but no revocation list.
    strError.Empty();
    // The text is cleared first, so the size check below sees only what this failure wrote.
    EXPECT_EQ(ssl.AddCRLFile(ca->noCrlFile.c_str(), strError), 0u);
    EXPECT_GT(strError.Size(), 0);

    // The successful loads use a text of their own, so the null check shows that success writes
    // nothing at all.
    CTransString strFine;
    EXPECT_EQ(ssl.AddCAFile(ca->caCert.c_str(), strFine), 1u) << Text(strFine);
    EXPECT_EQ(ssl.AddCRLFile(ca->caCrl.c_str(), strFine), 1u) << Text(strFine);
    EXPECT_EQ(strFine.Data(), nullptr);
}

TEST_F(SSLContextTest, CallsWithoutAContextFailWithAText)
{
    // A context that was never initialised: calls fail with a fixed text, and NewConnection
    // returns null even for an invalid descriptor.
    CSSL ssl;
    CTransString strError;
    EXPECT_FALSE(ssl.Available());
    EXPECT_EQ(ssl.SetCertificateFile(ca->agent.cert.c_str(), strError), 0u);
    EXPECT_EQ(Text(strError), "SSL is not initialised.");
    EXPECT_EQ(ssl.NewConnection(-1, strError), nullptr);

    // Initialise and Uninitialise switch Available on and off.
    ASSERT_EQ(ssl.Initialise(1), 1u);
    EXPECT_TRUE(ssl.Available());
    ssl.Uninitialise();
    EXPECT_FALSE(ssl.Available());
}

TEST_F(SSLContextTest, PKCS12CredentialsWithoutPassword)
{
    // Bundle the agent's certificate and key the way a PKCS #12 file would carry them.
    OpenSSLPtr<BIO> pCertFile(BIO_new_file(ca->agent.cert.c_str(), "r"));
    OpenSSLPtr<BIO> pKeyFile(BIO_new_file(ca->agent.key.c_str(), "r"));
    ASSERT_TRUE(pCertFile && pKeyFile);
    OpenSSLPtr<X509> pCert(PEM_read_bio_X509(pCertFile.get(), nullptr, nullptr, nullptr));
    OpenSSLPtr<EVP_PKEY> pKey(PEM_read_bio_PrivateKey(pKeyFile.get(), nullptr, nullptr, nullptr));
    // A null password and zeros for the algorithms, iteration counts and MAC settings leave those
    // choices to the library's defaults.
    OpenSSLPtr<PKCS12> pP12(PKCS12_create(nullptr, "agent", pKey.get(), pCert.get(), nullptr, 0, 0, 0, 0, 0));
    ASSERT_TRUE(pP12);
    unsigned char *pDer = nullptr;
    // With pDer null, i2d_PKCS12 allocates the buffer itself; the bytes are copied out before it
    // is freed.
    const int cbDer = i2d_PKCS12(pP12.get(), &pDer);
    ASSERT_GT(cbDer, 0);
    const std::vector<unsigned char> abDer(pDer, pDer + cbDer);
    OPENSSL_free(pDer);

    CSSL ssl;
    CTransString strError;
    ASSERT_EQ(ssl.Initialise(1), 1u);
    EXPECT_EQ(ssl.SetPKCS12Credentials(abDer.data(), cbDer, strError), 1u) << Text(strError);

    const unsigned char abJunk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    // These few bytes are not a PKCS #12 bundle, so they must be refused with some text.
    EXPECT_EQ(ssl.SetPKCS12Credentials(abJunk, sizeof abJunk, strError), 0u);
    EXPECT_GT(strError.Size(), 0);
}

TEST(SSLFormatErrors, JoinsQueuedTextsAfterTheExistingText)
{
    CSSL ssl;
    // The queue is emptied so it holds exactly the two reasons raised below, in that order.
    ERR_clear_error();
    char szFirst[256], szSecond[256];
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    // The expected texts come from the library itself, with function code 0 as ERR_raise records
    // it, so the test does not depend on its wording.
    ERR_error_string_n(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_CIPHERS_AVAILABLE), szFirst, sizeof szFirst);
    ERR_error_string_n(ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE), szSecond, sizeof szSecond);

    CTransString strError;
    strError = "Earlier";
    ssl.FormatErrors(strError);
    // The earlier text comes first, then each queued reason in queue order, joined by ", "; the
    // queue is left empty.
    EXPECT_EQ(Text(strError), std::string("Earlier, ") + szFirst + ", " + szSecond);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // An empty queue changes nothing, whether there was a text or not.
    ssl.FormatErrors(strError);
    EXPECT_EQ(Text(strError), std::string("Earlier, ") + szFirst + ", " + szSecond);
    CTransString strNone;
    ssl.FormatErrors(strNone);
    EXPECT_EQ(strNone.Data(), nullptr);

    // Without an earlier text the first queued text starts it.
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
    ssl.FormatErrors(strNone);
    EXPECT_EQ(Text(strNone), szFirst);
}

// Both numbers use the library's version layout; from 3.0 it is 0xMNN00PP0, so 0x30000130 is
// 3.0.19 and 0x30100000 is 3.1.0.
TEST(SSLLibraryVersion, SameMajorVersionAndNoOlderThanBuiltWith)
{
    const std::string strLibrary = OpenSSL_version(OPENSSL_VERSION);
    const struct {
        unsigned long nBuiltWith, nFound;
        // An accepted pair reports the running library's own version string, not a text built from
        // nFound. A newer major version, such as 0x40000000, is still refused.
        unsigned expected;
        std::string text;
    } cases[] = {
        {0x30000130, 0x30000130, 1, strLibrary},                   // 3.0.19 both
        {0x30000130, 0x30000140, 1, strLibrary},                   // a security update
        {0x30000130, 0x30100000, 1, strLibrary},                   // a later minor version
        {0x30000130, 0x30000120, 0, "Expected OpenSSL version 3.0.19 but found version 3.0.18."},
        {0x30000130, 0x40000000, 0, "Expected OpenSSL version 3.0.19 but found version 4.0.0."},
        {0x30000130, 0x1000005f, 0, "Expected OpenSSL version 3.0.19 but found version 1.0.0e."},
        // The layout before 3.0: patch letter and status.
        {0x1000205f, 0x10000052, 0, "Expected OpenSSL version 1.0.2e but found version 1.0.0e beta 2."},
        {0x1000205f, 0x10002000, 0, "Expected OpenSSL version 1.0.2e but found version 1.0.2 dev."},
        {0x100021bf, 0x1000205f, 0, "Expected OpenSSL version 1.0.2za but found version 1.0.2e."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CTransString strVersion;
        EXPECT_EQ(CSSL::GetLibraryVersion(c.nBuiltWith, c.nFound, strVersion), c.expected);
        EXPECT_EQ(Text(strVersion), c.text);
    }

    // The library this test runs with is the one it was built against.
    CTransString strVersion;
    // The running library is checked against the one this test was built with, and here both are
    // the same.
    EXPECT_EQ(SSLCore().GetLibraryVersion(strVersion), 1u);
    EXPECT_EQ(Text(strVersion), strLibrary);
}

}  // namespace
