// What an Authorization Server does for a console that sends a signed script: the SHA-1 signature
// (lower-case hexadecimal) over the header the agent rebuilds and the script's lines, made with one
// of the test CA's Authorization Server keys.
#pragma once

#include "crypto/Signature.h"

#include <ctime>
#include <string>
#include <vector>

struct ScriptHeader {
    std::string strServer;  // the agent's certificate name on a TLS connection, else empty
    std::string strUser = "operator";
    std::string strConsole = "CONSOLE1";  // the console's computer text up to " ("
    unsigned nTime = 0;                   // the console's time of signing
    std::string strAction = "Run";
    std::string strSource = "cleanup.sh";
};

// The signature, or an empty text when the key file does not load.
inline std::string SignScript(const std::string &strKeyFile, const ScriptHeader &h,
                              const std::vector<std::string> &lines)
{
    char szDate[64];
    const time_t t = h.nTime;
    struct tm utc {};
    gmtime_r(&t, &utc);
    strftime(szDate, sizeof szDate, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::vector<std::string> all = {"Server: " + h.strServer,     "Server-Type: UNIX (Solaris)",
                                    "Username: " + h.strUser,     "Console: " + h.strConsole,
                                    std::string("Date: ") + szDate, "Action: " + h.strAction,
                                    "Script: " + h.strSource,     ""};
    all.insert(all.end(), lines.begin(), lines.end());
    CTransStringArray data;
    for (size_t i = 0; i < all.size(); ++i)
        data.SetAt(int(i), all[i].c_str());
    CSignature signer;
    CTransString strError, strSignature;
    if (!signer.LoadPrivateKey(strKeyFile.c_str(), strError))
        return "";
    signer.Sign(data, strSignature);
    return strSignature.Data() ? strSignature.Data() : "";
}
