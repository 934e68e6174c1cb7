// The agent's settings and the reader of its configuration file "TalvikJOMAgent.cfg".
//
// The file holds one setting a line: a keyword at the very first character (case-sensitive),
// white space, then the value. There is no comment syntax; a line that matches no keyword is
// ignored. Trailing white space (a CRLF line end included) is not part of a value. A repeated
// text or number key replaces the earlier value, a repeated list key appends. A text value of
// more than 511 characters, or a line of more than 1023, is reported and leaves the setting as
// it was.
//
// Rules callers rely on:
//  - The settings are program-wide globals, filled once at start-up before the command line is
//    parsed (options override the file). Only m_nTraceLevel changes later.
//  - SSLMode() is SSL_ON unless the file says otherwise; the whitelist and the umask value exist
//    only after ConfigFile has read an existing file.
//  - IsSSLClientCertificateAllowed: with no whitelist entry configured every certificate passes;
//    once entries are configured a subject passes only when it matches one whole entry, so a
//    whitelist whose entries all failed to compile lets nothing through.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/TransString.h"

enum SSL_SETTING {
    SSL_OFF = 0,       // no SSL
    SSL_ON = 1,        // SSL offered, plain requests accepted
    SSL_REQUIRED = 2,  // requests without SSL are refused
};

// Bytes of every text setting: at most 511 characters and the NUL.
constexpr int SETTING_TEXT_SIZE = 512;

extern int m_nTraceLevel;                       // DEBUG, option -D, the trace switch request
extern char m_szExe[SETTING_TEXT_SIZE];         // program path as invoked
extern char m_szCwd[SETTING_TEXT_SIZE];         // working directory at start-up
extern char m_szDir[SETTING_TEXT_SIZE];         // per-host script directory
extern char m_szTmp[SETTING_TEXT_SIZE];         // TMP_DIR
extern char m_szMACAddress[64];                 // MAC text or "<unknown>"
extern int m_nLocalBind;                        // LOCAL_BIND
extern int m_nUmask;                            // UMASK as a number; -1 leaves the umask alone
extern char m_szUmask[SETTING_TEXT_SIZE];       // UMASK as written
extern uint16_t m_wPortNo;                      // PORT_NO, option -P
extern std::unique_ptr<CTransStringArray> m_pastrAcceptHosts;  // ACCEPT_HOST (appended)
extern SSL_SETTING m_nSSLMode;                  // SSL, parsed after the file
extern char m_szSSLModeString[SETTING_TEXT_SIZE];  // SSL as written
extern char m_szSSLCertificate[SETTING_TEXT_SIZE]; // SSL_CERT
extern char m_szSSLPrivateKey[SETTING_TEXT_SIZE];  // SSL_KEY
extern CTransStringArray m_astrSSLTrustedCACerts;  // SSL_CA (appended)
extern CTransStringArray m_astrAuthServerCerts;    // AUTH_CERT (appended)
extern CTransStringArray m_astrSSLCRLs;            // SSL_CRL (appended)

// One compiled whitelist expression, freed with its holder.
struct SSLClientRegexpFree {
    void operator()(regex_t *pRegexp) const;
};
using SSLClientRegexpPtr = std::unique_ptr<regex_t, SSLClientRegexpFree>;
extern std::vector<SSLClientRegexpPtr> m_aSSLClientRegexps;  // the compiled whitelist
// Two counts of the whitelist: the entries that compiled (m_aSSLClientRegexps holds them) and the
// entries configured, compiled or not. The second decides whether the whitelist is in force: once
// any entry is configured, only a subject that a compiled entry matches is allowed, even when none
// compiled (a broken whitelist refuses everyone rather than admitting everyone).
extern uint32_t m_nSSLClientRegexps;   // entries that compiled
extern uint32_t m_nSSLClientEntries;   // entries configured

// Reads the configuration file szConfigFile from the directory of szExe (the current directory
// when szExe holds no '/') into the settings, reporting every line with Print. A missing file
// leaves every setting as it was.
void ConfigFile(const char *szExe, const char *szConfigFile);

// Restores every setting that the configuration file fills (and the SSL mode, the umask value
// and the whitelist derived from it) to its initial value; an existing accept-host list is
// emptied. Used before reading the file again, and by tests between cases. Leaves the program
// path, the directories, the MAC address and the log alone.
void ResetConfigSettings();

SSL_SETTING SSLMode();

// Compiles one whitelist entry (POSIX extended, case-insensitive) and adds it; an entry that does
// not compile is reported with Print and left out, but still counts as configured.
void AddSSLClientRegexp(const char *szRegexp);

// True when the subject text of a client certificate (its one-line form, e.g.
// "/C=GB/O=Example/CN=agent7") may connect; see the rules above.
unsigned IsSSLClientCertificateAllowed(const char *szCertificateName);
