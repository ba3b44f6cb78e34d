#pragma once

#include "opensslutil.hpp"
#include "rtc/description.hpp"

#include <optional>

namespace rtc::impl
{

/** The DTLS identity of a peer connection: an X.509 certificate and its private key. Immutable once made,
    so one instance may back several connections. */
class Certificate
{
public:
    /** Loads a certificate and its key, each given as PEM text or as the path of a PEM file. Throws
        std::invalid_argument when either cannot be read or the key does not belong to the certificate. */
    static std::shared_ptr<Certificate> fromPem (const std::string& certificate, const std::string& key,
                                                 const std::optional<std::string>& passPhrase);

    /** Makes a self-signed ECDSA P-256 certificate valid for 30 days, as browsers make their own. */
    static std::shared_ptr<Certificate> generate();

    X509* x509() const { return mX509.get(); }
    EVP_PKEY* privateKey() const { return mKey.get(); }

    CertificateFingerprint fingerprint (
        CertificateFingerprint::Algorithm algorithm = CertificateFingerprint::Algorithm::Sha256) const;

    Certificate (OpenSslPtr<X509> x509, OpenSslPtr<EVP_PKEY> key);

private:
    OpenSslPtr<X509> mX509;
    OpenSslPtr<EVP_PKEY> mKey;
};

/** The fingerprint of any certificate with the given hash (RFC 8122 section 5). */
CertificateFingerprint fingerprintOf (X509* certificate, CertificateFingerprint::Algorithm algorithm);

} // namespace rtc::impl
