#include "agent/AuthSvr.h"

#include <cstdio>

// Placeholder until the Authorization Server client is built: every exchange fails clearly.
static const char kNotBuilt[] = "Authorization Server client not built";

unsigned CAuthSvr::Connect(const char *, const char *, char *strError)
{
    snprintf(strError, 512, "%s", kNotBuilt);
    return 0;
}

unsigned CAuthSvr::UseInstallKey(const char *, char *, int &, unsigned &, char *, char *strError)
{
    snprintf(strError, 512, "%s", kNotBuilt);
    return 0;
}

CAuthSvr *AuthSvr()
{
    static CAuthSvr theAuthServer;
    return &theAuthServer;
}
