// The challenge and response by which a console and the agent prove to each other that they hold the
// same security key, without sending it (ops 24 and 25, CSession::SvrChallenge and SvrResponse).
//
// Each side enciphers the other's random challenge with Blowfish under its own proof prefix, the key
// text and the key text's terminating zero byte; each checks the other's result. A successful pair
// logs the session in, and can give the connection two extra key texts (the salted digest of a
// prefix and a key) that encryption level 3 mixes into every later message key.
//
// Rules callers rely on:
//  - Op 25 is checked only against the challenge that a successful op 24 of the same session left
//    pending, and any op 25 uses it up: a recorded response never logs in a second time.
//  - The challenge comes from the kernel's random source; when that fails, op 24 fails.
//  - Key texts, Blowfish keys built from them and derived extra keys are wiped once used; none of them
//    is ever traced (the traces show "########").
//  - A console's challenge of more than CHALLENGE_MAX_BYTES, or not a whole number of 8-byte blocks,
//    or with a count past the bytes it carries, is refused.
#pragma once

#include <cstddef>

// Shared with every console: the prefixes of the agent's and the console's proofs. Never logged or
// sent.
extern const char szAgentProofPrefix[];    // "AgtPf"
extern const char szConsoleProofPrefix[];  // "ConPf"

// The longest console challenge the agent enciphers.
constexpr size_t CHALLENGE_MAX_BYTES = 1024;
