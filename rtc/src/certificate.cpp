/*
 * Builds and holds the DTLS certificate and private key through OpenSSL, either loaded from PEM
 * text or files or freshly generated as a self-signed P-256 certificate, and renders certificate
 * fingerprints as colon-separated uppercase hex. Each entry point clears or drains the OpenSSL
 * error queue, so a failure throws an exception whose text lists the errors of that call.
 * Certificate owns both OpenSSL objects through OpenSslPtr and hands them out read-only.
 */
#include "certificate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace rtc::impl
{
namespace
{

OpenSslPtr<BIO> openPem (const std::string& textOrPath, const char* what)
{
    BIO* bio = nullptr;
    // Any argument containing a PEM armour line is taken as the text itself, and anything else is
    // opened as a file path. The memory BIO reads the string's own buffer, so the string must
    // outlive the returned BIO.
    if (textOrPath.find ("-----BEGIN") != std::string::npos)
        bio = BIO_new_mem_buf (textOrPath.data(), static_cast<int> (textOrPath.size()));
    else
        bio = BIO_new_file (textOrPath.c_str(), "r");
    if (! bio)
        throw std::invalid_argument (std::string ("Cannot open the DTLS ") + what + ": " +
                                     takeOpenSslErrors());
    return OpenSslPtr<BIO> (bio);
}

int passPhraseCallback (char* buffer, int size, int, void* userData)
{
    const auto* passPhrase = static_cast<const std::optional<std::string>*> (userData);
    // Returning 0 tells OpenSSL that no pass phrase is available, so an encrypted key then fails
    // to load. A phrase longer than the buffer OpenSSL offers is cut to that size.
    if (! passPhrase || ! *passPhrase || size <= 0)
        return 0;
    const auto length = std::min<std::size_t> ((*passPhrase)->size(), static_cast<std::size_t> (size));
    std::copy_n ((*passPhrase)->data(), length, buffer);
    return static_cast<int> (length);
}

const EVP_MD* digestFor (CertificateFingerprint::Algorithm algorithm)
{
    switch (algorithm)
    {
    case CertificateFingerprint::Algorithm::Sha1:
        return EVP_sha1();
    case CertificateFingerprint::Algorithm::Sha224:
        return EVP_sha224();
    case CertificateFingerprint::Algorithm::Sha256:
        return EVP_sha256();
    case CertificateFingerprint::Algorithm::Sha384:
        return EVP_sha384();
    case CertificateFingerprint::Algorithm::Sha512:
        return EVP_sha512();
    }
    // Reached only for a value outside the listed enumerators, which falls back to SHA-256.
    return EVP_sha256();
}

} // namespace

std::string takeOpenSslErrors()
{
    std::string text;
    // Drains the thread's whole OpenSSL error queue and joins the messages with "; ", so a later
    // call does not report these errors again.
    while (const auto code = ERR_get_error())
    {
        char buffer[256];
        ERR_error_string_n (code, buffer, sizeof (buffer));
        if (! text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string ("unknown error") : text;
}

Certificate::Certificate (OpenSslPtr<X509> x509, OpenSslPtr<EVP_PKEY> key)
    : mX509 (std::move (x509)), mKey (std::move (key))
{
}

std::shared_ptr<Certificate> Certificate::fromPem (const std::string& certificate, const std::string& key,
                                                   const std::optional<std::string>& passPhrase)
{
    // Clears errors left by earlier OpenSSL calls, so the exception text covers only this load.
    ERR_clear_error();
    auto certificateBio = openPem (certificate, "certificate");
    OpenSslPtr<X509> x509 (PEM_read_bio_X509 (certificateBio.get(), nullptr, nullptr, nullptr));
    if (! x509)
        throw std::invalid_argument ("Unusable DTLS certificate: " + takeOpenSslErrors());

    auto keyBio = openPem (key, "private key");
    // The callback receives a void*, so a local copy is passed instead of casting const away.
    auto passPhraseCopy = passPhrase;
    OpenSslPtr<EVP_PKEY> privateKey (
        PEM_read_bio_PrivateKey (keyBio.get(), nullptr, passPhraseCallback, &passPhraseCopy));
    if (! privateKey)
        throw std::invalid_argument ("Unusable DTLS private key: " + takeOpenSslErrors());

    // This returns 1 only when the key is the private half of the certificate's public key.
    if (X509_check_private_key (x509.get(), privateKey.get()) != 1)
        throw std::invalid_argument ("The DTLS private key does not match the certificate: " +
                                     takeOpenSslErrors());

    return std::make_shared<Certificate> (std::move (x509), std::move (privateKey));
}

std::shared_ptr<Certificate> Certificate::generate()
{
    ERR_clear_error();
    OpenSslPtr<EVP_PKEY> key (EVP_EC_gen ("P-256"));
    OpenSslPtr<X509> x509 (X509_new());
    if (! key || ! x509)
        throw std::runtime_error ("Cannot make a DTLS certificate: " + takeOpenSslErrors());

    unsigned char serial[8];
    if (RAND_bytes (serial, sizeof (serial)) != 1)
        throw std::runtime_error ("Cannot make a DTLS certificate: " + takeOpenSslErrors());
    // Eight random bytes form the serial. Clearing the top bit of the first byte keeps the
    // big-endian value positive.
    serial[0] &= 0x7F;
    BIGNUM* serialNumber = BN_bin2bn (serial, sizeof (serial), nullptr);
    // Each step runs only if the previous one succeeded. Version value 2 means X.509 v3. Validity
    // starts an hour in the past and ends 30 days ahead. Issuer equals subject because the
    // certificate is signed with its own key.
    const bool ok =
        serialNumber && BN_to_ASN1_INTEGER (serialNumber, X509_get_serialNumber (x509.get())) &&
        X509_set_version (x509.get(), 2) && X509_gmtime_adj (X509_getm_notBefore (x509.get()), -3600) &&
        X509_gmtime_adj (X509_getm_notAfter (x509.get()), 30L * 24 * 3600) &&
        X509_set_pubkey (x509.get(), key.get()) &&
        X509_NAME_add_entry_by_txt (X509_get_subject_name (x509.get()), "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*> ("orvane-rtc"), -1, -1, 0) &&
        X509_set_issuer_name (x509.get(), X509_get_subject_name (x509.get())) &&
        X509_sign (x509.get(), key.get(), EVP_sha256()) > 0;
    // Freed on both paths before the check. BN_to_ASN1_INTEGER has already copied the value into
    // the certificate.
    BN_free (serialNumber);
    if (! ok)
        throw std::runtime_error ("Cannot make a DTLS certificate: " + takeOpenSslErrors());
    return std::make_shared<Certificate> (std::move (x509), std::move (key));
}

CertificateFingerprint Certificate::fingerprint (CertificateFingerprint::Algorithm algorithm) const
{
    return fingerprintOf (mX509.get(), algorithm);
}

CertificateFingerprint fingerprintOf (X509* certificate, CertificateFingerprint::Algorithm algorithm)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A null certificate gets the same exception as a hashing failure.
    if (! certificate || X509_digest (certificate, digestFor (algorithm), digest, &length) != 1)
        throw std::runtime_error ("Cannot hash the certificate: " + takeOpenSslErrors());
    static constexpr char hex[] = "0123456789ABCDEF";
    CertificateFingerprint fingerprint;
    fingerprint.algorithm = algorithm;
    // Each byte becomes two hex digits plus a separator. For example, SHA-256's 32 bytes give 95
    // characters such as "AB:01:...:FF".
    fingerprint.value.reserve (length * 3);
    for (unsigned int i = 0; i < length; ++i)
    {
        if (i)
            fingerprint.value += ':';
        fingerprint.value += hex[digest[i] >> 4];
        fingerprint.value += hex[digest[i] & 0x0F];
    }
    return fingerprint;
}

} // namespace rtc::impl
