#pragma once

#include <string>

/** The self-signed certificate and key that every peer connection of a manager presents in its DTLS
    handshakes, as PEM text. */
struct DtlsCertificate
{
    std::string certificatePem; ///< as written by PEM_write_bio_X509
    std::string privateKeyPem;  ///< unencrypted, as written by PEM_write_bio_PrivateKey

    bool isComplete() const noexcept { return ! certificatePem.empty() && ! privateKeyPem.empty(); }
};

namespace dtlscertificate
{
constexpr int rsaKeyBits = 2048;
constexpr long validitySeconds = 365L * 24 * 60 * 60;
constexpr const char* commonName = "OrvanePelko";

/** Makes an RSA key and a self-signed X.509 certificate for it (serial 1, CN "OrvanePelko" as subject and
    issuer, valid from now for exactly 365 days, SHA-256 signature, no extensions). Logs "WebRTC: DTLS
    certificate generated" on success. When a libcrypto step fails it logs an error line naming the step
    and returns both texts empty. keyBits exists for tests that need a failing key generation. */
DtlsCertificate generate (int keyBits = rsaKeyBits);
} // namespace dtlscertificate
