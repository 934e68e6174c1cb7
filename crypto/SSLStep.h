// What one step of a TLS handshake that its caller drives gave (CSSLConnection::HandshakeStep,
// CUniConn::ContinueSSL).
#pragma once

enum SSLStep {
    SSL_STEP_DONE,        // the handshake is complete
    SSL_STEP_WANT_READ,   // call again once the socket is readable
    SSL_STEP_WANT_WRITE,  // call again once the socket is writable
    SSL_STEP_FAILED,      // the handshake failed (the reason in the step's error text)
};
