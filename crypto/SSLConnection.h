// One SSL connection over one TCP socket: owns the library's per-connection state, runs the
// handshake, moves bytes and answers questions about the certificates.
//
// Rules callers rely on:
//  - Only CSSL::NewConnection makes one, and it runs the handshake before handing it over.
//  - Destroying it frees the SSL state only: the socket stays open (its owner closes it) and no
//    closing alert is sent.
//  - Send, Recv and Peek return the library's result unchanged: a count, possibly short (a read
//    returns at most one record's data), or 0 or less when the connection is finished.
//  - The handshake gives up after the time limit CSSL sets, and leaves the socket's blocking
//    mode as it found it.
#pragma once

#include "crypto/SSL.h"

class CSSLConnection {
public:
    virtual ~CSSLConnection();
    CSSLConnection(const CSSLConnection &) = delete;
    CSSLConnection &operator=(const CSSLConnection &) = delete;

    int Send(const void *pBuff, unsigned cbSize);
    int Recv(void *pBuff, unsigned cbSize);
    // As Recv, but the bytes stay to be read again.
    int Peek(void *pBuff, unsigned cbSize);

    // The first common name of the certificate this side presents (the agent's own), copied
    // byte for byte up to a zero byte. 0, with strName untouched, when there is none.
    unsigned GetSubjectName(CTransString &strName) const;
    // The SHA-1 fingerprint of the peer's certificate as lower-case hexadecimal pairs joined by
    // colons; "No certificate was presented." and 0 when the peer sent none.
    unsigned GetPeerFingerprint(CTransString &strResult) const;
    // 1 when the peer's certificate passed verification; else "No certificate was presented."
    // or "Invalid certificate (%d)" with the library's verification result.
    unsigned VerifyCertificate(CTransString &strError) const;
    // A certificate or key for this connection only; strError is left untouched.
    unsigned SetCertificateFile(const char *szFilename, CTransString &strError);
    unsigned SetPrivateKeyFile(const char *szFilename, CTransString &strError);

protected:
    friend class CSSL;

    // Takes ownership of pSSL.
    explicit CSSLConnection(OpenSSLPtr<SSL> pSSL);
    void SetSocket(int s);
    void SetHandshakeTimeout(int nSeconds) { m_nHandshakeTimeout = nSeconds; }
    // Server and client handshakes; 0 with the reason in strError.
    unsigned Accept(CTransString &strError);
    unsigned Connect(CTransString &strError);

private:
    unsigned Handshake(bool bServer, CTransString &strError);
    // Describes the connection's error state after an operation returned nRetval, for failures
    // the library queued no text for.
    void FormatError(int nRetval, CTransString &strError) const;

    OpenSSLPtr<SSL> m_pSSL;
    int m_nHandshakeTimeout;
};
