// One SSL connection over one TCP socket: owns the library's per-connection state, runs the
// handshake, moves bytes and answers questions about the certificates.
//
// Rules callers rely on:
//  - Only CSSL makes one: NewConnection runs the handshake before handing it over;
//    NewPendingConnection leaves it to the caller, who drives it with HandshakeStep whenever the
//    socket is ready for what the last step asked (the server loop, which waits on many sockets).
//  - Destroying it frees the SSL state only: the socket stays open (its owner closes it) and no
//    closing alert is sent.
//  - Send, Recv and Peek wait for the peer at most until their deadline and return the library's
//    result: a count, possibly short (a read returns at most one record's data), or 0 or less when
//    the connection is finished; -1 with errno ETIMEDOUT when the deadline passed first.
//  - The handshake gives up after the time limit CSSL sets.
//  - The connection reads and writes the socket itself, never blocking (it waits with a deadline
//    instead) and never raising SIGPIPE (a peer that has gone is an error, not a signal): the
//    socket's blocking mode does not matter and is never changed.
#pragma once

#include "crypto/SSL.h"
#include "crypto/SSLStep.h"
#include "platform/DescriptorWait.h"

class CSSLConnection {
public:
    virtual ~CSSLConnection();
    CSSLConnection(const CSSLConnection &) = delete;
    CSSLConnection &operator=(const CSSLConnection &) = delete;

    int Send(const void *pBuff, unsigned cbSize, WaitClock::time_point deadline);
    // One write that never waits: the count written (with partial writes, possibly short); 0 when the
    // library must wait, eStep telling for what (SSL_STEP_WANT_READ or SSL_STEP_WANT_WRITE), and the
    // next call must then offer the same bytes again (they may lie at another address); -1 with errno
    // (and SSL_STEP_FAILED) when the connection failed.
    int SendNow(const void *pBuff, unsigned cbSize, SSLStep &eStep);
    int Recv(void *pBuff, unsigned cbSize, WaitClock::time_point deadline);
    // As Recv, but the bytes stay to be read again.
    int Peek(void *pBuff, unsigned cbSize, WaitClock::time_point deadline);
    // Bytes the library has already read and deciphered that no Recv has taken yet: a caller that
    // waits on the socket must take them first, for the socket will not show them.
    unsigned Pending() const;

    // One step of the handshake (the side CSSL chose); never waits.
    SSLStep HandshakeStep(CTransString &strError);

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
    // Binds the connection to the socket; 0 when the library could not make the socket's reader
    // and writer (the handshake would fail).
    unsigned SetSocket(int s);
    void SetHandshakeTimeout(int nSeconds) { m_nHandshakeTimeout = nSeconds; }
    // Server and client handshakes; 0 with the reason in strError.
    unsigned Accept(CTransString &strError);
    unsigned Connect(CTransString &strError);

private:
    unsigned Handshake(bool bServer, CTransString &strError);
    // Why a handshake call that returned nResult failed, into strError.
    void DescribeHandshakeFailure(bool bServer, int nResult, CTransString &strError) const;
    // Runs one library operation until it completes, fails or the deadline passes; eEnd tells
    // whether a wait ended it.
    template <typename Operation>
    int UntilDeadline(WaitClock::time_point deadline, Operation operation, WaitResult &eEnd);
    // Describes the connection's error state after an operation returned nRetval, for failures
    // the library queued no text for.
    void FormatError(int nRetval, CTransString &strError) const;

    OpenSSLPtr<SSL> m_pSSL;
    int m_nHandshakeTimeout;
};
