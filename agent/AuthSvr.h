// The agent's client of an Authorization Server, used once, by the installation-key mode (-I):
// connect, then trade an installation key for a domain's security key.
//
// Rules callers rely on:
//  - Error texts go into the caller's 512-byte buffers; results are 1 for success, 0 otherwise.
//  - UseInstallKey yields the key text, its slot, the domain ID and the domain name as the
//    server sent them; the caller checks them before storing anything.
#pragma once

class CAuthSvr {
public:
    unsigned Connect(const char *strHostName, const char *strPortNumber, char *strError);
    unsigned UseInstallKey(const char *strInstKey, char *strRealKey, int &nKey, unsigned &nDomainID,
                           char *strDomain, char *strError);
};

// The one Authorization Server client of the process.
CAuthSvr *AuthSvr();
