#pragma once

#include <string>

namespace rtc::test
{

struct PemPair
{
    std::string certificate;
    std::string key;
};

/** A certificate made the way the WebRTC manager makes its own: RSA 2048, serial 1, CN "OrvanePelko",
    365 days, SHA-256. Made once per process (RSA key generation is slow) and shared. */
const PemPair& managerStyleCertificate();

/** A fresh self-signed ECDSA P-256 certificate. */
PemPair makeEcCertificate();

/** A self-signed ECDSA certificate for a TLS server known as `dnsName` (subjectAltName DNS entry). */
PemPair makeServerCertificate (const std::string& dnsName);

/** The key of `pair`, encrypted with AES-256-CBC under `passPhrase`. */
std::string encryptKey (const PemPair& pair, const std::string& passPhrase);

} // namespace rtc::test
