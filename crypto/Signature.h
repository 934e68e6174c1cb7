// Script signatures. An Authorization Server signs the lines of a script with its private key;
// the agent accepts the script only when the signature verifies under one of the Authorization
// Server certificates it trusts.
//  - CSignatureCertificate: one trusted public key, taken from the first certificate of a PEM
//    file (only the key is used: dates, issuer and purpose are not examined).
//  - The trusted list (SigningCertificateList, SigningCertificateCount): installed once at
//    start-up and read by the scripts handler.
//  - CSignature: a SHA-1 digest over lines of text, verified against each trusted key in turn
//    (RSASSA-PKCS1-v1_5 for RSA keys), or signed with a private key.
//
// Rules callers rely on:
//  - The digest input is the bytes of each line in order, with nothing between or after them:
//    the lines "ab" and "c" digest as the single line "abc"; an empty line adds nothing.
//  - A signature text is the signature's bytes as two hexadecimal digits each, written in lower
//    case and read in either case.
//  - Verification succeeds only when the library confirms the signature under some key.
//  - Error texts are out-parameters that a failing call replaces or extends; the verification
//    failure text may stay empty when the library gave no reason.
//  - No passphrase is ever asked for: encrypted private keys cannot be loaded.
#pragma once

#include "common/TransString.h"
#include "crypto/SSL.h"

#include <vector>

class CSignatureCertificate {
public:
    CSignatureCertificate();
    // Uses pPublicKey without taking it over; the object keeps a reference of its own, so the
    // lender may free its key at any time.
    explicit CSignatureCertificate(EVP_PKEY *pPublicKey);
    virtual ~CSignatureCertificate();
    CSignatureCertificate(CSignatureCertificate &&) noexcept = default;
    CSignatureCertificate &operator=(CSignatureCertificate &&) noexcept = default;
    CSignatureCertificate(const CSignatureCertificate &) = delete;
    CSignatureCertificate &operator=(const CSignatureCertificate &) = delete;

    // Takes the public key of the file's first PEM certificate, replacing any earlier key. On
    // failure the entry holds no key: "Failed to open file: " and the system's reason, or the
    // library's reasons.
    unsigned LoadCertificate(const char *szFilename, CTransString &strError);
    EVP_PKEY *PublicKey() const { return m_pPublicKey.get(); }

private:
    OpenSSLPtr<EVP_PKEY> m_pPublicKey;
};

// Installs the process-wide trusted list: its first nCertificates entries (at most all of them)
// are the usable keys. The list owns the entries; an earlier list is destroyed.
void SigningCertificateList(std::vector<CSignatureCertificate> aCertificates, int nCertificates);
// The usable entries of the trusted list; null when there are none.
const CSignatureCertificate *SigningCertificateList();
int SigningCertificateCount();

class CSignature {
public:
    CSignature();
    virtual ~CSignature();
    CSignature(const CSignature &) = delete;
    CSignature &operator=(const CSignature &) = delete;

    // Verifies against the key of this one certificate file from now on.
    unsigned LoadCertificate(const char *szFilename, CTransString &strError);
    // Verifies against the given entries from now on; they are borrowed and must outlive the use.
    void UseCertificates(const CSignatureCertificate *aCertificates, int nCertificates);
    // The first PEM private key of the file, for signing.
    unsigned LoadPrivateKey(const char *szFilename, CTransString &strError);

    // Open a digest for signing or verifying; nothing happens while one is open.
    void InitSign();
    void InitVerify();
    // Add bytes to the open digest (one for signing is opened when none is).
    void Update(const char *szLine);
    void Update(const CTransStringArray &astrLines);
    // Close a verification digest and check the signature; "Incorrect signing context." when no
    // verification digest is open.
    unsigned FinaliseAndVerify(const char *szSignature, CTransString &strError);
    // Close a signing digest and sign it; an empty text in any other state or on failure.
    void FinaliseAndSign(CTransString &strSignature);

    // One-shot forms over all the lines; the open digest, if any, is left alone.
    unsigned Verify(const CTransStringArray &astrData, const char *szSignature, CTransString &strError);
    void Sign(const CTransStringArray &astrData, CTransString &strSignature);

private:
    void Init(unsigned bVerify);
    unsigned VerifyDigest(EVP_MD_CTX *pDigest, const char *szSignature, CTransString &strError) const;
    void SignDigest(EVP_MD_CTX *pDigest, CTransString &strSignature) const;

    OpenSSLPtr<EVP_PKEY> m_pPrivateKey;
    const CSignatureCertificate *m_aPublicKeys;                 // the keys verified against
    int m_nPublicKeys;
    std::unique_ptr<CSignatureCertificate> m_pOwnPublicKey;     // set when m_aPublicKeys is ours
    unsigned m_bMultiPart;                                      // a digest is open in m_md_ctx
    unsigned m_bVerify;                                         // ... for verification
    OpenSSLPtr<EVP_MD_CTX> m_md_ctx;
};
