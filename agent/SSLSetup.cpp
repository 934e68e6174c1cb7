/*
 * Builds the server's SSL context from the configured certificate, private key, CA files and
 * revocation lists, prints the outcome, then loads the Authorization Server signing certificates.
 * SetUpSSL runs PrintSSLBlock, which calls BuildContext and reports from SSLCore().Available();
 * only when a context is available does LoadTrustedAuthServers run and hand its certificates to
 * SigningCertificateList. ShouldTrySSL checks the configuration first, so the printed error is the
 * first missing item.
 */
#include "agent/SSLSetup.h"

#include <string>
#include <vector>

#include "common/Config.h"
#include "common/Log.h"
#include "crypto/SSL.h"
#include "crypto/Signature.h"

// A holder's text for printing: an absent text prints as empty.
static const char *Text(const CTransString &str)
{
    return str.Data() != nullptr ? str.Data() : "";
}

unsigned ShouldTrySSL(CTransString &strReason)
{
    // The checks run in this order, so with SSL off and no certificate the reason is still
    // "Disabled in configuration file."
    const char *szReason = nullptr;
    if (m_nSSLMode == SSL_OFF)
        szReason = "Disabled in configuration file.";
    else if (m_szSSLCertificate[0] == '\0')
        szReason = "Certificate not specified in configuration file.";
    else if (m_szSSLPrivateKey[0] == '\0')
        szReason = "Private key not specified in configuration file.";
    else if (m_astrSSLTrustedCACerts.GetSize() == 0)
        szReason = "No trusted CA certificates specified in configuration file.";
    else if (m_astrAuthServerCerts.GetSize() == 0)
        szReason = "No trusted Authorization Server certificates specified in configuration file.";
    if (szReason == nullptr)
        return 1;
    strReason = szReason;
    return 0;
}

void AppendFilename(CTransString &strError, const char *szFilename)
{
    // The old text is copied into a std::string before strError is replaced, since Text points
    // into strError itself.
    const std::string strText = std::string(Text(strError)) + "\n(When loading file " + szFilename + ")";
    strError = strText.c_str();
}

// Builds the context in the fixed order; 1 when it is complete. On failure the context is gone
// and strError says why.
static unsigned BuildContext(CTransString &strVersion, CTransString &strError)
{
    CSSL &ssl = SSLCore();
    if (!ShouldTrySSL(strError))
        return 0;
    // On failure GetLibraryVersion leaves its message in strVersion, which becomes the error.
    if (!ssl.GetLibraryVersion(strVersion)) {
        strError = strVersion;
        return 0;
    }
    // Initialise(1) creates the context; every later failure calls Uninitialise so no half-built
    // context stays available.
    if (!ssl.Initialise(1)) {
        strError = "Cannot create SSL context.";
        return 0;
    }
    if (!ssl.SetCertificateFile(m_szSSLCertificate, strError)) {
        ssl.Uninitialise();
        AppendFilename(strError, m_szSSLCertificate);
        return 0;
    }
    if (!ssl.SetPrivateKeyFile(m_szSSLPrivateKey, strError)) {
        ssl.Uninitialise();
        AppendFilename(strError, m_szSSLPrivateKey);
        return 0;
    }
    // CA files are added before revocation lists; each entry pairs a configured list with the CSSL
    // member that loads one of its files.
    const struct {
        const CTransStringArray &astrFiles;
        unsigned (CSSL::*pfnAdd)(const char *, CTransString &);
    } aLists[] = {{m_astrSSLTrustedCACerts, &CSSL::AddCAFile}, {m_astrSSLCRLs, &CSSL::AddCRLFile}};
    for (const auto &list : aLists) {
        for (int i = 0; i < list.astrFiles.GetSize(); i++) {
            const char *szFile = Text(list.astrFiles.GetAt(i));
            // The first file that fails stops both loops; files after it are not tried.
            if (!(ssl.*list.pfnAdd)(szFile, strError)) {
                AppendFilename(strError, szFile);
                ssl.Uninitialise();
                return 0;
            }
        }
    }
    return 1;
}

static void PrintSSLBlock()
{
    CTransString strError, strVersion;
    Print("SSL");
    Print("---");
    // The return value is not used: availability is read back from SSLCore(), and strError is
    // printed only when it is not available.
    BuildContext(strVersion, strError);
    if (SSLCore().Available()) {
        Print("Available ..........: Yes");
        Print("Library version ....: %s", Text(strVersion));
        Print("Certificate ........: %s", m_szSSLCertificate);
        Print("Private key ........: %s", m_szSSLPrivateKey);
        for (int i = 0; i < m_astrSSLTrustedCACerts.GetSize(); i++)
            Print("CA certificate .....: %s", Text(m_astrSSLTrustedCACerts.GetAt(i)));
        for (int i = 0; i < m_astrSSLCRLs.GetSize(); i++)
            Print("CRL ................: %s", Text(m_astrSSLCRLs.GetAt(i)));
        // Three cases: some whitelist entries compiled, entries configured but none compiled, or
        // none configured at all.
        if (m_nSSLClientRegexps != 0)
            Print("Client whitelist ...: %u %s", m_nSSLClientRegexps,
                  m_nSSLClientRegexps == 1 ? "entry" : "entries");
        else if (m_nSSLClientEntries != 0)
            // Configured, but none compiled: the whitelist is in force and matches no one.
            Print("Client whitelist ...: %u %s configured, none usable (no client certificate accepted)",
                  m_nSSLClientEntries, m_nSSLClientEntries == 1 ? "entry" : "entries");
        else
            Print("Client whitelist ...: No entries (all trusted certificates accepted)");
        Print("%s", "");
        Print("This product includes software developed by the OpenSSL Project");
        Print("for use in the OpenSSL Toolkit. (https://www.openssl.org/)");
    } else {
        Print("Available ..........: No");
        Print("Error ..............: %s", Text(strError));
    }
    Print("%s", "");
}

static void LoadTrustedAuthServers()
{
    Print("Trusted Authorization Servers");
    Print("-----------------------------");
    const int nCerts = m_astrAuthServerCerts.GetSize();
    // Sized for all configured files; loaded certificates are packed at the front, so with files
    // A, B, C and B failing, elements 0 and 1 hold A and C and nSlot is 2.
    std::vector<CSignatureCertificate> aCerts(static_cast<size_t>(nCerts));
    int nSlot = 0;
    for (int i = 0; i < nCerts; i++) {
        const char *szFile = Text(m_astrAuthServerCerts.GetAt(i));
        CTransString strError;
        // A failed load leaves the element empty; the next file uses it.
        if (aCerts[static_cast<size_t>(nSlot)].LoadCertificate(szFile, strError)) {
            Print("Loaded ....: %s", szFile);
            nSlot++;
        } else {
            Print("Failed ....: %s", szFile);
            Print("Error .....: %s", Text(strError));
        }
    }
    // The whole vector moves into the signing list along with the count of loaded elements; any
    // trailing empty elements go with it.
    SigningCertificateList(std::move(aCerts), nSlot);
    if (nSlot == 0)
        Print("Warning ...: No trusted Authorization Server certificates were loaded.");
    Print("%s", "");
}

void SetUpSSL()
{
    PrintSSLBlock();
    if (SSLCore().Available())
        LoadTrustedAuthServers();
}
