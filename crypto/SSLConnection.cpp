#include "crypto/SSLConnection.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Handshake failures that get a fixed text instead of the library's, recognised by reason.
struct KnownFailure {
    bool bServer;
    int nReason;
    const char *szText;
};
constexpr KnownFailure kKnownFailures[] = {
    {true, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, "Client did not present a certificate."},
    {false, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "Server terminated SSL handshake."},
    {false, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, "Bad certificate."},
};

// Runs the handshake on a non-blocking socket, so that it can be bounded in time, and gives the
// socket back in the mode its owner chose.
class CNonBlockingSocket {
public:
    explicit CNonBlockingSocket(int fd) : m_fd(fd), m_nFlags(fcntl(fd, F_GETFL)), m_bChanged(false)
    {
        if (m_nFlags >= 0 && !(m_nFlags & O_NONBLOCK))
            m_bChanged = fcntl(fd, F_SETFL, m_nFlags | O_NONBLOCK) == 0;
    }
    ~CNonBlockingSocket()
    {
        if (m_bChanged)
            fcntl(m_fd, F_SETFL, m_nFlags);
    }
    CNonBlockingSocket(const CNonBlockingSocket &) = delete;
    CNonBlockingSocket &operator=(const CNonBlockingSocket &) = delete;

private:
    const int m_fd;
    const int m_nFlags;
    bool m_bChanged;
};

// Waits until the socket can be read (or written) or the deadline passes: 1 ready, 0 out of
// time, -1 error (errno set).
int WaitForSocket(int fd, bool bWrite, Clock::time_point deadline)
{
    for (;;) {
        const auto msLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (msLeft <= 0)
            return 0;
        pollfd pfd{fd, static_cast<short>(bWrite ? POLLOUT : POLLIN), 0};
        const int nReady = poll(&pfd, 1, static_cast<int>(std::min<long long>(msLeft, INT_MAX)));
        if (nReady > 0)
            return 1;
        if (nReady < 0 && errno != EINTR)
            return -1;
    }
}

// The library counts in int; a larger request simply moves fewer bytes.
int ClampCount(unsigned cbSize) { return static_cast<int>(std::min<unsigned>(cbSize, INT_MAX)); }

}  // namespace

CSSLConnection::CSSLConnection(OpenSSLPtr<SSL> pSSL)
    : m_pSSL(std::move(pSSL)), m_nHandshakeTimeout(CSSL::kDefaultHandshakeTimeout)
{
}

CSSLConnection::~CSSLConnection() = default;

void CSSLConnection::SetSocket(int s) { SSL_set_fd(m_pSSL.get(), s); }

unsigned CSSLConnection::Accept(CTransString &strError) { return Handshake(true, strError); }

unsigned CSSLConnection::Connect(CTransString &strError) { return Handshake(false, strError); }

unsigned CSSLConnection::Handshake(bool bServer, CTransString &strError)
{
    SSL *pSSL = m_pSSL.get();
    const int fd = SSL_get_fd(pSSL);
    const CNonBlockingSocket nonBlocking(fd);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_nHandshakeTimeout);
    ERR_clear_error();
    for (;;) {
        const int nResult = bServer ? SSL_accept(pSSL) : SSL_connect(pSSL);
        if (nResult > 0)
            return 1;
        const int nWants = SSL_get_error(pSSL, nResult);
        if (nWants == SSL_ERROR_WANT_READ || nWants == SSL_ERROR_WANT_WRITE) {
            const int nReady = WaitForSocket(fd, nWants == SSL_ERROR_WANT_WRITE, deadline);
            if (nReady > 0)
                continue;
            char szText[256];
            if (nReady == 0)
                std::snprintf(szText, sizeof szText, "The SSL handshake did not complete in time (%d s).",
                              m_nHandshakeTimeout);
            else
                std::snprintf(szText, sizeof szText, "SSL handshake failed: %s", std::strerror(errno));
            strError = szText;
            ERR_clear_error();
            return 0;
        }

        // Describe the state first, while errno still belongs to the failed call.
        CTransString strState;
        FormatError(nResult, strState);
        const unsigned long nLast = ERR_peek_last_error();
        for (const KnownFailure &known : kKnownFailures) {
            if (known.bServer == bServer && ERR_GET_LIB(nLast) == ERR_LIB_SSL && ERR_GET_REASON(nLast) == known.nReason) {
                strError = known.szText;
                ERR_clear_error();
                return 0;
            }
        }
        SSLCore().FormatErrors(strError);
        // The queue says only "certificate verify failed"; the verification result says why.
        const long nVerify = SSL_get_verify_result(pSSL);
        if (nVerify != X509_V_OK) {
            char szReason[256];
            std::snprintf(szReason, sizeof szReason, "%s (%ld)", X509_verify_cert_error_string(nVerify), nVerify);
            const std::string strText = strError.Size() > 0 ? std::string(strError.Data()) + ", " : std::string();
            strError = (strText + szReason).c_str();
        }
        if (strError.Size() == 0)
            strError = strState;
        return 0;
    }
}

void CSSLConnection::FormatError(int nRetval, CTransString &strError) const
{
    const int nErrno = errno;
    char szText[256];
    const int nReason = SSL_get_error(m_pSSL.get(), nRetval);
    switch (nReason) {
    case SSL_ERROR_ZERO_RETURN:
        std::snprintf(szText, sizeof szText, "The peer closed the SSL connection.");
        break;
    case SSL_ERROR_SYSCALL:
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

int CSSLConnection::Send(const void *pBuff, unsigned cbSize) { return SSL_write(m_pSSL.get(), pBuff, ClampCount(cbSize)); }

int CSSLConnection::Recv(void *pBuff, unsigned cbSize) { return SSL_read(m_pSSL.get(), pBuff, ClampCount(cbSize)); }

int CSSLConnection::Peek(void *pBuff, unsigned cbSize) { return SSL_peek(m_pSSL.get(), pBuff, ClampCount(cbSize)); }

unsigned CSSLConnection::GetSubjectName(CTransString &strName) const
{
    X509 *pCert = SSL_get_certificate(m_pSSL.get());  // this side's own; not ours to free
    const X509_NAME *pName = pCert ? X509_get_subject_name(pCert) : nullptr;
    if (!pName)
        return 0;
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
    unsigned char abDigest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    ERR_clear_error();
    if (X509_digest(pPeer.get(), EVP_sha1(), abDigest, &cbDigest) != 1) {
        SSLCore().FormatErrors(strResult);
        return 0;
    }
    std::string strHex;
    for (unsigned int i = 0; i < cbDigest; ++i) {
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
