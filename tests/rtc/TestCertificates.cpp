/*
 * Produces PEM certificates and keys for the tests with OpenSSL. Every certificate comes from one
 * self-signing routine, with serial 1, a validity of a given number of days from now, the subject
 * reused as issuer, an optional subjectAltName, and a SHA-256 signature. The manager-style RSA
 * certificate is made once and shared. EC certificates are fresh on each call, and a stored plain
 * key can be rewritten encrypted under a pass phrase.
 */
#include "TestCertificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace rtc::test
{
namespace
{

// Copies the memory BIO's contents into a string and frees the BIO, so callers hand over ownership
// of `bio`.
std::string takeText (BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data (bio, &data);
    std::string text (data, static_cast<std::size_t> (length));
    BIO_free (bio);
    return text;
}

std::string keyPem (EVP_PKEY* key, const EVP_CIPHER* cipher, const std::string& passPhrase)
{
    BIO* bio = BIO_new (BIO_s_mem());
    // A null cipher writes the key unencrypted, and the pass phrase is then not passed at all.
    auto* pass = cipher ? reinterpret_cast<unsigned char*> (const_cast<char*> (passPhrase.data())) : nullptr;
    PEM_write_bio_PrivateKey (bio, key, cipher, pass, static_cast<int> (passPhrase.size()), nullptr, nullptr);
    return takeText (bio);
}

PemPair selfSigned (EVP_PKEY* key, const char* commonName, long days, const char* subjectAltName = nullptr)
{
    X509* x509 = X509_new();
    ASN1_INTEGER_set (X509_get_serialNumber (x509), 1);
    X509_gmtime_adj (X509_getm_notBefore (x509), 0);
    // The validity is given in seconds, so 365 days becomes 365 × 86400 = 31,536,000 seconds from
    // now.
    X509_gmtime_adj (X509_getm_notAfter (x509), days * 24 * 3600);
    X509_set_pubkey (x509, key);
    X509_NAME* name = X509_get_subject_name (x509);
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*> (commonName),
                                -1, -1, 0);
    // Issuer equals subject, which is what makes the certificate self-signed.
    X509_set_issuer_name (x509, name);
    if (subjectAltName)
    {
        X509V3_CTX context;
        X509V3_set_ctx_nodb (&context);
        // Both issuer and subject in the context are this certificate, which is needed to build
        // the extension from the config text, for example "DNS:localhost".
        X509V3_set_ctx (&context, x509, x509, nullptr, nullptr, 0);
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid (nullptr, &context, NID_subject_alt_name, subjectAltName);
        X509_add_ext (x509, extension, -1);
        X509_EXTENSION_free (extension);
    }
    if (X509_sign (x509, key, EVP_sha256()) <= 0)
        throw std::runtime_error ("cannot sign the test certificate");

    PemPair pair;
    BIO* bio = BIO_new (BIO_s_mem());
    PEM_write_bio_X509 (bio, x509);
    pair.certificate = takeText (bio);
    pair.key = keyPem (key, nullptr, {});
    X509_free (x509);
    return pair;
}

EVP_PKEY* readKey (const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf (pem.data(), static_cast<int> (pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey (bio, nullptr, nullptr, nullptr);
    BIO_free (bio);
    if (! key)
        throw std::runtime_error ("cannot read the test key");
    return key;
}

} // namespace

const PemPair& managerStyleCertificate()
{
    // Static local initialisation runs the lambda once per process, even when several threads ask
    // at once.
    static const PemPair pair = []
    {
        EVP_PKEY* key = EVP_PKEY_Q_keygen (nullptr, nullptr, "RSA", size_t{2048});
        auto made = selfSigned (key, "OrvanePelko", 365);
        EVP_PKEY_free (key);
        return made;
    }();
    return pair;
}

PemPair makeEcCertificate()
{
    EVP_PKEY* key = EVP_EC_gen ("P-256");
    auto made = selfSigned (key, "peer", 30);
    EVP_PKEY_free (key);
    return made;
}

PemPair makeServerCertificate (const std::string& dnsName)
{
    EVP_PKEY* key = EVP_EC_gen ("P-256");
    // The temporary "DNS:" string lives until the end of the full expression, so its `c_str` stays
    // valid throughout `selfSigned`.
    auto made = selfSigned (key, dnsName.c_str(), 30, ("DNS:" + dnsName).c_str());
    EVP_PKEY_free (key);
    return made;
}

std::string encryptKey (const PemPair& pair, const std::string& passPhrase)
{
    EVP_PKEY* key = readKey (pair.key);
    // Reads the plain PEM key back and writes it again under AES-256-CBC, leaving the certificate
    // untouched.
    auto encrypted = keyPem (key, EVP_aes_256_cbc(), passPhrase);
    EVP_PKEY_free (key);
    return encrypted;
}

} // namespace rtc::test
