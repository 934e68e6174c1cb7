#include "crypto/SSL.h"

#include "common/Config.h"
#include "crypto/SSLConnection.h"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The library's own limit is one more than ours, so that a chain one step too deep still reaches
// the callback, which names the cause.
constexpr int kMaxChainDepth = 20;

// Sessions are never resumed (see Initialise), but a client that offers one must not make the
// library refuse the handshake for want of a context name.
constexpr unsigned char kSessionIdContext[] = "TalvikJOMAgent";

constexpr const char *kNoContext = "SSL is not initialised.";

// True when the client certificate's subject may connect. The whitelist matches the one-line
// form "/C=GB/O=Example/CN=agent7", so a value holding a '/' could pose as further components
// (the library writes it as "\/", which a pattern such as ".*/CN=agent7" still matches): such a
// subject is refused outright, whatever the whitelist says, and so is one whose text the library
// cannot make in full.
bool IsClientSubjectAllowed(X509 *pCert)
{
    const X509_NAME *pName = pCert ? X509_get_subject_name(pCert) : nullptr;
    if (!pName)
        return false;
    for (int i = 0; i < X509_NAME_entry_count(pName); ++i) {
        const ASN1_STRING *pValue = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, i));
        if (!pValue)
            return false;
        if (std::memchr(ASN1_STRING_get0_data(pValue), '/', static_cast<size_t>(ASN1_STRING_length(pValue))))
            return false;
    }
    const OpenSSLPtr<char> pszSubject(X509_NAME_oneline(pName, nullptr, 0));
    return pszSubject && IsSSLClientCertificateAllowed(pszSubject.get());
}

}  // namespace

CSSL g_theSSL;

CSSL &SSLCore() { return g_theSSL; }

int SSLPassphraseCallback(char *buf, int size, int rwflag, void *userdata)
{
    return userdata ? static_cast<CSSL *>(userdata)->PassphraseCallback(buf, size, rwflag) : 0;
}

int SSLCertificateVerificationCallback(int nPreverifyOK, X509_STORE_CTX *pCtx)
{
    return SSLCore().CertificateVerificationCallback(nPreverifyOK, pCtx);
}

// The global object is constructed before main, so the library is set up here before any other
// code can make it read its configuration file on first use.
CSSL::CSSL() : m_bServer(0), m_pContext(), m_nHandshakeTimeout(kDefaultHandshakeTimeout) { LoadLibrary(); }

CSSL::~CSSL() = default;

void CSSL::LoadLibrary()
{
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
}

unsigned CSSL::Initialise(unsigned bServer)
{
    LoadLibrary();
    m_bServer = bServer;
    m_pContext.reset(SSL_CTX_new(bServer ? TLS_server_method() : TLS_client_method()));
    SSL_CTX *pCtx = m_pContext.get();
    bool bOK = pCtx && SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION) == 1;
    if (bOK) {
        // A writer that never waits (the server loop) takes what each write managed and offers the
        // rest again later, from wherever its queue then holds it.
        SSL_CTX_set_mode(pCtx, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_default_passwd_cb(pCtx, SSLPassphraseCallback);
        SSL_CTX_set_default_passwd_cb_userdata(pCtx, this);
    }
    if (bOK && bServer) {
        SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSLCertificateVerificationCallback);
        SSL_CTX_set_verify_depth(pCtx, kMaxChainDepth + 1);
        // No resumption: every console connection has its certificate checked afresh against
        // the lists and the whitelist, and no session cache grows in the daemon.
        SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(pCtx, SSL_OP_NO_TICKET);
        bOK = SSL_CTX_set_num_tickets(pCtx, 0) == 1 &&
              SSL_CTX_set_session_id_context(pCtx, kSessionIdContext, sizeof kSessionIdContext - 1) == 1;
    } else if (bOK) {
        SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, nullptr);
    }
    if (!bOK)
        m_pContext.reset();
    ERR_clear_error();  // this call reports no text
    return bOK ? 1 : 0;
}

void CSSL::Uninitialise() { m_pContext.reset(); }

void CSSL::SetHandshakeTimeout(int nSeconds) { m_nHandshakeTimeout = std::max(1, nSeconds); }

// Runs one loading step on the context with a clean error queue, so that only this step's
// reasons reach the text.
template <class Step> static unsigned LoadStep(const CSSL &ssl, SSL_CTX *pCtx, CTransString &strError, Step step)
{
    if (!pCtx) {
        strError = kNoContext;
        return 0;
    }
    ERR_clear_error();
    if (step(pCtx))
        return 1;
    ssl.FormatErrors(strError);
    return 0;
}

unsigned CSSL::SetCertificateFile(const char *szFilename, CTransString &strError)
{
    return LoadStep(*this, m_pContext.get(), strError, [&](SSL_CTX *pCtx) {
        return szFilename && SSL_CTX_use_certificate_file(pCtx, szFilename, SSL_FILETYPE_PEM) == 1;
    });
}

unsigned CSSL::SetPrivateKeyFile(const char *szFilename, CTransString &strError)
{
    return LoadStep(*this, m_pContext.get(), strError, [&](SSL_CTX *pCtx) {
        return szFilename && SSL_CTX_use_PrivateKey_file(pCtx, szFilename, SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(pCtx) == 1;
    });
}

unsigned CSSL::AddCAFile(const char *szFilename, CTransString &strError)
{
    return LoadStep(*this, m_pContext.get(), strError, [&](SSL_CTX *pCtx) {
        if (!szFilename || SSL_CTX_load_verify_file(pCtx, szFilename) != 1)
            return false;
        if (m_bServer) {
            STACK_OF(X509_NAME) *pNames = SSL_load_client_CA_file(szFilename);
            if (pNames && sk_X509_NAME_num(pNames) > 0)
                SSL_CTX_set_client_CA_list(pCtx, pNames);  // takes the list
            else
                sk_X509_NAME_pop_free(pNames, X509_NAME_free);
            ERR_clear_error();  // the issuer list is a courtesy to clients; the file is trusted
        }
        return true;
    });
}

unsigned CSSL::AddCRLFile(const char *szFilename, CTransString &strError)
{
    return LoadStep(*this, m_pContext.get(), strError, [&](SSL_CTX *pCtx) {
        if (!szFilename)
            return false;
        X509_STORE *pStore = SSL_CTX_get_cert_store(pCtx);
        X509_LOOKUP *pLookup = X509_STORE_add_lookup(pStore, X509_LOOKUP_file());
        if (!pLookup || X509_load_crl_file(pLookup, szFilename, X509_FILETYPE_PEM) < 1)
            return false;
        // Checks the client's own certificate; a client whose issuer has no list fails.
        return X509_STORE_set_flags(pStore, X509_V_FLAG_CRL_CHECK) == 1;
    });
}

unsigned CSSL::SetPKCS12Credentials(const unsigned char *pBuffer, int cbBuffer, CTransString &strError)
{
    return LoadStep(*this, m_pContext.get(), strError, [&](SSL_CTX *pCtx) {
        if (!pBuffer || cbBuffer <= 0)
            return false;
        const unsigned char *p = pBuffer;
        const OpenSSLPtr<PKCS12> pP12(d2i_PKCS12(nullptr, &p, cbBuffer));
        EVP_PKEY *pKey = nullptr;
        X509 *pCert = nullptr;
        const bool bParsed = pP12 && PKCS12_parse(pP12.get(), nullptr, &pKey, &pCert, nullptr) == 1;
        const OpenSSLPtr<EVP_PKEY> pOwnedKey(pKey);
        const OpenSSLPtr<X509> pOwnedCert(pCert);
        return bParsed && pKey && pCert && SSL_CTX_use_PrivateKey(pCtx, pKey) == 1 &&
               SSL_CTX_use_certificate(pCtx, pCert) == 1;
    });
}

std::unique_ptr<CSSLConnection> CSSL::NewPendingConnection(int socket, CTransString &strStatus)
{
    if (!m_pContext) {
        strStatus = kNoContext;
        return nullptr;
    }
    ERR_clear_error();
    OpenSSLPtr<SSL> pSSL(SSL_new(m_pContext.get()));
    if (!pSSL) {
        FormatErrors(strStatus);
        return nullptr;
    }
    if (m_bServer)
        SSL_set_accept_state(pSSL.get());
    else
        SSL_set_connect_state(pSSL.get());
    // The constructor is reserved to CSSL, so the connection cannot come from make_unique.
    std::unique_ptr<CSSLConnection> pConnection(new CSSLConnection(std::move(pSSL)));
    if (!pConnection->SetSocket(socket)) {
        FormatErrors(strStatus);
        return nullptr;
    }
    pConnection->SetHandshakeTimeout(m_nHandshakeTimeout);
    return pConnection;
}

std::unique_ptr<CSSLConnection> CSSL::NewConnection(int socket, CTransString &strStatus)
{
    std::unique_ptr<CSSLConnection> pConnection = NewPendingConnection(socket, strStatus);
    if (!pConnection)
        return nullptr;
    CTransString strError;
    if (m_bServer ? pConnection->Accept(strError) : pConnection->Connect(strError))
        return pConnection;
    strStatus = strError;
    return nullptr;
}

int CSSL::PassphraseCallback(char *szBuffer, int cbBuffer, int /*nRWflag*/)
{
    // Always the empty passphrase: the agent asks no one, so encrypted keys cannot be loaded.
    if (szBuffer && cbBuffer > 0)
        std::memset(szBuffer, 0, static_cast<size_t>(cbBuffer));
    return 0;
}

int CSSL::CertificateVerificationCallback(int nPreverifyOK, X509_STORE_CTX *pCtx)
{
    // Only a verdict the library has not already refused gets a cause of ours, so the recorded
    // error names the first reason a certificate failed.
    int nVerdict = nPreverifyOK;
    const int nDepth = X509_STORE_CTX_get_error_depth(pCtx);
    if (nVerdict && nDepth > kMaxChainDepth) {
        X509_STORE_CTX_set_error(pCtx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        nVerdict = 0;
    }
    if (nVerdict && nDepth <= 0 && !IsClientSubjectAllowed(X509_STORE_CTX_get_current_cert(pCtx))) {
        X509_STORE_CTX_set_error(pCtx, X509_V_ERR_CERT_REJECTED);
        nVerdict = 0;
    }
    return nVerdict;
}

void CSSL::FormatErrors(CTransString &strError) const
{
    std::string strText = strError.Size() > 0 ? strError.Data() : "";
    bool bAny = false;
    while (const unsigned long nError = ERR_get_error()) {
        CTransString strOne;
        FormatError(nError, strOne);
        if (!strText.empty())
            strText += ", ";
        strText += strOne.Data();
        bAny = true;
    }
    if (bAny)
        strError = strText.c_str();
}

void CSSL::FormatError(unsigned long nError, CTransString &strError) const
{
    char szText[256] = "";
    ERR_error_string_n(nError, szText, sizeof szText);
    if (!szText[0])
        std::snprintf(szText, sizeof szText, "<0x%08lx>", nError);
    strError = szText;
}

unsigned CSSL::GetLibraryVersion(CTransString &strVersion) const
{
    return GetLibraryVersion(OPENSSL_VERSION_NUMBER, OpenSSL_version_num(), strVersion);
}

unsigned CSSL::GetLibraryVersion(unsigned long nBuiltWith, unsigned long nFound, CTransString &strVersion)
{
    const auto major = [](unsigned long n) { return (n >> 28) & 0xf; };
    if (major(nFound) == major(nBuiltWith) && nFound >= nBuiltWith) {
        strVersion = OpenSSL_version(OPENSSL_VERSION);
        return 1;
    }
    CTransString strBuilt, strFound;
    FormatVersion(nBuiltWith, strBuilt);
    FormatVersion(nFound, strFound);
    char szText[128];
    std::snprintf(szText, sizeof szText, "Expected OpenSSL version %s but found version %s.", strBuilt.Data(),
                  strFound.Data());
    strVersion = szText;
    return 0;
}

void CSSL::FormatVersion(unsigned long nVersion, CTransString &strVersion)
{
    const unsigned nMajor = (nVersion >> 28) & 0xf;
    const unsigned nMinor = (nVersion >> 20) & 0xff;
    char szText[64];
    if (nMajor >= 3) {
        // From 3.0 on the number reads 0xMNN00PP0: major, minor, patch; no letter, no status.
        std::snprintf(szText, sizeof szText, "%u.%u.%lu", nMajor, nMinor, (nVersion >> 4) & 0xff);
    } else {
        // Earlier series read 0xMNNFFPPS: major, minor, fix, patch letter, status.
        const unsigned nFix = (nVersion >> 12) & 0xff;
        const unsigned nPatch = (nVersion >> 4) & 0xff;
        const unsigned nStatus = nVersion & 0xf;
        char szPatch[3] = "";
        if (nPatch > 26)  // the series went on with "za", "zb", ...
            std::snprintf(szPatch, sizeof szPatch, "z%c", 'a' + (nPatch - 27) % 26);
        else if (nPatch > 0)
            std::snprintf(szPatch, sizeof szPatch, "%c", 'a' + nPatch - 1);
        char szStatus[16] = "";
        if (nStatus == 0)
            std::snprintf(szStatus, sizeof szStatus, " dev");
        else if (nStatus < 15)
            std::snprintf(szStatus, sizeof szStatus, " beta %u", nStatus);
        std::snprintf(szText, sizeof szText, "%u.%u.%u%s%s", nMajor, nMinor, nFix, szPatch, szStatus);
    }
    strVersion = szText;
}
