// The op-code table: for every console op code, its security gate class, its handler and its trace
// name, in one place (Dispatch.cpp).
//
// Rules callers rely on:
//  - DispatchRow answers for every 32-bit op code. Codes without a handler of their own (0, the
//    unnamed and unserved codes, everything above 38) get a protected row whose handler is
//    NotSupported, so an unknown op is never more open than a known one.
//  - GateDecision is the whole security gate for a connection without TLS: open ops pass; encrypted
//    ops need level 2 or more; protected ops need the login (3), then level 2 or more, then a mode
//    that does not require TLS, checked in that order. A connection on TLS skips the gate entirely.
#pragma once

#include "common/Config.h"

#include <cstddef>

class CSession;
class CSvrTrans;

enum GateClass : unsigned char {
    GATE_OPEN,       // no check
    GATE_ENCRYPTED,  // level 2 or more, no login needed (the challenge and response themselves)
    GATE_PROTECTED,  // login, level 2 or more, and TLS unless the mode allows plain requests
};

// What the gate decided; the refusal codes are those of the refusal reply.
enum GateRefusal {
    GATE_PASS = -1,
    REFUSE_UNAUTHENTICATED = 0,
    REFUSE_UNENCRYPTED = 1,
    REFUSE_SSL_REQUIRED = 2,
};

struct OpRow {
    unsigned nOpCode;
    GateClass eGate;
    // Every handler is reached through the same signature; closeChannel is set only by handlers
    // that end the session.
    void (*pfnHandler)(CSession &session, CSvrTrans &request, unsigned &closeChannel);
    const char *szName;  // for log lines: the op code's name, or "(none)"
};

// The highest op code with a row of its own.
constexpr unsigned DISPATCH_OP_MAX = 38;

const OpRow &DispatchRow(unsigned nOpCode);
// The rows of op codes 0 to DISPATCH_OP_MAX, in op-code order (for tests and the fuzz target).
const OpRow *DispatchTable(size_t &nRows);

GateRefusal GateDecision(GateClass eGate, unsigned nAuthenticated, unsigned nEncrypt, SSL_SETTING eMode);
