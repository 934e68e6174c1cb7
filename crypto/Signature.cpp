/*
 * Loads public keys from PEM certificates and private keys from PEM files, keeps the process-wide
 * trusted key list, and signs or verifies SHA-1 digests of text lines. The one-shot Sign and
 * Verify, and the multi-part Init, Update and Finalise path, all feed lines into a digest context
 * and end in SignDigest or VerifyDigest, which convert between signature bytes and hexadecimal
 * text. CSignature either borrows an array of entries or owns the one it loaded itself.
 * m_bMultiPart and m_bVerify record whether a digest is open and which finalise call may close it.
 */
#include "crypto/Signature.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Signatures longer than this are not made (no Authorization Server key is that large).
constexpr int kMaxSignatureBytes = 4096;

// The trusted list. It is made on first use, after the library (set up before main) has
// registered its own shutdown at exit; exit runs such registrations in reverse, so the keys are
// freed while the library still works.
std::vector<CSignatureCertificate> &TrustedList()
{
    static std::vector<CSignatureCertificate> aCertificates;
    return aCertificates;
}
// Kept apart from the vector's size, so installed entries beyond this count stay owned but are
// never offered.
int g_nCertificates = 0;  // usable entries at the front of the trusted list

// Never supplies a passphrase, and so never prompts on a terminal as the library's default does.
int NoPassphrase(char *, int, int, void *) { return 0; }

// Opens a PEM file for reading. On failure strError becomes "Failed to open file: " and the
// system's reason.
OpenSSLPtr<BIO> OpenPemFile(const char *szFilename, CTransString &strError)
{
    FILE *fp = szFilename ? std::fopen(szFilename, "r") : nullptr;
    // errno is read straight after fopen, before anything else can change it; a null name reports
    // ENOENT.
    const int nErrno = szFilename ? errno : ENOENT;
    if (!fp) {
        char szText[1024];
        std::snprintf(szText, sizeof szText, "Failed to open file: %s", std::strerror(nErrno));
        strError = szText;
        return nullptr;
    }
    // BIO_CLOSE makes the BIO close fp when it is freed, so fp is closed by hand only when no BIO
    // was made.
    OpenSSLPtr<BIO> pBio(BIO_new_fp(fp, BIO_CLOSE));
    if (!pBio) {
        std::fclose(fp);
        // pBio is null here, so the caller sees failure with the library's reasons.
        SSLCore().FormatErrors(strError);
    }
    return pBio;
}

// Each byte becomes two lower-case digits, high nibble first: 0x3c gives "3c".
std::string ToHex(const unsigned char *pBytes, size_t cbBytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string strHex;
    strHex.reserve(cbBytes * 2);
    for (size_t i = 0; i < cbBytes; ++i) {
        strHex += kDigits[pBytes[i] >> 4];
        strHex += kDigits[pBytes[i] & 0xf];
    }
    return strHex;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pairs of hexadecimal digits to bytes; a last odd digit is ignored. False when a pair holds
// anything but hexadecimal digits.
bool FromHex(const char *szText, std::vector<unsigned char> &abBytes)
{
    // A null text counts as empty: no bytes and true.
    const size_t cbText = szText ? std::strlen(szText) : 0;
    abBytes.clear();
    // For "abc", i=0 reads the pair "ab" as 0xab; i=2 fails 3 < 3, so the 'c' is dropped.
    for (size_t i = 0; i + 1 < cbText; i += 2) {
        const int nHigh = HexDigit(szText[i]);
        const int nLow = HexDigit(szText[i + 1]);
        if (nHigh < 0 || nLow < 0)
            return false;
        abBytes.push_back(static_cast<unsigned char>(nHigh << 4 | nLow));
    }
    return true;
}

void AddLines(EVP_MD_CTX *pDigest, const CTransStringArray &astrLines)
{
    for (int i = 0; i < astrLines.GetSize(); ++i) {
        const CTransString &strLine = astrLines.GetAt(i);
        if (strLine.Size() > 0)
            EVP_DigestUpdate(pDigest, strLine.Data(), static_cast<size_t>(strLine.Size()));
    }
}

// Null when allocation or initialisation fails, so callers only test the pointer.
OpenSSLPtr<EVP_MD_CTX> NewSHA1Digest()
{
    OpenSSLPtr<EVP_MD_CTX> pDigest(EVP_MD_CTX_new());
    if (pDigest && EVP_DigestInit_ex(pDigest.get(), EVP_sha1(), nullptr) != 1)
        pDigest.reset();
    return pDigest;
}

}  // namespace

// ---- trusted list ----

void SigningCertificateList(std::vector<CSignatureCertificate> aCertificates, int nCertificates)
{
    TrustedList() = std::move(aCertificates);
    // With 5 entries, a count of 7 becomes 5 and -1 becomes 0.
    g_nCertificates = std::clamp(nCertificates, 0, static_cast<int>(TrustedList().size()));
}

// Null whenever the usable count is 0, even if the vector holds entries.
const CSignatureCertificate *SigningCertificateList() { return g_nCertificates > 0 ? TrustedList().data() : nullptr; }

int SigningCertificateCount() { return g_nCertificates; }

// ---- CSignatureCertificate ----

CSignatureCertificate::CSignatureCertificate() = default;

CSignatureCertificate::CSignatureCertificate(EVP_PKEY *pPublicKey)
{
    // The extra reference is the one m_pPublicKey releases; if it cannot be taken, the entry holds
    // no key.
    if (pPublicKey && EVP_PKEY_up_ref(pPublicKey) == 1)
        m_pPublicKey.reset(pPublicKey);
}

CSignatureCertificate::~CSignatureCertificate() = default;

unsigned CSignatureCertificate::LoadCertificate(const char *szFilename, CTransString &strError)
{
    // The old key goes first, so a failed load leaves the entry empty rather than stale.
    m_pPublicKey.reset();
    ERR_clear_error();
    const OpenSSLPtr<BIO> pBio = OpenPemFile(szFilename, strError);
    if (!pBio)
        return 0;
    const OpenSSLPtr<X509> pCert(PEM_read_bio_X509(pBio.get(), nullptr, NoPassphrase, nullptr));
    // X509_get_pubkey returns its own reference, so the key outlives pCert.
    if (pCert)
        m_pPublicKey.reset(X509_get_pubkey(pCert.get()));
    // Covers both a file with no readable certificate and a certificate whose key could not be
    // taken.
    if (!m_pPublicKey) {
        SSLCore().FormatErrors(strError);
        return 0;
    }
    return 1;
}

// ---- CSignature ----

CSignature::CSignature() : m_aPublicKeys(nullptr), m_nPublicKeys(0), m_bMultiPart(0), m_bVerify(0) {}

CSignature::~CSignature() = default;

unsigned CSignature::LoadCertificate(const char *szFilename, CTransString &strError)
{
    // Earlier keys are dropped first: after a failed load no key is configured and every
    // verification fails.
    UseCertificates(nullptr, 0);
    auto pCertificate = std::make_unique<CSignatureCertificate>();
    if (!pCertificate->LoadCertificate(szFilename, strError))
        return 0;
    m_pOwnPublicKey = std::move(pCertificate);
    // Points into the owned object, which stays alive until the next UseCertificates or
    // LoadCertificate resets it.
    m_aPublicKeys = m_pOwnPublicKey.get();
    m_nPublicKeys = 1;
    return 1;
}

void CSignature::UseCertificates(const CSignatureCertificate *aCertificates, int nCertificates)
{
    m_pOwnPublicKey.reset();
    m_aPublicKeys = nCertificates > 0 ? aCertificates : nullptr;
    // A null array with a positive count gives a count of 0.
    m_nPublicKeys = m_aPublicKeys ? nCertificates : 0;
}

unsigned CSignature::LoadPrivateKey(const char *szFilename, CTransString &strError)
{
    ERR_clear_error();
    const OpenSSLPtr<BIO> pBio = OpenPemFile(szFilename, strError);
    if (!pBio)
        return 0;
    // The stored key is replaced only on success; a failed load keeps the previous one.
    OpenSSLPtr<EVP_PKEY> pKey(PEM_read_bio_PrivateKey(pBio.get(), nullptr, NoPassphrase, nullptr));
    if (!pKey) {
        SSLCore().FormatErrors(strError);
        return 0;
    }
    m_pPrivateKey = std::move(pKey);
    return 1;
}

void CSignature::Init(unsigned bVerify)
{
    // An open digest is never restarted: InitVerify after an Update leaves a signing digest, so
    // FinaliseAndVerify then answers "Incorrect signing context.".
    if (m_bMultiPart)
        return;
    m_md_ctx = NewSHA1Digest();
    // Without a context no digest counts as open, and Update adds nothing.
    if (!m_md_ctx)
        return;
    m_bMultiPart = 1;
    m_bVerify = bVerify;
}

void CSignature::InitSign() { Init(0); }

void CSignature::InitVerify() { Init(1); }

void CSignature::Update(const char *szLine)
{
    // Opens a signing digest when none is open.
    Init(0);
    if (m_bMultiPart && szLine && *szLine)
        EVP_DigestUpdate(m_md_ctx.get(), szLine, std::strlen(szLine));
}

void CSignature::Update(const CTransStringArray &astrLines)
{
    Init(0);
    if (m_bMultiPart)
        AddLines(m_md_ctx.get(), astrLines);
}

unsigned CSignature::FinaliseAndVerify(const char *szSignature, CTransString &strError)
{
    // A signing digest stays open and untouched in this case.
    if (!m_bMultiPart || !m_bVerify) {
        strError = "Incorrect signing context.";
        return 0;
    }
    // Closed before checking, so a failed verification still frees the context and the next Init
    // starts afresh.
    m_bMultiPart = 0;
    const OpenSSLPtr<EVP_MD_CTX> pDigest = std::move(m_md_ctx);
    return VerifyDigest(pDigest.get(), szSignature, strError);
}

void CSignature::FinaliseAndSign(CTransString &strSignature)
{
    // A verification digest is left open here.
    if (!m_bMultiPart || m_bVerify) {
        strSignature = "";
        return;
    }
    m_bMultiPart = 0;
    const OpenSSLPtr<EVP_MD_CTX> pDigest = std::move(m_md_ctx);
    SignDigest(pDigest.get(), strSignature);
}

unsigned CSignature::Verify(const CTransStringArray &astrData, const char *szSignature, CTransString &strError)
{
    ERR_clear_error();
    // A separate context, so any open multi-part digest is not disturbed.
    const OpenSSLPtr<EVP_MD_CTX> pDigest = NewSHA1Digest();
    if (!pDigest) {
        SSLCore().FormatErrors(strError);
        return 0;
    }
    AddLines(pDigest.get(), astrData);
    return VerifyDigest(pDigest.get(), szSignature, strError);
}

void CSignature::Sign(const CTransStringArray &astrData, CTransString &strSignature)
{
    const OpenSSLPtr<EVP_MD_CTX> pDigest = NewSHA1Digest();
    if (!pDigest) {
        strSignature = "";
        return;
    }
    AddLines(pDigest.get(), astrData);
    SignDigest(pDigest.get(), strSignature);
}

unsigned CSignature::VerifyDigest(EVP_MD_CTX *pDigest, const char *szSignature, CTransString &strError) const
{
    std::vector<unsigned char> abSignature;
    // A null or empty text passes as a zero-length signature.
    if (!FromHex(szSignature, abSignature)) {
        strError = "Signature is not hexadecimal.";
        return 0;
    }
    ERR_clear_error();
    // Keys are tried in list order and the first that confirms wins; entries without a key are
    // skipped.
    for (int i = 0; i < m_nPublicKeys; ++i) {
        EVP_PKEY *pKey = m_aPublicKeys[i].PublicKey();
        // The library verifies on a copy of the digest state, so every key sees the same digest.
        // Only 1 is a verified signature: a negative result is an error, not a match.
        if (pKey && EVP_VerifyFinal(pDigest, abSignature.data(), static_cast<unsigned>(abSignature.size()), pKey) == 1) {
            ERR_clear_error();
            return 1;
        }
    }
    // Reached when no key matched or none is configured; the text may stay empty.
    SSLCore().FormatErrors(strError);
    return 0;
}

void CSignature::SignDigest(EVP_MD_CTX *pDigest, CTransString &strSignature) const
{
    strSignature = "";
    // The key's maximum signature size; no private key gives 0 and so an empty text.
    const int cbMax = m_pPrivateKey ? EVP_PKEY_get_size(m_pPrivateKey.get()) : 0;
    if (cbMax <= 0 || cbMax > kMaxSignatureBytes)
        return;
    std::vector<unsigned char> abSignature(static_cast<size_t>(cbMax));
    unsigned int cbSignature = 0;
    ERR_clear_error();
    if (EVP_SignFinal(pDigest, abSignature.data(), &cbSignature, m_pPrivateKey.get()) == 1)
        strSignature = ToHex(abSignature.data(), cbSignature).c_str();
    ERR_clear_error();  // signing reports no text
}
