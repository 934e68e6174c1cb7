/*
 * Runs one TLS session over a socket for the agent. CSSL hands over the SSL object, and SetSocket
 * attaches a reader and writer that use send and recv without blocking. The blocking-style calls
 * (Handshake, Send, Recv, Peek) go through UntilDeadline: it passes TransferUntil a try-function
 * that reports either a finished result or the socket direction to wait for, bounded by one
 * deadline. Callers that must not wait use HandshakeStep and SendNow and wait on the returned
 * SSLStep themselves. Failure texts come from a fixed list, the library's error queue, the
 * certificate verification result and the call's own state, in that order of preference.
 */
#include "crypto/SSLConnection.h"

#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Handshake failures that get a fixed text instead of the library's, recognised by reason.
struct KnownFailure {
    // Entries apply only to the handshake side given here, so the same reason code seen on the
    // other side falls through to the library's text.
    bool bServer;
    int nReason;
    const char *szText;
};
// Only the newest queued error is compared (ERR_peek_last_error), and the first matching entry
// wins.
constexpr KnownFailure kKnownFailures[] = {
    {true, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, "Client did not present a certificate."},
    {false, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "Server terminated SSL handshake."},
    {false, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, "Bad certificate."},
};

// The socket's reader and writer under every connection. The library's own socket BIO writes with
// write(), which raises SIGPIPE when the peer has gone; these pass MSG_NOSIGNAL instead, and
// MSG_DONTWAIT to both calls, so that no call blocks whatever the socket's mode: the connection
// waits for the socket with a deadline (UntilDeadline) when the library asks to retry.
intptr_t SocketOf(BIO *pBio) { return reinterpret_cast<intptr_t>(BIO_get_data(pBio)); }

// Tells the library whether a failed call is worth retrying once the socket is ready.
int SocketResult(BIO *pBio, ssize_t nResult, bool bRead)
{
    // Flags left over from an earlier call are cleared, or a real failure could be taken for a
    // retry.
    BIO_clear_retry_flags(pBio);
    // A retry flag is set only when the call failed for lack of data or room. SSL_get_error then
    // reports WANT_READ or WANT_WRITE, which become a wait in that direction.
    if (nResult < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (bRead)
            BIO_set_retry_read(pBio);
        else
            BIO_set_retry_write(pBio);
    } else if (nResult == 0 && bRead) {
        // Zero from recv is the peer's orderly close; the recorded flag is what BIO_CTRL_EOF
        // reports.
        BIO_set_flags(pBio, BIO_FLAGS_IN_EOF);
    }
    return static_cast<int>(nResult);
}

int SocketWrite(BIO *pBio, const char *pData, int nLength)
{
    ssize_t n;
    // An interrupted call is repeated at once, so a signal never shows as a failure. A negative
    // length is sent as zero bytes.
    do
        n = send(static_cast<int>(SocketOf(pBio)), pData, static_cast<size_t>(std::max(nLength, 0)),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return SocketResult(pBio, n, false);
}

int SocketRead(BIO *pBio, char *pBuffer, int nSize)
{
    ssize_t n;
    do
        n = recv(static_cast<int>(SocketOf(pBio)), pBuffer, static_cast<size_t>(std::max(nSize, 0)), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return SocketResult(pBio, n, true);
}

long SocketControl(BIO *pBio, int nCommand, long /*nArg*/, void *pArg)
{
    // Only these three commands are answered; any other gets 0, which the library reads as not
    // supported.
    switch (nCommand) {
    // SSL_get_fd reaches this case. UntilDeadline learns the socket it waits on this way.
    case BIO_C_GET_FD:  // SSL_get_fd
        if (pArg)
            *static_cast<int *>(pArg) = static_cast<int>(SocketOf(pBio));
        return static_cast<long>(SocketOf(pBio));
    case BIO_CTRL_EOF:
        return BIO_test_flags(pBio, BIO_FLAGS_IN_EOF) ? 1 : 0;
    case BIO_CTRL_FLUSH:  // nothing is buffered here
        return 1;
    default:
        return 0;
    }
}

const BIO_METHOD *NoSignalSocketMethod()
{
    // Built once, on the first call. If any setter fails, the method stays null for the rest of
    // the process and every later SetSocket returns 0.
    static const OpenSSLPtr<BIO_METHOD> pMethod = [] {
        OpenSSLPtr<BIO_METHOD> p(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "agent socket"));
        if (p && (!BIO_meth_set_write(p.get(), SocketWrite) || !BIO_meth_set_read(p.get(), SocketRead) ||
                  !BIO_meth_set_ctrl(p.get(), SocketControl)))
            p.reset();
        return p;
    }();
    return pMethod.get();
}

// The library counts in int; a larger request simply moves fewer bytes.
int ClampCount(unsigned cbSize) { return static_cast<int>(std::min<unsigned>(cbSize, INT_MAX)); }

// The step a call that did not complete asks for next: a wait for the socket, or none (it failed).
SSLStep StepAfter(int nReason)
{
    // Any other reason, including a closed connection or a socket error, ends the attempt.
    switch (nReason) {
    case SSL_ERROR_WANT_READ: return SSL_STEP_WANT_READ;
    case SSL_ERROR_WANT_WRITE: return SSL_STEP_WANT_WRITE;
    default: return SSL_STEP_FAILED;
    }
}
}  // namespace

// The default limit holds until NewPendingConnection sets the context's own.
CSSLConnection::CSSLConnection(OpenSSLPtr<SSL> pSSL)
    : m_pSSL(std::move(pSSL)), m_nHandshakeTimeout(CSSL::kDefaultHandshakeTimeout)
{
}

CSSLConnection::~CSSLConnection() = default;

// The descriptor is kept in the BIO's data as a pointer-sized integer. On failure the SSL object
// is left without a BIO and no error text is made.
unsigned CSSLConnection::SetSocket(int s)
{
    const BIO_METHOD *pMethod = NoSignalSocketMethod();
    BIO *pBio = pMethod ? BIO_new(pMethod) : nullptr;
    if (!pBio)
        return 0;
    BIO_set_data(pBio, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
    BIO_set_init(pBio, 1);
    // One BIO serves both directions.
    SSL_set_bio(m_pSSL.get(), pBio, pBio);  // the SSL object owns it from here
    return 1;
}

// Returns the operation's last result: positive on success, otherwise the value that ended it.
// eEnd is filled by TransferUntil; Handshake treats READY as the operation itself having ended.
template <typename Operation>
int CSSLConnection::UntilDeadline(WaitClock::time_point deadline, Operation operation, WaitResult &eEnd)
{
    SSL *pSSL = m_pSSL.get();
    return TransferUntil(SSL_get_fd(pSSL), deadline,
                         [&] {
                             // The library tells why a call failed only from an empty error queue.
                             ERR_clear_error();
                             const int nResult = operation(pSSL);
                             if (nResult > 0)
                                 return TransferTry::Done(nResult);
                             // SSL_get_error has to come straight after the call, before anything
                             // else touches the error queue.
                             switch (SSL_get_error(pSSL, nResult)) {
                             case SSL_ERROR_WANT_READ: return TransferTry::Again(WaitFor::READ);
                             case SSL_ERROR_WANT_WRITE: return TransferTry::Again(WaitFor::WRITE);
                             default: return TransferTry::Done(nResult);
                             }
                         },
                         eEnd);
}

unsigned CSSLConnection::Accept(CTransString &strError) { return Handshake(true, strError); }

unsigned CSSLConnection::Connect(CTransString &strError) { return Handshake(false, strError); }

unsigned CSSLConnection::Handshake(bool bServer, CTransString &strError)
{
    // One deadline covers the whole handshake, not each wait. With a 30 s limit, every round trip
    // shares those 30 s.
    const WaitClock::time_point deadline = WaitClock::now() + std::chrono::seconds(m_nHandshakeTimeout);
    WaitResult eEnd = WaitResult::READY;
    const int nResult = UntilDeadline(
        deadline, [bServer](SSL *p) { return bServer ? SSL_accept(p) : SSL_connect(p); }, eEnd);
    if (nResult > 0)
        return 1;
    // The wait ended rather than the handshake. A timeout gets its own text, and any other end is
    // described by errno. Library errors queued by then are dropped.
    if (eEnd != WaitResult::READY) {
        char szText[256];
        if (eEnd == WaitResult::TIMED_OUT)
            std::snprintf(szText, sizeof szText, "The SSL handshake did not complete in time (%d s).",
                          m_nHandshakeTimeout);
        else
            std::snprintf(szText, sizeof szText, "SSL handshake failed: %s", std::strerror(errno));
        strError = szText;
        ERR_clear_error();
        return 0;
    }
    DescribeHandshakeFailure(bServer, nResult, strError);
    return 0;
}

// One attempt that never waits. The caller waits in the direction returned and calls again. A text
// is written only when the step failed.
SSLStep CSSLConnection::HandshakeStep(CTransString &strError)
{
    SSL *pSSL = m_pSSL.get();
    ERR_clear_error();
    const int nResult = SSL_do_handshake(pSSL);
    if (nResult > 0)
        return SSL_STEP_DONE;
    const SSLStep eStep = StepAfter(SSL_get_error(pSSL, nResult));
    if (eStep == SSL_STEP_FAILED)
        DescribeHandshakeFailure(SSL_is_server(pSSL) == 1, nResult, strError);
    return eStep;
}

void CSSLConnection::DescribeHandshakeFailure(bool bServer, int nResult, CTransString &strError) const
{
    SSL *pSSL = m_pSSL.get();
    // Describe the state first, while errno still belongs to the failed call.
    CTransString strState;
    // Made first because FormatError reads errno, which the later calls may change.
    FormatError(nResult, strState);
    const unsigned long nLast = ERR_peek_last_error();
    for (const KnownFailure &known : kKnownFailures) {
        // A client that sends no certificate leaves the SSL reason
        // PEER_DID_NOT_RETURN_A_CERTIFICATE last on a server, which yields "Client did not present
        // a certificate."
        if (known.bServer == bServer && ERR_GET_LIB(nLast) == ERR_LIB_SSL && ERR_GET_REASON(nLast) == known.nReason) {
            strError = known.szText;
            ERR_clear_error();
            return;
        }
    }
    // Appends to whatever strError already held.
    SSLCore().FormatErrors(strError);
    // The queue says only "certificate verify failed"; the verification result says why.
    const long nVerify = SSL_get_verify_result(pSSL);
    // A rejected certificate adds "<library's reason> (<code>)" after the queue's texts.
    if (nVerify != X509_V_OK) {
        char szReason[256];
        std::snprintf(szReason, sizeof szReason, "%s (%ld)", X509_verify_cert_error_string(nVerify), nVerify);
        const std::string strText = strError.Size() > 0 ? std::string(strError.Data()) + ", " : std::string();
        strError = (strText + szReason).c_str();
    }
    // Used when neither the queue nor verification gave a reason. For example, a peer that closed
    // mid-handshake with errno 0 gives "The peer closed the connection."
    if (strError.Size() == 0)
        strError = strState;
}

void CSSLConnection::FormatError(int nRetval, CTransString &strError) const
{
    // Saved first, since the calls below may overwrite errno.
    const int nErrno = errno;
    char szText[256];
    const int nReason = SSL_get_error(m_pSSL.get(), nRetval);
    switch (nReason) {
    case SSL_ERROR_ZERO_RETURN:
        std::snprintf(szText, sizeof szText, "The peer closed the SSL connection.");
        break;
    case SSL_ERROR_SYSCALL:
        // A zero return, or no errno, is an end of stream rather than a socket error.
        if (nRetval == 0 || nErrno == 0)
            std::snprintf(szText, sizeof szText, "The peer closed the connection.");
        else
            std::snprintf(szText, sizeof szText, "Socket error: %s", std::strerror(nErrno));
        break;
    case SSL_ERROR_SSL:
        std::snprintf(szText, sizeof szText, "SSL protocol error.");
        break;
    default:
        std::snprintf(szText, sizeof szText, "SSL error (%d).", nReason);
        break;
    }
    strError = szText;
}

int CSSLConnection::Send(const void *pBuff, unsigned cbSize, WaitClock::time_point deadline)
{
    WaitResult eEnd;
    // Because the context allows partial writes, a positive result may be smaller than cbSize.
    return UntilDeadline(deadline, [&](SSL *p) { return SSL_write(p, pBuff, ClampCount(cbSize)); }, eEnd);
}

// Returns bytes written; 0 with a WANT step, meaning try again once the socket is ready; or -1
// with errno set. The context accepts a retry from a different buffer address, as long as it holds
// the same data.
int CSSLConnection::SendNow(const void *pBuff, unsigned cbSize, SSLStep &eStep)
{
    SSL *pSSL = m_pSSL.get();
    ERR_clear_error();
    const int nResult = SSL_write(pSSL, pBuff, ClampCount(cbSize));
    // Saved before SSL_get_error can change errno.
    const int nError = errno;
    eStep = SSL_STEP_DONE;
    if (nResult > 0)
        return nResult;
    const int nReason = SSL_get_error(pSSL, nResult);
    eStep = StepAfter(nReason);
    if (eStep != SSL_STEP_FAILED)
        return 0;
    ERR_clear_error();
    // The socket's own error; none at all means the peer went away.
    errno = nReason != SSL_ERROR_SYSCALL ? EPROTO : nError != 0 ? nError : EPIPE;
    return -1;
}

int CSSLConnection::Recv(void *pBuff, unsigned cbSize, WaitClock::time_point deadline)
{
    WaitResult eEnd;
    return UntilDeadline(deadline, [&](SSL *p) { return SSL_read(p, pBuff, ClampCount(cbSize)); }, eEnd);
}

unsigned CSSLConnection::Pending() const
{
    // Counts decrypted bytes already held by the library, readable without touching the socket.
    // Negative values become 0.
    const int nPending = SSL_pending(m_pSSL.get());
    return nPending > 0 ? static_cast<unsigned>(nPending) : 0;
}

int CSSLConnection::Peek(void *pBuff, unsigned cbSize, WaitClock::time_point deadline)
{
    WaitResult eEnd;
    return UntilDeadline(deadline, [&](SSL *p) { return SSL_peek(p, pBuff, ClampCount(cbSize)); }, eEnd);
}

unsigned CSSLConnection::GetSubjectName(CTransString &strName) const
{
    // This side's own certificate, not the peer's.
    X509 *pCert = SSL_get_certificate(m_pSSL.get());  // this side's own; not ours to free
    const X509_NAME *pName = pCert ? X509_get_subject_name(pCert) : nullptr;
    if (!pName)
        return 0;
    // Takes the first commonName entry that is not empty. A subject holding an empty CN and then
    // CN=agent7 gives "agent7".
    for (int i = X509_NAME_get_index_by_NID(pName, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(pName, NID_commonName, i)) {
        const ASN1_STRING *pValue = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, i));
        if (!pValue || ASN1_STRING_length(pValue) <= 0)
            continue;
        const char *pData = reinterpret_cast<const char *>(ASN1_STRING_get0_data(pValue));
        // Bytes as stored, up to a zero byte: no character-set conversion.
        const std::string strValue(pData, strnlen(pData, static_cast<size_t>(ASN1_STRING_length(pValue))));
        strName = strValue.c_str();
        return 1;
    }
    return 0;
}

unsigned CSSLConnection::GetPeerFingerprint(CTransString &strResult) const
{
    const OpenSSLPtr<X509> pPeer(SSL_get1_peer_certificate(m_pSSL.get()));
    if (!pPeer) {
        strResult = "No certificate was presented.";
        return 0;
    }
    // SHA-1 gives 20 bytes, written as 59 characters: "3f:0a:..." in lower case.
    unsigned char abDigest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    ERR_clear_error();
    if (X509_digest(pPeer.get(), EVP_sha1(), abDigest, &cbDigest) != 1) {
        SSLCore().FormatErrors(strResult);
        return 0;
    }
    std::string strHex;
    for (unsigned int i = 0; i < cbDigest; ++i) {
        // Room for a colon, two digits and the terminating zero.
        char szPair[4];
        std::snprintf(szPair, sizeof szPair, "%s%02x", i ? ":" : "", abDigest[i]);
        strHex += szPair;
    }
    strResult = strHex.c_str();
    return 1;
}

unsigned CSSLConnection::VerifyCertificate(CTransString &strError) const
{
    const OpenSSLPtr<X509> pPeer(SSL_get1_peer_certificate(m_pSSL.get()));
    if (!pPeer) {
        strError = "No certificate was presented.";
        return 0;
    }
    // The verdict recorded during the handshake, including the causes set by
    // CertificateVerificationCallback; nothing is verified again here.
    const long nResult = SSL_get_verify_result(m_pSSL.get());
    if (nResult == X509_V_OK)
        return 1;
    char szText[64];
    std::snprintf(szText, sizeof szText, "Invalid certificate (%ld)", nResult);
    strError = szText;
    return 0;
}

// The library's reasons for these two are not reported (the error text stays untouched), so they
// are cleared rather than left for the next caller's text.
static unsigned LoadPemFile(SSL *pSSL, const char *szFilename, int (*pfnLoad)(SSL *, const char *, int))
{
    // Cleared before the load and again after it, so no reason is left behind either way.
    ERR_clear_error();
    const bool bOK = szFilename && pfnLoad(pSSL, szFilename, SSL_FILETYPE_PEM) == 1;
    ERR_clear_error();
    return bOK ? 1 : 0;
}

unsigned CSSLConnection::SetCertificateFile(const char *szFilename, CTransString & /*strError*/)
{
    return LoadPemFile(m_pSSL.get(), szFilename, SSL_use_certificate_file);
}

unsigned CSSLConnection::SetPrivateKeyFile(const char *szFilename, CTransString & /*strError*/)
{
    return LoadPemFile(m_pSSL.get(), szFilename, SSL_use_PrivateKey_file);
}
