/*
 * Gives OpenSSL handles unique ownership. OpenSslDeleter has one call operator per handle type, so
 * OpenSslPtr<T> frees each handle with its matching OpenSSL free function when it goes away.
 * takeOpenSslErrors turns the thread's pending errors into message text.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace rtc::impl
{

struct OpenSslDeleter
{
    void operator() (X509* p) const { X509_free (p); }
    void operator() (EVP_PKEY* p) const { EVP_PKEY_free (p); }
    void operator() (BIO* p) const { BIO_free (p); }
    void operator() (SSL_CTX* p) const { SSL_CTX_free (p); }
    void operator() (SSL* p) const { SSL_free (p); }
    void operator() (X509_NAME* p) const { X509_NAME_free (p); }
    void operator() (EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free (p); }
};

template <typename T> using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter>;

/** Takes and clears the calling thread's OpenSSL error queue, for a message. */
std::string takeOpenSslErrors();

} // namespace rtc::impl
