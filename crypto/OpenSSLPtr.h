// Owning holders for the library's handles: OpenSSLPtr<T> is a std::unique_ptr whose deleter
// calls the library's own free function for T.
//
// Rules callers rely on:
//  - One overload per handle type; a type without one does not compile, so a handle is never
//    released with the wrong function.
//  - Only the overloads a program really uses are linked: this header adds no library dependency
//    of its own (a user of the certificate functions alone need not link the TLS library).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

struct OpenSSLFree {
    void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
    void operator()(SSL *p) const { SSL_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
    void operator()(X509_NAME *p) const { X509_NAME_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(X509_REVOKED *p) const { X509_REVOKED_free(p); }
    void operator()(ASN1_TIME *p) const { ASN1_TIME_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIO_METHOD *p) const { BIO_meth_free(p); }
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
    void operator()(char *p) const { OPENSSL_free(p); }
};
template <class T> using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;
