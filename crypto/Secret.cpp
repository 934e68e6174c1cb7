/*
 * Forwards only a non-null pointer with a non-zero count to the library's cleanse routine.
 */
#include "crypto/Secret.h"

#include <openssl/crypto.h>

void WipeSecret(void *pData, size_t nBytes)
{
    if (pData && nBytes)
        OPENSSL_cleanse(pData, nBytes);
}
