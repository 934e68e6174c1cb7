// OpenSSL's MD5 as the reference for our digest, kept apart from crypto/MD5.h (see OpenSSLReference.h).
#include "OpenSSLReference.h"

#include <openssl/evp.h>

std::vector<unsigned char> ReferenceMd5(const std::vector<unsigned char> &bytes)
{
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1)
        return {};
    digest.resize(size);
    return digest;
}
