// Lines about security events: logins that succeed or fail, requests the gate refuses, consoles the
// allowed-host list turns away.
//
// Rules callers rely on:
//  - A line is always written (whatever the trace level), as "Security: <peer> - <text>", where peer
//    is the console's address; callers never put a key, key text or challenge into the text.
//  - One peer address gets at most SECURITY_LOG_BURST lines a second; further lines in that second
//    are counted, and the peer's next written line says how many were left out. A hostile peer can so
//    not flood the log, and quiet peers are never held back by a noisy one.
#pragma once

constexpr int SECURITY_LOG_BURST = 3;

void SecurityLog(const char *szPeer, const char *pFormat, ...) __attribute__((format(printf, 2, 3)));
