/*
 * Generates a throw-away set of keys, certificates and revocation lists with OpenSSL and writes
 * them as PEM files into a temporary directory. Create makes the directory with mkdtemp and then
 * runs Build, which fills the public path members in a fixed order: the trusted CA comes first,
 * because Issue signs with the key and certificate that Impl keeps for it. The anonymous helpers
 * build a name, certificate or list in memory, and WritePem puts each into its file. A library or
 * file failure is printed through Fail and turns into a null result or empty paths. Impl's
 * nextSerial gives every certificate of the trusted CA its own serial number, which is what lets
 * MakeCrl revoke exactly one of them.
 */
#include "tests/support/TestCA.h"

#include "crypto/OpenSSLPtr.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Prints which step failed and drains OpenSSL's error queue to stderr. It always returns false, so
// a caller can end with "return Fail(...)".
bool Fail(const char *what)
{
    std::fprintf(stderr, "test CA: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    return false;
}

// The TLS keys are EC P-256 and cost next to nothing to generate; in this file the RSA 2048 keys
// are made only for the two Authorization Server certificates.
OpenSSLPtr<EVP_PKEY> NewTlsKey() { return OpenSSLPtr<EVP_PKEY>(EVP_EC_gen("P-256")); }
OpenSSLPtr<EVP_PKEY> NewRsaKey() { return OpenSSLPtr<EVP_PKEY>(EVP_RSA_gen(2048)); }

// The components are appended (position -1) in the order given. Any failure, such as an unknown
// field name, yields a null name.
OpenSSLPtr<X509_NAME> MakeName(const CTestCA::Subject &subject)
{
    OpenSSLPtr<X509_NAME> name(X509_NAME_new());
    if (!name)
        return nullptr;
    for (const auto &[field, value] : subject) {
        // A plain string type (not MBSTRING_*) skips the library's length limits, so a test can
        // make a subject longer than any real one.
        if (!X509_NAME_add_entry_by_txt(name.get(), field.c_str(), V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char *>(value.data()),
                                        static_cast<int>(value.size()), -1, 0))
            return nullptr;
    }
    return name;
}

// Parses the extension from its text form with both issuer and subject set in the context, and
// appends a copy of it to cert. The parsed extension is freed by its holder; false when parsing or
// adding fails.
bool AddExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    OpenSSLPtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1);
}

// A certificate for key signed by issuerKey; issuer null makes it self-signed.
OpenSSLPtr<X509> MakeCert(const X509_NAME *subject, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey,
                   long serial, bool isCA)
{
    OpenSSLPtr<X509> cert(X509_new());
    // The validity runs from an hour before now to a day after, so a small clock difference cannot
    // make a fresh certificate not yet valid. When self-signed, the issuer name is the subject
    // itself.
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
        !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) ||
        !X509_set_subject_name(cert.get(), subject) ||
        !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) ||
        !X509_set_pubkey(cert.get(), key))
        return nullptr;
    // For a self-signed certificate the certificate itself stands as the issuer in the extension
    // context.
    X509 *signer = issuer ? issuer : cert.get();
    // CA certificates get critical basic constraints and a key usage limited to signing
    // certificates and lists. All others are marked CA:FALSE.
    const bool ok = isCA ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                               AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                         : AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // issuerKey must match issuer, or be the certificate's own key when issuer is null; otherwise
    // the signature will not verify.
    if (!ok || !X509_sign(cert.get(), issuerKey, EVP_sha256()))
        return nullptr;
    return cert;
}

// A revocation list of issuer that revokes the given serial numbers.
OpenSSLPtr<X509_CRL> MakeCrl(X509 *issuer, EVP_PKEY *issuerKey, const std::vector<long> &revoked)
{
    OpenSSLPtr<X509_CRL> crl(X509_CRL_new());
    // lastUpdate is set a minute in the past and nextUpdate a day ahead. The set1 calls copy the
    // times, so both holders free their own.
    OpenSSLPtr<ASN1_TIME> now(X509_gmtime_adj(nullptr, -60));
    OpenSSLPtr<ASN1_TIME> next(X509_gmtime_adj(nullptr, 24 * 3600));
    if (!crl || !now || !next || !X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) ||
        !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) ||
        !X509_CRL_set1_lastUpdate(crl.get(), now.get()) || !X509_CRL_set1_nextUpdate(crl.get(), next.get()))
        return nullptr;
    for (long serial : revoked) {
        OpenSSLPtr<X509_REVOKED> entry(X509_REVOKED_new());
        ASN1_INTEGER *number = ASN1_INTEGER_new();
        const bool ok = entry && number && ASN1_INTEGER_set(number, serial) &&
                        X509_REVOKED_set_serialNumber(entry.get(), number) &&
                        X509_REVOKED_set_revocationDate(entry.get(), now.get());
        // X509_REVOKED_set_serialNumber keeps a copy, so the integer is freed here whether or not
        // the steps succeeded.
        ASN1_INTEGER_free(number);
        if (!ok || !X509_CRL_add0_revoked(crl.get(), entry.get()))
            return nullptr;
        // Ownership is released only after add0 succeeds; on any earlier failure the holder frees
        // the entry.
        entry.release();  // the list owns it now
    }
    // The entries are sorted by serial number before the signature is made over them.
    if (!X509_CRL_sort(crl.get()) || !X509_CRL_sign(crl.get(), issuerKey, EVP_sha256()))
        return nullptr;
    return crl;
}

// Writes with a PEM writer into a memory buffer and then to the file.
template <class Writer> bool WritePem(const std::string &path, Writer write)
{
    // The PEM text is built in memory first, so a failing writer leaves no file behind. The file
    // is only opened and truncated once the text is complete.
    OpenSSLPtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get()))
        return false;
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, size);
    return static_cast<bool>(out);
}

bool WriteCert(const std::string &path, X509 *cert)
{
    return WritePem(path, [&](BIO *b) { return PEM_write_bio_X509(b, cert) == 1; });
}

// Without a passphrase the key is written unencrypted. With one, it is written as PKCS#8 under
// AES-256-CBC, the passphrase going in as the user-data argument that PEM uses as the password
// when no callback is given.
bool WriteKey(const std::string &path, EVP_PKEY *key, const char *passphrase = nullptr)
{
    return WritePem(path, [&](BIO *b) {
        if (!passphrase)
            return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        return PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                             const_cast<char *>(passphrase)) == 1;
    });
}

bool WriteCrl(const std::string &path, X509_CRL *crl)
{
    return WritePem(path, [&](BIO *b) { return PEM_write_bio_X509_CRL(b, crl) == 1; });
}

// Writes <dir>/<name>.crt, a certificate for key from issuer (self-signed when issuer is null),
// and <dir>/<name>.key. Empty paths on failure.
CTestCA::Credentials WriteIssued(const std::string &dir, const std::string &name, const CTestCA::Subject &subject,
                                 OpenSSLPtr<EVP_PKEY> key, X509 *issuer, EVP_PKEY *issuerKey, long serial)
{
    // The paths are fixed up front and returned on success. Any failure returns empty Credentials,
    // which callers detect with cert.empty().
    const CTestCA::Credentials paths{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    OpenSSLPtr<X509_NAME> subjectName = MakeName(subject);
    // With a null issuer the certificate's own key signs it, so it comes out self-signed. The key
    // is taken by value and freed when this returns.
    OpenSSLPtr<X509> cert = key && subjectName ? MakeCert(subjectName.get(), key.get(), issuer,
                                                   issuer ? issuerKey : key.get(), serial, false)
                                        : nullptr;
    if (!cert || !WriteCert(paths.cert, cert.get()) || !WriteKey(paths.key, key.get())) {
        Fail(name.c_str());
        return {};
    }
    return paths;
}

}  // namespace

// Keeps the trusted CA's key and certificate alive after Build for later Issue calls. nextSerial
// is the serial the next one gets.
struct CTestCA::Impl {
    OpenSSLPtr<EVP_PKEY> caKey;
    OpenSSLPtr<X509> ca;
    long nextSerial = 1;
};

CTestCA::CTestCA(std::string directory) : dir(std::move(directory)), m_pImpl(std::make_unique<Impl>()) {}

// Removes the directory and everything in it. The error code form keeps a failed removal from
// throwing out of the destructor.
CTestCA::~CTestCA()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::unique_ptr<CTestCA> CTestCA::Create()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "jom-testca-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer of pattern.
    if (!mkdtemp(pattern.data())) {
        std::perror("test CA: mkdtemp");
        return nullptr;
    }
    std::unique_ptr<CTestCA> ca(new CTestCA(pattern));
    // On a failed Build the unique_ptr's destructor removes the partly filled directory.
    if (!ca->Build())
        return nullptr;
    return ca;
}

std::string CTestCA::WriteFile(const std::string &name, const std::string &contents) const
{
    const std::string path = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

CTestCA::Credentials CTestCA::Issue(const std::string &name, const Subject &subject)
{
    // The post-increment hands the current serial to this certificate and moves nextSerial on.
    return WriteIssued(dir, name, subject, NewTlsKey(), m_pImpl->ca.get(), m_pImpl->caKey.get(),
                       m_pImpl->nextSerial++);
}

CTestCA::Chain CTestCA::IssueChain(const std::string &name, int nCertificates)
{
    std::vector<OpenSSLPtr<X509>> cas;
    OpenSSLPtr<EVP_PKEY> issuerKey;
    // Makes nCertificates - 1 CA certificates, each signed by the one before, with serials i + 1.
    // For example, with 3: "name CA 0" is the self-signed root (serial 1), "name CA 1" is an
    // intermediate (serial 2), and the client gets serial 3. Below 2, no CA is made and the empty
    // chain fails at the write.
    for (int i = 0; i + 1 < nCertificates; ++i) {
        OpenSSLPtr<EVP_PKEY> key = NewTlsKey();
        const std::string cn = name + " CA " + std::to_string(i);
        OpenSSLPtr<X509_NAME> caName = MakeName({{"C", "GB"}, {"O", "JOM Test"}, {"CN", cn}});
        X509 *issuer = cas.empty() ? nullptr : cas.back().get();
        OpenSSLPtr<X509> cert = key && caName ? MakeCert(caName.get(), key.get(), issuer,
                                                         issuer ? issuerKey.get() : key.get(), i + 1, true)
                                              : nullptr;
        if (!cert) {
            Fail("chain CA");
            return {};
        }
        cas.push_back(std::move(cert));
        // After the loop, issuerKey holds the key of cas.back(), the signer of the client
        // certificate.
        issuerKey = std::move(key);
    }
    Chain chain{dir + "/" + name + "-cas.crt", {}};
    // The root is written first, then the intermediates in the order they were made.
    const bool written = !cas.empty() && WritePem(chain.caFile, [&](BIO *b) {
        for (const OpenSSLPtr<X509> &cert : cas)
            if (PEM_write_bio_X509(b, cert.get()) != 1)
                return false;
        return true;
    });
    if (!written) {
        Fail("chain CA file");
        return {};
    }
    chain.client = WriteIssued(dir, name, {{"C", "GB"}, {"O", "JOM Test"}, {"CN", name}}, NewTlsKey(),
                               cas.back().get(), issuerKey.get(), nCertificates);
    return chain;
}

bool CTestCA::Build()
{
    const auto path = [this](const char *name) { return dir + "/" + name; };

    // The trusted CA.
    m_pImpl->caKey = NewTlsKey();
    OpenSSLPtr<X509_NAME> caName = MakeName({{"C", "GB"}, {"O", "JOM Test"}, {"CN", "JOM Test CA"}});
    if (!m_pImpl->caKey || !caName)
        return Fail("CA key");
    // The CA takes serial 1 from nextSerial, so the first Issue gets 2.
    m_pImpl->ca = MakeCert(caName.get(), m_pImpl->caKey.get(), nullptr, m_pImpl->caKey.get(),
                           m_pImpl->nextSerial++, true);
    caCert = path("ca.crt");
    if (!m_pImpl->ca || !WriteCert(caCert, m_pImpl->ca.get()))
        return Fail("CA certificate");

    // The unrelated CA and its two clients.
    OpenSSLPtr<EVP_PKEY> otherKey = NewTlsKey();
    OpenSSLPtr<X509_NAME> otherName = MakeName({{"C", "GB"}, {"O", "JOM Other"}, {"CN", "JOM Other CA"}});
    if (!otherKey || !otherName)
        return Fail("other CA key");
    // The other CA counts its own serials (1, then 2 and 3 for its clients), apart from
    // nextSerial.
    OpenSSLPtr<X509> other = MakeCert(otherName.get(), otherKey.get(), nullptr, otherKey.get(), 1, true);
    otherCaCert = path("other-ca.crt");
    if (!other || !WriteCert(otherCaCert, other.get()))
        return Fail("other CA certificate");
    clientOtherCA = WriteIssued(dir, "outsider", {{"C", "GB"}, {"O", "JOM Other"}, {"CN", "outsider"}}, NewTlsKey(),
                                other.get(), otherKey.get(), 2);
    clientOtherCAConsole = WriteIssued(dir, "console2", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "console2"}},
                                       NewTlsKey(), other.get(), otherKey.get(), 3);
    // Its list revokes nothing.
    OpenSSLPtr<X509_CRL> otherCrl = MakeCrl(other.get(), otherKey.get(), {});
    otherCaCrl = path("other-ca.crl");
    if (clientOtherCA.cert.empty() || clientOtherCAConsole.cert.empty() || !otherCrl ||
        !WriteCrl(otherCaCrl, otherCrl.get()))
        return Fail("other CA's clients");

    // The agent's own credentials, a key of nobody's, and the agent's key encrypted.
    agent = Issue("agent", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "agent1"}});
    OpenSSLPtr<EVP_PKEY> stray = NewTlsKey();
    mismatchedKey = path("mismatched.key");
    encryptedAgentKey = path("agent-encrypted.key");
    if (agent.cert.empty() || !stray || !WriteKey(mismatchedKey, stray.get()))
        return Fail("agent credentials");
    {
        // Issue returns only file paths, so the agent's key is read back from its file before it
        // is written again encrypted.
        OpenSSLPtr<BIO> in(BIO_new_file(agent.key.c_str(), "r"));
        OpenSSLPtr<EVP_PKEY> agentKey(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!agentKey || !WriteKey(encryptedAgentKey, agentKey.get(), kEncryptedKeyPassphrase))
            return Fail("encrypted agent key");
    }

    // Clients of the trusted CA.
    clientWhitelisted = Issue("console1", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "console1"}});
    clientNotWhitelisted = Issue("stranger", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "stranger"}});
    // Read before the post-increment in the next Issue, so it is console3's serial: the CA has 1,
    // agent 2, console1 3, stranger 4, console3 5.
    const long revokedSerial = m_pImpl->nextSerial;
    clientRevoked = Issue("console3", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "console3"}});
    // The value of O carries "/CN=console1", so the one-line subject text reads like console1's.
    clientSlashInValue = Issue("slash", {{"C", "GB"}, {"O", "JOM Test/CN=console1"}});
    clientLongSubject = Issue("long", {{"C", "GB"}, {"O", "JOM Test"},
                                       {"CN", "console" + std::string(480, 'x')}, {"OU", "elsewhere"}});
    // WriteIssued has already printed the reason, so no Fail call is made here.
    for (const Credentials *c : {&clientWhitelisted, &clientNotWhitelisted, &clientRevoked,
                                 &clientSlashInValue, &clientLongSubject})
        if (c->cert.empty())
            return false;

    // Revocation lists.
    OpenSSLPtr<X509_CRL> crl = MakeCrl(m_pImpl->ca.get(), m_pImpl->caKey.get(), {revokedSerial});
    caCrl = path("ca.crl");
    noCrlFile = path("no-list.crl");
    // noCrlFile holds the CA certificate, giving a valid PEM file that contains no list.
    if (!crl || !WriteCrl(caCrl, crl.get()) || !WriteCert(noCrlFile, m_pImpl->ca.get()))
        return Fail("revocation lists");

    // Authorization Servers: RSA, since signatures are SHA-1 with RSA keys.
    authServer = WriteIssued(dir, "auth1", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "auth1"}}, NewRsaKey(), nullptr,
                             nullptr, 1);
    authServer2 = WriteIssued(dir, "auth2", {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "auth2"}}, NewRsaKey(), nullptr,
                              nullptr, 1);
    if (authServer.cert.empty() || authServer2.cert.empty())
        return Fail("Authorization Server credentials");
    return true;
}
