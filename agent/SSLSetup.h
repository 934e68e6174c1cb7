// Deciding once, at server start, whether consoles may start SSL, and loading the Authorization
// Server certificates whose script signatures the agent trusts.
//
// Rules callers rely on:
//  - SetUpSSL prints the "SSL" block and, only when SSL is available, the "Trusted Authorization
//    Servers" block. Afterwards SSLCore().Available() tells whether consoles can start SSL, and
//    the signing-certificate list holds exactly the certificates that loaded, in configuration
//    order. Without SSL no Authorization Server certificate is loaded.
//  - Nothing here is fatal: a context that could not be completed is dropped whole (never a
//    context missing a CA file or revocation list), and a certificate that does not load is
//    reported and skipped.
#pragma once

#include "common/TransString.h"

// 1 when the configuration names everything SSL needs; otherwise 0 and strReason names the
// first thing missing.
unsigned ShouldTrySSL(CTransString &strReason);

// Replaces strError by itself, a newline and "(When loading file <szFilename>)".
void AppendFilename(CTransString &strError, const char *szFilename);

void SetUpSSL();
