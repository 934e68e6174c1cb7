// Independent computations with OpenSSL for the differential tests. Each lives in its own source file: the
// low-level Blowfish calls are deprecated, and OpenSSL's MD5 header declares a function named like our class.
#pragma once

#include <vector>

// OpenSSL's Blowfish in CBC mode over data, keyed with keyLen bytes at key, chaining from the 8 bytes at iv.
std::vector<unsigned char> ReferenceBlowfishCbc(const unsigned char *key, int keyLen, const unsigned char *iv,
                                                std::vector<unsigned char> data, bool encrypt);

// OpenSSL's MD5 (through EVP) of the given bytes.
std::vector<unsigned char> ReferenceMd5(const std::vector<unsigned char> &bytes);
