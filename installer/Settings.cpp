/*
 * Defines the program-wide settings with their initial values; ResetSettings puts back exactly
 * these values, so a setting added here must be added there too.
 */
#include "installer/Settings.h"

#include <initializer_list>

std::string szDirectory = kDefaultDirectory;
std::string szSecurityKey;
std::string szPort;
std::string szAgentCert;
std::string szAgentKey;
std::string szCACert;
std::string szASCert;
std::string szCRL;
int nAutostart = 1;
int nStartNow = 1;
int nKeyType = KEY_SECURITY;
int nSSL = 1;
int nForceSSL = 1;
int nCopySSLFiles = 1;

void ResetSettings()
{
    szDirectory = kDefaultDirectory;
    for (std::string *pText : {&szSecurityKey, &szPort, &szAgentCert, &szAgentKey, &szCACert, &szASCert, &szCRL})
        pText->clear();
    nAutostart = nStartNow = nSSL = nForceSSL = nCopySSLFiles = 1;
    nKeyType = KEY_SECURITY;
}
