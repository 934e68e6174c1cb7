// OpenSSL's low-level Blowfish serves as the reference for our cipher; it is deprecated, so test code only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "OpenSSLReference.h"

#include <algorithm>

#include <openssl/blowfish.h>

std::vector<unsigned char> ReferenceBlowfishCbc(const unsigned char *key, int keyLen, const unsigned char *iv,
                                                std::vector<unsigned char> data, bool encrypt)
{
    BF_KEY schedule;
    BF_set_key(&schedule, keyLen, key);
    unsigned char chain[8];
    std::copy(iv, iv + 8, chain);
    BF_cbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &schedule, chain,
                   encrypt ? BF_ENCRYPT : BF_DECRYPT);
    return data;
}
