// The agent's single SSL context (CSSL, reached through SSLCore()): protocol, the agent's
// certificate and key, the trusted CA certificates, the revocation lists and the rules by which a
// console's client certificate is accepted. Consoles that ask for SSL get a CSSLConnection from
// NewConnection, which runs the server handshake at once. CSSL also turns the library's error
// queue into the error texts the SSL and signature classes report.
//
// Rules callers rely on:
//  - Start-up order: GetLibraryVersion, Initialise(1), SetCertificateFile, SetPrivateKeyFile,
//    AddCAFile for each CA file, AddCRLFile for each list. After any failure the caller calls
//    Uninitialise, so Available() tells whether SSL can be offered.
//  - Consoles speak TLS 1.2 or later. The server requires a client certificate that chains to a
//    loaded CA (depth at most 20), is not revoked when lists are loaded, and whose subject passes
//    the configured whitelist (IsSSLClientCertificateAllowed). A subject with a '/' inside a
//    component value is refused: in the one-line form it could imitate other components.
//  - The library's configuration file is never read.
//  - Error texts are out-parameters: a failing call replaces (or, for FormatErrors, extends) the
//    text. A text may stay empty when the library gave no reason.
//  - A handshake never blocks longer than the handshake time limit (30 seconds unless set).
//  - Results are 1 for success and 0 for failure; nothing throws.
#pragma once

#include "common/TransString.h"
#include "crypto/OpenSSLPtr.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

class CSSLConnection;

class CSSL {
public:
    // The handshake time limit of a new CSSL, in seconds.
    static constexpr int kDefaultHandshakeTimeout = 30;

    CSSL();
    virtual ~CSSL();
    CSSL(const CSSL &) = delete;
    CSSL &operator=(const CSSL &) = delete;

    // Creates the context for the server (1) or client (0) side. 0, with no text, when the
    // library cannot make one.
    unsigned Initialise(unsigned bServer);
    // Frees the context; connections already made keep working.
    void Uninitialise();
    unsigned Available() const { return m_pContext != nullptr; }

    unsigned SetCertificateFile(const char *szFilename, CTransString &strError);
    // The certificate must be loaded first: the key is checked against it. An encrypted key is
    // refused (no one is ever asked for a passphrase).
    unsigned SetPrivateKeyFile(const char *szFilename, CTransString &strError);
    // Trusts the file's certificates. On a server context the file's subjects also become the
    // list of acceptable issuers sent to clients (replacing that of an earlier file).
    unsigned AddCAFile(const char *szFilename, CTransString &strError);
    // Loads every revocation list of the file and turns on revocation checking of client
    // certificates: from then on a client whose issuer has no list is refused. A file without a
    // list fails.
    unsigned AddCRLFile(const char *szFilename, CTransString &strError);
    // Private key and certificate from DER PKCS #12 bytes without a password.
    unsigned SetPKCS12Credentials(const unsigned char *pBuffer, int cbBuffer, CTransString &strError);

    // Binds a new connection to socket and runs the handshake (server or client, after the
    // context's side) within the time limit. Null on failure, with the reason in strStatus;
    // the socket is left open either way, in the blocking mode it had.
    std::unique_ptr<CSSLConnection> NewConnection(int socket, CTransString &strStatus);
    // Binds a new connection to socket without a handshake: the caller drives it step by step
    // (CSSLConnection::HandshakeStep) and keeps to HandshakeTimeout itself. Null on failure, with
    // the reason in strStatus.
    std::unique_ptr<CSSLConnection> NewPendingConnection(int socket, CTransString &strStatus);
    // Time limit of the whole handshake in NewConnection, in seconds (at least 1).
    void SetHandshakeTimeout(int nSeconds);
    int HandshakeTimeout() const { return m_nHandshakeTimeout; }

    // Library callbacks (forwarded to by SSLPassphraseCallback and
    // SSLCertificateVerificationCallback).
    int PassphraseCallback(char *szBuffer, int cbBuffer, int nRWflag);
    int CertificateVerificationCallback(int nPreverifyOK, X509_STORE_CTX *pCtx);

    // Appends the library's queued error texts, oldest first, to strError, joined by ", ", and
    // empties the queue. An empty queue leaves strError as it was.
    void FormatErrors(CTransString &strError) const;

    // 1 when the run-time library may be used with the headers the agent was built with, and
    // strVersion holds the library's version text; otherwise 0 and strVersion holds
    // "Expected OpenSSL version %s but found version %s.".
    unsigned GetLibraryVersion(CTransString &strVersion) const;
    // The same rule for given packed version numbers: the run-time library must have the same
    // major version and be at least the version built against, so security updates of the
    // library keep SSL on.
    static unsigned GetLibraryVersion(unsigned long nBuiltWith, unsigned long nFound, CTransString &strVersion);

private:
    void FormatError(unsigned long nError, CTransString &strError) const;
    static void FormatVersion(unsigned long nVersion, CTransString &strVersion);
    // Initialises the library once per process, without its configuration file.
    static void LoadLibrary();

    unsigned m_bServer;
    OpenSSLPtr<SSL_CTX> m_pContext;
    int m_nHandshakeTimeout;
};

// The one CSSL of the process.
CSSL &SSLCore();

// Handed to the library; forward to the members.
int SSLPassphraseCallback(char *buf, int size, int rwflag, void *userdata);
int SSLCertificateVerificationCallback(int nPreverifyOK, X509_STORE_CTX *pCtx);

// NewConnection hands out CSSLConnection objects; whoever holds one needs the whole class.
#include "crypto/SSLConnection.h"
