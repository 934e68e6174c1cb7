// The work each cipher benchmark does, shared by our side and OpenSSL's so that both measure the same thing.
#pragma once

#include <cstddef>

namespace cipherbench {

constexpr int kBulkBytes = 16 * 1024;   // a large message body
constexpr int kMessageBytes = 64;       // a short message, enciphered under a fresh schedule as callers do
constexpr std::size_t kKeyBytes = 39;   // a key text, as the per-message keys are built from
constexpr int kShortText = 39;          // a key-text-sized Digest input
constexpr int kLongText = 8 * 1024;     // a long Digest input (16 KiB once widened)

}  // namespace cipherbench
