/*
 * Generates a self-signed certificate and key for DTLS with libcrypto and returns both as PEM
 * text. makeCertificate runs the steps in order and throws a Failure naming the first one that
 * fails, while unique_ptrs holding OpenSSL free functions release the key, certificate and BIOs on
 * every path. generate catches that, logs the step with OpenSSL's queued reasons, and returns an
 * empty result.
 */
#include "webrtc/DtlsCertificate.h"

#include "core/Log.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace
{
// Lets unique_ptr call the matching OpenSSL free function, so every object is released even when a
// later step throws.
template <typename T, void (*Free) (T*)> struct OpenSslDeleter
{
    void operator() (T* object) const { Free (object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

/** A failed step: the step's name and OpenSSL's queued reasons. */
struct Failure
{
    const char* step;
};

void require (bool ok, const char* step)
{
    if (! ok)
        throw Failure{step};
}

juce::String openSslErrors()
{
    juce::String text;
    // ERR_get_error removes each entry as it reads it, so the queue is empty afterwards and a
    // second call reports "no reason given".
    while (const auto code = ERR_get_error())
    {
        char buffer[256];
        ERR_error_string_n (code, buffer, sizeof (buffer));
        text << (text.isEmpty() ? "" : "; ") << buffer;
    }
    return text.isEmpty() ? juce::String ("no reason given") : text;
}

/** The whole content of a memory BIO as text. */
std::string memoryText (BIO* bio)
{
    char* data = nullptr;
    // The pointer refers into the BIO's own buffer, so the text is copied into a string before the
    // BIO is freed.
    const auto length = BIO_get_mem_data (bio, &data);
    return length > 0 && data != nullptr ? std::string (data, static_cast<std::size_t> (length))
                                         : std::string();
}

DtlsCertificate makeCertificate (int keyBits)
{
    KeyPtr key (EVP_PKEY_Q_keygen (nullptr, nullptr, "RSA", static_cast<size_t> (keyBits)));
    require (key != nullptr, "EVP_PKEY_Q_keygen");

    CertificatePtr certificate (X509_new());
    require (certificate != nullptr, "X509_new");
    auto* const x509 = certificate.get();
    require (ASN1_INTEGER_set (X509_get_serialNumber (x509), 1) == 1, "ASN1_INTEGER_set");

    // Both ends from one reading of the clock, so that the validity is exactly 365 days.
    auto now = std::time (nullptr);
    // Offsets of 0 days and 0 seconds start validity at now; notAfter adds validitySeconds,
    // 31,536,000 seconds.
    require (X509_time_adj_ex (X509_getm_notBefore (x509), 0, 0, &now) != nullptr, "notBefore");
    require (X509_time_adj_ex (X509_getm_notAfter (x509), 0, dtlscertificate::validitySeconds, &now) !=
                 nullptr,
             "notAfter");
    require (X509_set_pubkey (x509, key.get()) == 1, "X509_set_pubkey");

    auto* const name = X509_get_subject_name (x509);
    require (X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*> (dtlscertificate::commonName),
                                         -1, -1, 0) == 1,
             "X509_NAME_add_entry_by_txt");
    // Issuer equals subject, which together with signing by the certificate's own key makes it
    // self-signed.
    require (X509_set_issuer_name (x509, name) == 1, "X509_set_issuer_name");
    // Signing comes last because the signature covers every field set above.
    require (X509_sign (x509, key.get(), EVP_sha256()) > 0, "X509_sign");

    DtlsCertificate result;
    BioPtr certificateBio (BIO_new (BIO_s_mem()));
    require (certificateBio != nullptr && PEM_write_bio_X509 (certificateBio.get(), x509) == 1,
             "PEM_write_bio_X509");
    result.certificatePem = memoryText (certificateBio.get());

    BioPtr keyBio (BIO_new (BIO_s_mem()));
    require (keyBio != nullptr && PEM_write_bio_PrivateKey (keyBio.get(), key.get(), nullptr, nullptr, 0,
                                                            nullptr, nullptr) == 1,
             "PEM_write_bio_PrivateKey");
    result.privateKeyPem = memoryText (keyBio.get());

    require (result.isComplete(), "reading the PEM text");
    return result;
}
} // namespace

namespace dtlscertificate
{
DtlsCertificate generate (int keyBits)
{
    // Clears reasons left by earlier calls, so a failure log lists only this generation's errors.
    ERR_clear_error();
    try
    {
        auto result = makeCertificate (keyBits);
        logMessage ("WebRTC: DTLS certificate generated");
        return result;
    }
    catch (const Failure& failure)
    {
        logError ("WebRTC: DTLS certificate generation failed at " + juce::String (failure.step) + ": " +
                  openSslErrors());
    }
    catch (const std::exception& e)
    {
        logError ("WebRTC: DTLS certificate generation failed: " + juce::String (e.what()));
    }
    // Both texts are empty, so isComplete() is false for the caller.
    return {};
}
} // namespace dtlscertificate
