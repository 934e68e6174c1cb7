// The installer's program-wide settings: filled by the options, then by the interactive steps, and
// read by the installation actions.
//
// Rules callers rely on:
//  - Every text holds at most kMaxText characters: longer option values and answers are refused
//    whole before they reach a setting.
//  - Once the options or the directory step have accepted it, szDirectory is absolute, holds no
//    control character and no single quote (it is written into configuration lines and into the
//    kit's start script), and szPort is a decimal number from 1 to 65535 written with "%u".
//  - szSecurityKey holds at most kMaxKey characters and never reaches any output: every line that
//    would show it prints kKeyMask.
//  - An empty SSL path leaves the configuration's existing setting for that file as it is.
#pragma once

#include <cstddef>
#include <string>

constexpr std::size_t kMaxText = 1023;  // longest option value, answer or setting text
constexpr std::size_t kMaxKey = 238;    // longest key the agent reads back as valid

constexpr const char *kDefaultDirectory = "/opt/Talvik/JOM";
constexpr const char *kDefaultPort = "7251";
constexpr const char *kKeyMask = "########";
constexpr const char *kConfigFile = "TalvikJOMAgent.cfg";
constexpr const char *kAgentProgram = "TalvikJOMAgent";
constexpr const char *kStartScript = "TalvikJOMStart";
constexpr const char *kArchive = "_data.0";

// nKeyType values.
enum KeyType { KEY_NONE = 0, KEY_SECURITY = 1, KEY_INSTALLATION = 2, KEY_SKIP = 9 };

extern std::string szDirectory;    // installation directory
extern std::string szSecurityKey;  // security key or installation key, as nKeyType says
extern std::string szPort;         // the agent's TCP port as decimal text
extern std::string szAgentCert;    // agent certificate file
extern std::string szAgentKey;     // agent private key file
extern std::string szCACert;       // CA certificate file
extern std::string szASCert;       // Authorization Server certificate file
extern std::string szCRL;          // certificate revocation list file
extern int nAutostart;             // start the agent when the system boots
extern int nStartNow;              // stop a running agent before, and start it after, the installation
extern int nKeyType;               // KEY_SECURITY, KEY_INSTALLATION or KEY_SKIP
extern int nSSL;                   // SSL support enabled
extern int nForceSSL;              // SSL enabled and enforced
extern int nCopySSLFiles;          // copy the SSL files into the installation directory

// Puts every setting back to its initial value (tests run several scans in one process).
void ResetSettings();
