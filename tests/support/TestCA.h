// A throw-away certificate authority for tests: everything the agent's SSL and signature code
// loads, generated at test time into a fresh temporary directory that is removed again when the
// object goes. No key or certificate is ever committed.
//
// What Create() writes (paths in the members below, all PEM):
//  - the trusted CA and a second, unrelated CA;
//  - the agent's certificate and key (subject /C=GB/O=JOM Test/CN=agent1), a key that belongs to
//    no certificate, and the agent's key encrypted under kEncryptedKeyPassphrase;
//  - client certificates with keys, one of each kind a handshake must tell apart;
//  - a revocation list of each CA (the trusted CA's revokes clientRevoked) and a file with no list;
//  - two Authorization Server keys and certificates (RSA, for script signatures).
// Certificates are valid from an hour ago for a day. TLS keys are EC P-256 and cost next to
// nothing; the two RSA keys make up most of the fraction of a second a set takes. Issue() makes
// further certificates from the trusted CA.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CTestCA {
public:
    struct Credentials {
        std::string cert;  // PEM certificate file
        std::string key;   // PEM private key file (unencrypted)
    };
    // Name components in order, e.g. {{"C", "GB"}, {"O", "JOM Test"}, {"CN", "agent1"}}.
    // Values are stored as UTF-8 strings without the usual length limits.
    using Subject = std::vector<std::pair<std::string, std::string>>;

    // The subjects of the "console" clients match this (POSIX extended) expression and no other
    // client's does; anchor it ("^...$") before handing it to the whitelist.
    static constexpr const char *kConsolePattern = "/C=GB/O=JOM Test/CN=console[A-Za-z0-9]*";
    static constexpr const char *kEncryptedKeyPassphrase = "test-passphrase";

    // Generates the whole set. Null (with the reason on stderr) when the library or the file
    // system fails.
    static std::unique_ptr<CTestCA> Create();
    ~CTestCA();

    CTestCA(const CTestCA &) = delete;
    CTestCA &operator=(const CTestCA &) = delete;

    // A new certificate and key from the trusted CA, written as <name>.crt and <name>.key.
    // Empty paths when the library fails.
    Credentials Issue(const std::string &name, const Subject &subject);

    // A chain of nCertificates certificates: a new self-signed root, nCertificates - 2
    // intermediates and, at the end, a client certificate with subject
    // /C=GB/O=JOM Test/CN=<name>. caFile holds the root and every intermediate, for a server to
    // trust; the client presents its own certificate only. Empty paths when the library fails.
    struct Chain {
        std::string caFile;
        Credentials client;
    };
    Chain IssueChain(const std::string &name, int nCertificates);

    // Writes a file of the given contents into the directory and returns its path.
    std::string WriteFile(const std::string &name, const std::string &contents) const;

    const std::string dir;  // the temporary directory; everything below lies in it

    std::string caCert;       // the trusted CA (subject /C=GB/O=JOM Test/CN=JOM Test CA)
    std::string otherCaCert;  // an unrelated CA (subject /C=GB/O=JOM Other/CN=JOM Other CA)
    std::string caCrl;        // the trusted CA's list: revokes clientRevoked
    std::string otherCaCrl;   // the other CA's list: empty
    std::string noCrlFile;    // a PEM file holding a certificate and no revocation list

    Credentials agent;              // /C=GB/O=JOM Test/CN=agent1, from the trusted CA
    std::string mismatchedKey;      // a key that belongs to none of the certificates
    std::string encryptedAgentKey;  // the agent's key, encrypted under kEncryptedKeyPassphrase

    Credentials clientWhitelisted;     // /C=GB/O=JOM Test/CN=console1
    Credentials clientNotWhitelisted;  // /C=GB/O=JOM Test/CN=stranger
    Credentials clientOtherCA;         // /C=GB/O=JOM Other/CN=outsider, from the other CA
    Credentials clientOtherCAConsole;  // /C=GB/O=JOM Test/CN=console2, from the other CA
    Credentials clientRevoked;         // /C=GB/O=JOM Test/CN=console3, revoked
    // One component whose value holds a '/': O="JOM Test/CN=console1". Its one-line subject
    // imitates clientWhitelisted's.
    Credentials clientSlashInValue;
    // /C=GB/O=JOM Test/CN=console<480 x>/OU=elsewhere (520 characters): the text without its
    // last component, which is all that fits in 511 characters, matches kConsolePattern.
    Credentials clientLongSubject;

    Credentials authServer;   // RSA 2048, self-signed, /C=GB/O=JOM Test/CN=auth1
    Credentials authServer2;  // RSA 2048, self-signed, /C=GB/O=JOM Test/CN=auth2

private:
    struct Impl;
    explicit CTestCA(std::string directory);
    bool Build();

    std::unique_ptr<Impl> m_pImpl;
};
