#include "common/Config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Log.h"

// Initial values, restored by ResetConfigSettings.
constexpr int DEFAULT_TRACE_LEVEL = 0;
constexpr uint16_t DEFAULT_PORT_NO = 7251;
constexpr int UMASK_UNSET = -1;
constexpr SSL_SETTING DEFAULT_SSL_MODE = SSL_ON;

// A configuration line longer than this is refused as a whole.
constexpr size_t CONFIG_LINE_MAX = 1023;

int m_nTraceLevel = DEFAULT_TRACE_LEVEL;
char m_szExe[SETTING_TEXT_SIZE] = "";
char m_szCwd[SETTING_TEXT_SIZE] = "";
char m_szDir[SETTING_TEXT_SIZE] = "";
char m_szTmp[SETTING_TEXT_SIZE] = "";
char m_szMACAddress[64] = "";
int m_nLocalBind = 0;
int m_nUmask = UMASK_UNSET;
char m_szUmask[SETTING_TEXT_SIZE] = "";
uint16_t m_wPortNo = DEFAULT_PORT_NO;
std::unique_ptr<CTransStringArray> m_pastrAcceptHosts;
SSL_SETTING m_nSSLMode = DEFAULT_SSL_MODE;
char m_szSSLModeString[SETTING_TEXT_SIZE] = "";
char m_szSSLCertificate[SETTING_TEXT_SIZE] = "";
char m_szSSLPrivateKey[SETTING_TEXT_SIZE] = "";
CTransStringArray m_astrSSLTrustedCACerts;
CTransStringArray m_astrAuthServerCerts;
CTransStringArray m_astrSSLCRLs;
std::vector<SSLClientRegexpPtr> m_aSSLClientRegexps;
uint32_t m_nSSLClientRegexps = 0;
uint32_t m_nSSLClientEntries = 0;

void SSLClientRegexpFree::operator()(regex_t *pRegexp) const
{
    regfree(pRegexp);
    delete pRegexp;
}

void ResetConfigSettings()
{
    m_nTraceLevel = DEFAULT_TRACE_LEVEL;
    m_szTmp[0] = '\0';
    m_nLocalBind = 0;
    m_nUmask = UMASK_UNSET;
    m_szUmask[0] = '\0';
    m_wPortNo = DEFAULT_PORT_NO;
    if (m_pastrAcceptHosts)
        m_pastrAcceptHosts->Reset();
    m_nSSLMode = DEFAULT_SSL_MODE;
    m_szSSLModeString[0] = '\0';
    m_szSSLCertificate[0] = '\0';
    m_szSSLPrivateKey[0] = '\0';
    m_astrSSLTrustedCACerts.Reset();
    m_astrAuthServerCerts.Reset();
    m_astrSSLCRLs.Reset();
    m_aSSLClientRegexps.clear();
    m_nSSLClientRegexps = 0;
    m_nSSLClientEntries = 0;
}

SSL_SETTING SSLMode()
{
    return m_nSSLMode;
}

void AddSSLClientRegexp(const char *szRegexp)
{
    m_nSSLClientEntries++;
    auto pRegexp = std::make_unique<regex_t>();
    const int nResult = regcomp(pRegexp.get(), szRegexp, REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (nResult != 0) {
        char szError[256];
        regerror(nResult, pRegexp.get(), szError, sizeof szError);
        Print("Bad regexp ...: %s (%s)", szRegexp, szError);
        return;
    }
    SSLClientRegexpPtr pCompiled(pRegexp.release());
    m_aSSLClientRegexps.push_back(std::move(pCompiled));
    m_nSSLClientRegexps = static_cast<uint32_t>(m_aSSLClientRegexps.size());
}

unsigned IsSSLClientCertificateAllowed(const char *szCertificateName)
{
    if (m_nSSLClientEntries == 0)
        return 1;
    if (szCertificateName == nullptr)
        return 0;
    for (const SSLClientRegexpPtr &pRegexp : m_aSSLClientRegexps)
        if (regexec(pRegexp.get(), szCertificateName, 0, nullptr, 0) == 0)
            return 1;
    return 0;
}

namespace {

// One row of the keyword table; exactly one target is set.
struct ConfigToken {
    const char *pszToken;
    int *pnInt;
    uint16_t *pusShort;
    char *pszString;
    CTransStringArray *pastrArray;
};

struct ConfigFileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};

}  // namespace

// A decimal number as the configuration writes it: optional sign and digits, reading stops at
// the first other character, no digits give 0.
static long ConfigNumber(const char *szValue)
{
    return strtol(szValue, nullptr, 10);
}

static void StoreValue(const ConfigToken &token, const char *szValue)
{
    if (token.pnInt != nullptr) {
        const long nValue = ConfigNumber(szValue);
        *token.pnInt = nValue > INT_MAX ? INT_MAX : nValue < INT_MIN ? INT_MIN
                                                                     : static_cast<int>(nValue);
    } else if (token.pusShort != nullptr) {
        // The port: a value outside 1 to 65535 would listen on some other port than the one
        // written, so it is reported and the earlier value kept.
        const long nValue = ConfigNumber(szValue);
        if (nValue < 1 || nValue > UINT16_MAX) {
            Print("Bad port .....: %s outside 1 to 65535 (port stays %u)", szValue,
                  static_cast<unsigned>(*token.pusShort));
            return;
        }
        *token.pusShort = static_cast<uint16_t>(nValue);
    } else if (token.pszString != nullptr) {
        const size_t nLength = strlen(szValue);
        if (nLength >= SETTING_TEXT_SIZE) {
            // A cut path or word would mean something else: keep the earlier value.
            Print("Too long .....: %s value of %zu characters ignored (at most %d)",
                  token.pszToken, nLength, SETTING_TEXT_SIZE - 1);
            return;
        }
        memcpy(token.pszString, szValue, nLength + 1);
    } else if (token.pastrArray != nullptr) {
        const int nCount = token.pastrArray->GetSize();
        token.pastrArray->SetSize(nCount + 1);
        token.pastrArray->SetAt(nCount, szValue);
    }
}

// Reads one line without its line end into strLine; false at the end of the file. Only the
// first CONFIG_LINE_MAX + 1 characters are kept: enough to tell that a line is too long.
static bool ReadConfigLine(FILE *fp, std::string &strLine)
{
    strLine.clear();
    char szPiece[CONFIG_LINE_MAX + 1];
    bool bRead = false;
    while (fgets(szPiece, sizeof szPiece, fp) != nullptr) {
        bRead = true;
        size_t nLength = strlen(szPiece);
        const bool bEnd = nLength > 0 && szPiece[nLength - 1] == '\n';
        if (bEnd)
            nLength--;
        if (strLine.size() <= CONFIG_LINE_MAX)
            strLine.append(szPiece, nLength);
        if (bEnd)
            break;
    }
    return bRead;
}

// Removes trailing white space: blanks and the carriage return of a CRLF line end are never
// part of a value.
static void TrimRight(std::string &strText)
{
    size_t nLength = strText.size();
    while (nLength > 0 && isspace(static_cast<unsigned char>(strText[nLength - 1])))
        nLength--;
    strText.resize(nLength);
}

static void ParseConfigLine(const char *szLine, const ConfigToken *pTokens, size_t nTokens)
{
    for (size_t i = 0; i < nTokens; i++) {
        const size_t nToken = strlen(pTokens[i].pszToken);
        if (strncmp(szLine, pTokens[i].pszToken, nToken) != 0 ||
            !isspace(static_cast<unsigned char>(szLine[nToken])))
            continue;
        const char *pValue = szLine + nToken;
        while (isspace(static_cast<unsigned char>(*pValue)))
            pValue++;
        if (*pValue != '\0')
            StoreValue(pTokens[i], pValue);
        return;
    }
}

// A client wildcard as a regular expression: '*' matches anything, and the characters that would
// otherwise act as expression syntax (. ^ $ + ? ( ) [ { and the backslash) stand for themselves.
// Every other character is copied as it is, '|', ']' and '}' among them: ']' and '}' still match
// themselves (nothing can open a bracket or a count), but '|' stays an alternation, so anchored as
// "^a|b$" the wildcard "a|b" allows every subject that begins with "a" and every one that ends
// with "b".
static std::string WildcardToRegexp(const char *szWildcard)
{
    std::string strRegexp;
    for (const char *p = szWildcard; *p != '\0'; p++) {
        if (*p == '*') {
            strRegexp += ".*";
            continue;
        }
        if (strchr(".^$+?()[{\\", *p) != nullptr)
            strRegexp += '\\';
        strRegexp += *p;
    }
    return strRegexp;
}

static void ApplySSLModeString()
{
    char szWord[SETTING_TEXT_SIZE];
    size_t i = 0;
    for (; m_szSSLModeString[i] != '\0'; i++)
        szWord[i] = static_cast<char>(tolower(static_cast<unsigned char>(m_szSSLModeString[i])));
    szWord[i] = '\0';

    if (strcmp(szWord, "1") == 0 || strcmp(szWord, "true") == 0)
        m_nSSLMode = SSL_ON;
    else if (strcmp(szWord, "0") == 0 || strcmp(szWord, "false") == 0)
        m_nSSLMode = SSL_OFF;
    else if (strcmp(szWord, "required") == 0 || strcmp(szWord, "force") == 0)
        m_nSSLMode = SSL_REQUIRED;
    else if (szWord[0] != '\0')
        Print("Bad SSL mode .: %s (SSL stays %s)", m_szSSLModeString,
              m_nSSLMode == SSL_OFF ? "off" : m_nSSLMode == SSL_ON ? "on" : "required");
    memcpy(m_szSSLModeString, szWord, i + 1);
}

// The umask with the base taken from its prefix ("0x" hexadecimal, "0" octal, else decimal);
// -1 (leave the umask alone) when anything follows the number or no number is there.
static void ApplyUmaskString()
{
    if (m_szUmask[0] == '\0')
        return;
    char *pEnd = nullptr;
    errno = 0;
    const long nValue = strtol(m_szUmask, &pEnd, 0);
    if (pEnd == m_szUmask || *pEnd != '\0' || errno == ERANGE || nValue < INT_MIN ||
        nValue > INT_MAX) {
        m_nUmask = UMASK_UNSET;
        Print("Bad umask ....: %s (umask left alone)", m_szUmask);
        return;
    }
    m_nUmask = static_cast<int>(nValue);
}

void ConfigFile(const char *szExe, const char *szConfigFile)
{
    std::string strPath;
    if (const char *pSlash = szExe != nullptr ? strrchr(szExe, '/') : nullptr)
        strPath.assign(szExe, pSlash + 1 - szExe);
    strPath += szConfigFile;
    Print("Filename .....: %s", strPath.c_str());

    const std::unique_ptr<FILE, ConfigFileCloser> fp(fopen(strPath.c_str(), "re"));
    if (!fp) {
        Print("Not opened ...: %s", strerror(errno));
        return;
    }

    if (!m_pastrAcceptHosts)
        m_pastrAcceptHosts = std::make_unique<CTransStringArray>();
    CTransStringArray astrSSLClients;
    CTransStringArray astrSSLClientREs;
    const ConfigToken aTokens[] = {
        {"DEBUG", &m_nTraceLevel, nullptr, nullptr, nullptr},
        {"PORT_NO", nullptr, &m_wPortNo, nullptr, nullptr},
        {"TMP_DIR", nullptr, nullptr, m_szTmp, nullptr},
        {"LOCAL_BIND", &m_nLocalBind, nullptr, nullptr, nullptr},
        {"ACCEPT_HOST", nullptr, nullptr, nullptr, m_pastrAcceptHosts.get()},
        {"AUTH_CERT", nullptr, nullptr, nullptr, &m_astrAuthServerCerts},
        {"SSL", nullptr, nullptr, m_szSSLModeString, nullptr},
        {"SSL_CERT", nullptr, nullptr, m_szSSLCertificate, nullptr},
        {"SSL_KEY", nullptr, nullptr, m_szSSLPrivateKey, nullptr},
        {"SSL_CA", nullptr, nullptr, nullptr, &m_astrSSLTrustedCACerts},
        {"SSL_CLIENT", nullptr, nullptr, nullptr, &astrSSLClients},
        {"SSL_CLIENT_REGEXP", nullptr, nullptr, nullptr, &astrSSLClientREs},
        {"SSL_CRL", nullptr, nullptr, nullptr, &m_astrSSLCRLs},
        {"UMASK", nullptr, nullptr, m_szUmask, nullptr},
    };

    std::string strLine;
    while (ReadConfigLine(fp.get(), strLine)) {
        TrimRight(strLine);
        Print("Entry ........: %s", strLine.c_str());
        if (strLine.size() > CONFIG_LINE_MAX) {
            Print("Too long .....: line ignored (at most %zu characters)", CONFIG_LINE_MAX);
            continue;
        }
        ParseConfigLine(strLine.c_str(), aTokens, sizeof aTokens / sizeof aTokens[0]);
    }

    ApplySSLModeString();

    // The file's own expressions come first, then the wildcards in file order.
    for (int i = 0; i < astrSSLClients.GetSize(); i++) {
        const std::string strRegexp = WildcardToRegexp(astrSSLClients.GetAt(i).Data());
        astrSSLClientREs.SetAt(astrSSLClientREs.GetSize(), strRegexp.c_str());
    }
    // The parentheses keep an alternation inside the anchors: "a|b" must not allow "a/CN=x".
    for (int i = 0; i < astrSSLClientREs.GetSize(); i++) {
        const std::string strAnchored = "^(" + std::string(astrSSLClientREs.GetAt(i).Data()) + ")$";
        AddSSLClientRegexp(strAnchored.c_str());
    }

    ApplyUmaskString();
}
