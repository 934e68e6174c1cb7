// Script signatures: SHA-1 with the Authorization Server's RSA key over the script's lines, as a
// server makes them (computed here with the library directly), verified by the agent.
#include "crypto/Signature.h"

#include "tests/support/TestCA.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string Text(const CTransString &str) { return str.Data() ? str.Data() : "<none>"; }

std::unique_ptr<CTestCA> ca;

// A signed script as the scripts handler feeds it: header lines, then the script's lines.
const std::vector<std::string> kScript = {"#!/bin/sh\n", "# signed 1700000000\n", "", "echo hello\n", "exit 0\n"};

// The lines as a CTransStringArray, for the length of one call.
class Lines {
public:
    explicit Lines(const std::vector<std::string> &lines)
    {
        for (size_t i = 0; i < lines.size(); ++i)
            m_astr.SetAt(static_cast<int>(i), lines[i].c_str());
    }
    operator const CTransStringArray &() const { return m_astr; }

private:
    CTransStringArray m_astr;
};

std::string Joined(const std::vector<std::string> &lines)
{
    std::string strAll;
    for (const std::string &line : lines)
        strAll += line;
    return strAll;
}

// The Authorization Server's side: an RSASSA-PKCS1-v1_5 SHA-1 signature of the bytes, in lower-case
// hexadecimal.
std::string ServerSignature(const std::string &keyFile, const std::string &data)
{
    OpenSSLPtr<BIO> pFile(BIO_new_file(keyFile.c_str(), "r"));
    OpenSSLPtr<EVP_PKEY> pKey(pFile ? PEM_read_bio_PrivateKey(pFile.get(), nullptr, nullptr, nullptr) : nullptr);
    OpenSSLPtr<EVP_MD_CTX> pCtx(EVP_MD_CTX_new());
    size_t cbSignature = 0;
    if (!pKey || !pCtx || EVP_DigestSignInit(pCtx.get(), nullptr, EVP_sha1(), nullptr, pKey.get()) != 1 ||
        EVP_DigestSign(pCtx.get(), nullptr, &cbSignature, nullptr, 0) != 1) {
        ADD_FAILURE() << "reference signing";
        return "";
    }
    std::vector<unsigned char> abSignature(cbSignature);
    if (EVP_DigestSign(pCtx.get(), abSignature.data(), &cbSignature,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 1) {
        ADD_FAILURE() << "reference signing";
        return "";
    }
    std::string strHex;
    for (size_t i = 0; i < cbSignature; ++i) {
        char szPair[3];
        snprintf(szPair, sizeof szPair, "%02x", abSignature[i]);
        strHex += szPair;
    }
    return strHex;
}

// A list of trusted entries loaded from the given certificate files, all of which must load.
std::vector<CSignatureCertificate> Trusted(const std::vector<std::string> &files)
{
    std::vector<CSignatureCertificate> aCerts(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        CTransString strError;
        EXPECT_EQ(aCerts[i].LoadCertificate(files[i].c_str(), strError), 1u) << Text(strError);
    }
    return aCerts;
}

class SignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = CTestCA::Create(); }
    static void TearDownTestSuite()
    {
        SigningCertificateList({}, 0);
        ca.reset();
    }
    void SetUp() override
    {
        ASSERT_NE(ca, nullptr);
        signature = ServerSignature(ca->authServer.key, Joined(kScript));
        ASSERT_FALSE(signature.empty());
    }

    std::string signature;  // kScript signed by the first Authorization Server
};

TEST_F(SignatureTest, ServerSignatureVerifiesHoweverTheLinesArrive)
{
    CTransString strError;
    CSignature verifier;
    ASSERT_EQ(verifier.LoadCertificate(ca->authServer.cert.c_str(), strError), 1u) << Text(strError);

    // Multi-part: the header and script lines as the handler feeds them.
    verifier.InitVerify();
    verifier.Update(Lines({kScript.begin(), kScript.begin() + 2}));
    verifier.Update(Lines({kScript.begin() + 2, kScript.end()}));
    EXPECT_EQ(verifier.FinaliseAndVerify(signature.c_str(), strError), 1u) << Text(strError);

    // Line boundaries do not count: the same bytes cut elsewhere, one text at a time.
    const std::string strAll = Joined(kScript);
    verifier.InitVerify();
    for (size_t i = 0; i < strAll.size(); i += 7)
        verifier.Update(strAll.substr(i, 7).c_str());
    EXPECT_EQ(verifier.FinaliseAndVerify(signature.c_str(), strError), 1u) << Text(strError);

    // One shot, and upper-case hexadecimal.
    std::string strUpper = signature;
    std::transform(strUpper.begin(), strUpper.end(), strUpper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(verifier.Verify(Lines(kScript), signature.c_str(), strError), 1u) << Text(strError);
    EXPECT_EQ(verifier.Verify(Lines(kScript), strUpper.c_str(), strError), 1u) << Text(strError);
    EXPECT_EQ(strError.Data(), nullptr);
}

TEST_F(SignatureTest, AnyChangeFailsVerification)
{
    std::vector<std::string> changedScript = kScript;
    changedScript[3] = "echo hellO\n";
    std::string changedSignature = signature;
    changedSignature[10] = changedSignature[10] == '0' ? '1' : '0';
    const struct {
        const char *name;
        std::vector<std::string> lines;
        std::string signature;
    } cases[] = {
        {"one byte of the script", changedScript, signature},
        {"one byte of the signature", kScript, changedSignature},
        {"a line added", [] { auto l = kScript; l.push_back("rm -rf /tmp/x\n"); return l; }(), signature},
        {"signature cut short", kScript, signature.substr(0, signature.size() - 2)},
        {"no signature", kScript, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CTransString strError;
        CSignature verifier;
        ASSERT_EQ(verifier.LoadCertificate(ca->authServer.cert.c_str(), strError), 1u) << Text(strError);
        verifier.InitVerify();
        verifier.Update(Lines(c.lines));
        EXPECT_EQ(verifier.FinaliseAndVerify(c.signature.c_str(), strError), 0u);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    CTransString strError;
    CSignature verifier;
    ASSERT_EQ(verifier.LoadCertificate(ca->authServer.cert.c_str(), strError), 1u) << Text(strError);
    EXPECT_EQ(verifier.Verify(Lines(kScript), ("zz" + signature.substr(2)).c_str(), strError), 0u);
    EXPECT_EQ(Text(strError), "Signature is not hexadecimal.");

    // A key of another kind cannot even read the signature: the library's error result is no
    // success either.
    ASSERT_EQ(verifier.LoadCertificate(ca->agent.cert.c_str(), strError), 1u) << Text(strError);
    EXPECT_EQ(verifier.Verify(Lines(kScript), signature.c_str(), strError), 0u);
}

TEST_F(SignatureTest, TrustedListVerifiesWithAnyOfItsKeys)
{
    // Only the second entry made the signature.
    SigningCertificateList(Trusted({ca->authServer2.cert, ca->authServer.cert}), 2);
    ASSERT_EQ(SigningCertificateCount(), 2);
    CSignature verifier;
    CTransString strError;
    verifier.UseCertificates(SigningCertificateList(), SigningCertificateCount());
    verifier.InitVerify();
    verifier.Update(Lines(kScript));
    EXPECT_EQ(verifier.FinaliseAndVerify(signature.c_str(), strError), 1u) << Text(strError);

    // Only the first entry is usable: the count decides, not the size of the array.
    SigningCertificateList(Trusted({ca->authServer2.cert, ca->authServer.cert}), 1);
    EXPECT_EQ(SigningCertificateCount(), 1);
    verifier.UseCertificates(SigningCertificateList(), SigningCertificateCount());
    EXPECT_EQ(verifier.Verify(Lines(kScript), signature.c_str(), strError), 0u);

    // A count beyond the array is cut to it; an empty list has no entries at all.
    SigningCertificateList(Trusted({ca->authServer.cert}), 5);
    EXPECT_EQ(SigningCertificateCount(), 1);
    SigningCertificateList({}, 0);
    EXPECT_EQ(SigningCertificateList(), nullptr);
    EXPECT_EQ(SigningCertificateCount(), 0);
}

TEST_F(SignatureTest, CertificateEntries)
{
    CTransString strError;

    // A second load replaces the first key; a failed one leaves the entry empty.
    CSignatureCertificate entry;
    ASSERT_EQ(entry.LoadCertificate(ca->authServer2.cert.c_str(), strError), 1u);
    ASSERT_EQ(entry.LoadCertificate(ca->authServer.cert.c_str(), strError), 1u);
    CSignature verifier;
    verifier.UseCertificates(&entry, 1);
    EXPECT_EQ(verifier.Verify(Lines(kScript), signature.c_str(), strError), 1u) << Text(strError);
    EXPECT_EQ(entry.LoadCertificate(ca->agent.key.c_str(), strError), 0u);
    EXPECT_EQ(entry.PublicKey(), nullptr);

    // A file of two certificates trusts the first one's key only.
    std::ifstream first(ca->authServer2.cert), second(ca->authServer.cert);
    const std::string strBoth = std::string(std::istreambuf_iterator<char>(first), {}) +
                                std::string(std::istreambuf_iterator<char>(second), {});
    const std::string strBothFile = ca->WriteFile("both-auth.crt", strBoth);
    ASSERT_EQ(verifier.LoadCertificate(strBothFile.c_str(), strError), 1u);
    EXPECT_EQ(verifier.Verify(Lines(kScript), signature.c_str(), strError), 0u);

    // A borrowed key stays usable after its lender lets go of it.
    OpenSSLPtr<BIO> pFile(BIO_new_file(ca->authServer.cert.c_str(), "r"));
    OpenSSLPtr<X509> pCert(PEM_read_bio_X509(pFile.get(), nullptr, nullptr, nullptr));
    OpenSSLPtr<EVP_PKEY> pLent(X509_get_pubkey(pCert.get()));
    const CSignatureCertificate borrower(pLent.get());
    pLent.reset();
    verifier.UseCertificates(&borrower, 1);
    EXPECT_EQ(verifier.Verify(Lines(kScript), signature.c_str(), strError), 1u) << Text(strError);
}

TEST_F(SignatureTest, LoadingErrors)
{
    const std::string strNotPem = ca->WriteFile("not-pem.crt", "this is no certificate\n");
    const struct {
        const char *name;
        std::string file;
        std::string text;  // empty: some library text
    } cases[] = {
        {"missing file", ca->dir + "/missing.crt", "Failed to open file: No such file or directory"},
        {"no PEM certificate", strNotPem, ""},
        {"a key, not a certificate", ca->authServer.key, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CTransString strError;
        CSignatureCertificate entry;
        EXPECT_EQ(entry.LoadCertificate(c.file.c_str(), strError), 0u);
        if (c.text.empty()) {
            EXPECT_GT(strError.Size(), 0);
        } else {
            EXPECT_EQ(Text(strError), c.text);
        }

        CTransString strSignatureError;
        CSignature signer;
        EXPECT_EQ(signer.LoadCertificate(c.file.c_str(), strSignatureError), 0u);
        EXPECT_EQ(Text(strSignatureError), Text(strError));
    }

    CTransString strError;
    CSignature signer;
    EXPECT_EQ(signer.LoadPrivateKey((ca->dir + "/missing.key").c_str(), strError), 0u);
    EXPECT_EQ(Text(strError), "Failed to open file: No such file or directory");
    EXPECT_EQ(signer.LoadPrivateKey(ca->encryptedAgentKey.c_str(), strError), 0u);
    EXPECT_EQ(signer.LoadPrivateKey(ca->authServer.cert.c_str(), strError), 0u);
}

TEST_F(SignatureTest, SigningMatchesTheServersSignature)
{
    CTransString strError;
    CSignature signer;
    CTransString strSignature;

    // Without a key there is no signature.
    signer.Sign(Lines(kScript), strSignature);
    EXPECT_EQ(Text(strSignature), "");

    // RSASSA-PKCS1-v1_5 is deterministic: the agent's signature equals the server's.
    ASSERT_EQ(signer.LoadPrivateKey(ca->authServer.key.c_str(), strError), 1u) << Text(strError);
    signer.Sign(Lines(kScript), strSignature);
    EXPECT_EQ(Text(strSignature), signature);

    signer.InitSign();
    signer.Update(Lines(kScript));
    signer.FinaliseAndSign(strSignature);
    EXPECT_EQ(Text(strSignature), signature);

    // An Update with nothing open starts a signing digest.
    for (const std::string &line : kScript)
        signer.Update(line.c_str());
    signer.FinaliseAndSign(strSignature);
    EXPECT_EQ(Text(strSignature), signature);
}

TEST_F(SignatureTest, DigestStateMisuse)
{
    CTransString strError;
    CSignature digest;
    ASSERT_EQ(digest.LoadCertificate(ca->authServer.cert.c_str(), strError), 1u);
    ASSERT_EQ(digest.LoadPrivateKey(ca->authServer.key.c_str(), strError), 1u);
    const char *kIncorrect = "Incorrect signing context.";

    // Nothing open.
    EXPECT_EQ(digest.FinaliseAndVerify(signature.c_str(), strError), 0u);
    EXPECT_EQ(Text(strError), kIncorrect);

    // A signing digest is refused and stays open for FinaliseAndSign; InitVerify does not change it.
    strError.Empty();
    digest.InitSign();
    digest.InitVerify();
    digest.Update(Lines(kScript));
    EXPECT_EQ(digest.FinaliseAndVerify(signature.c_str(), strError), 0u);
    EXPECT_EQ(Text(strError), kIncorrect);
    CTransString strSigned;
    digest.FinaliseAndSign(strSigned);
    EXPECT_EQ(Text(strSigned), signature);

    // A verification digest ends with FinaliseAndVerify; a second call finds nothing open, and
    // FinaliseAndSign gives no signature for a verification digest.
    digest.InitVerify();
    digest.Update(Lines(kScript));
    EXPECT_EQ(digest.FinaliseAndVerify(signature.c_str(), strError), 1u);
    strError.Empty();
    EXPECT_EQ(digest.FinaliseAndVerify(signature.c_str(), strError), 0u);
    EXPECT_EQ(Text(strError), kIncorrect);
    digest.InitVerify();
    digest.FinaliseAndSign(strSigned);
    EXPECT_EQ(Text(strSigned), "");
}

// The trusted list stays installed until the process ends, and the library shuts itself down at
// exit as well. Its keys must be released while the library still runs: a key freed afterwards
// goes through a library that has already been taken apart. The library calls a key's clean-up
// hook only while it runs, which tells the two orders apart.
int g_nMarkedKey = -1;
bool g_bMarkedKeyFreed = false;

void NoteMarkedKeyFreed(void *, void *pData, CRYPTO_EX_DATA *, int, long, void *)
{
    if (pData == &g_nMarkedKey)
        g_bMarkedKeyFreed = true;
}

void ExitBadlyUnlessMarkedKeyFreed()
{
    if (!g_bMarkedKeyFreed)
        std::_Exit(3);
}

TEST(SigningCertificateListAtExit, KeysAreFreedBeforeTheLibraryShutsDown)
{
    EXPECT_EXIT(
        {
            g_nMarkedKey = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, NoteMarkedKeyFreed);
            OpenSSLPtr<EVP_PKEY> pKey(EVP_EC_gen("P-256"));
            EVP_PKEY_set_ex_data(pKey.get(), g_nMarkedKey, &g_nMarkedKey);
            std::vector<CSignatureCertificate> aCerts;
            aCerts.emplace_back(pKey.get());
            pKey.reset();  // the list holds the only reference now
            SigningCertificateList(std::move(aCerts), 1);
            // Runs when the library shuts down.
            OPENSSL_atexit(ExitBadlyUnlessMarkedKeyFreed);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
