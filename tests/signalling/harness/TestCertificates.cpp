#include "harness/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace
{
struct KeyDeleter
{
    void operator() (EVP_PKEY* key) const { EVP_PKEY_free (key); }
};
struct CertDeleter
{
    void operator() (X509* cert) const { X509_free (cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check (bool ok, const char* what)
{
    if (! ok)
        throw std::runtime_error (std::string ("test certificates: ") + what);
}

Key makeKey()
{
    // Generates a fresh EC key on curve P-256 on every call; a null result means generation
    // failed.
    Key key (EVP_EC_gen ("P-256"));
    check (key != nullptr, "key generation");
    return key;
}

void addExtension (X509* cert, X509V3_CTX& context, int nid, const char* value)
{
    // Builds the extension from its configuration string using the issuer and subject set in
    // context. X509_add_ext stores its own copy, so this one is freed here.
    auto* extension = X509V3_EXT_conf_nid (nullptr, &context, nid, value);
    check (extension != nullptr, "extension");
    X509_add_ext (cert, extension, -1);
    X509_EXTENSION_free (extension);
}

/** A certificate for key, signed by issuer (or by itself when issuer is null). */
Cert makeCertificate (EVP_PKEY* key, const char* commonName, const char* subjectAltName, X509* issuer,
                      EVP_PKEY* issuerKey, bool isAuthority)
{
    // A process-wide counter, so each certificate made here gets a distinct serial: 1 for the CA,
    // then 2, 3 and 4.
    static long serial = 1;
    Cert cert (X509_new());
    // The value 2 selects X.509 version 3, which is required for the extensions added below.
    X509_set_version (cert.get(), 2);
    ASN1_INTEGER_set (X509_get_serialNumber (cert.get()), serial++);
    // Valid from one hour ago, to tolerate small clock differences, until seven days (604800 s)
    // from now.
    X509_gmtime_adj (X509_getm_notBefore (cert.get()), -3600);
    X509_gmtime_adj (X509_getm_notAfter (cert.get()), 7 * 24 * 3600);
    X509_set_pubkey (cert.get(), key);

    auto* name = X509_get_subject_name (cert.get());
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*> (commonName),
                                -1, -1, 0);
    // With no issuer, the issuer name is the certificate's own subject, which makes it
    // self-signed.
    X509_set_issuer_name (cert.get(), issuer != nullptr ? X509_get_subject_name (issuer) : name);

    X509V3_CTX context;
    X509V3_set_ctx_nodb (&context);
    // The context must name the issuer before extensions are added, because the authority key
    // identifier is read from the issuer's subject key identifier.
    X509V3_set_ctx (&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    if (isAuthority)
    {
        // Critical CA:TRUE together with keyCertSign lets verifiers accept this certificate as an
        // issuer.
        addExtension (cert.get(), context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension (cert.get(), context, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    else
    {
        addExtension (cert.get(), context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension (cert.get(), context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension (cert.get(), context, NID_ext_key_usage, "serverAuth");
    }
    // The issuing CA also carries this identifier, which is what lets keyid:always below resolve
    // for its children.
    addExtension (cert.get(), context, NID_subject_key_identifier, "hash");
    if (issuer != nullptr)
        addExtension (cert.get(), context, NID_authority_key_identifier, "keyid:always");
    if (subjectAltName != nullptr)
        addExtension (cert.get(), context, NID_subject_alt_name, subjectAltName);

    // Signed with the issuer's key, or with its own key when self-signed; X509_sign returns the
    // signature size, which is positive on success.
    check (X509_sign (cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void writePem (const juce::File& file, X509* cert, EVP_PKEY* key)
{
    auto* out = std::fopen (file.getFullPathName().toRawUTF8(), "w");
    check (out != nullptr, "open");
    // Writes the certificate when one is given, otherwise the private key unencrypted.
    const bool written = cert != nullptr
                             ? PEM_write_X509 (out, cert) == 1
                             : PEM_write_PrivateKey (out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The file is closed before the check so a failed write does not leave the handle open.
    std::fclose (out);
    check (written, "PEM output");
}

struct CertificateFolder
{
    TestCertificates certificates;

    CertificateFolder()
    {
        auto& c = certificates;
        // A name that does not exist yet keeps test processes running at the same time from
        // sharing or deleting each other's files.
        c.folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getNonexistentChildFile ("orvane-signalling-pki", "");
        check (c.folder.createDirectory().wasOk(), "folder");
        c.caCert = c.folder.getChildFile ("ca.pem");
        c.serverCert = c.folder.getChildFile ("server.pem");
        c.serverKey = c.folder.getChildFile ("server-key.pem");
        c.wrongNameCert = c.folder.getChildFile ("wrong-name.pem");
        c.wrongNameKey = c.folder.getChildFile ("wrong-name-key.pem");
        c.selfSignedCert = c.folder.getChildFile ("self-signed.pem");
        c.selfSignedKey = c.folder.getChildFile ("self-signed-key.pem");

        const auto caKey = makeKey();
        const auto ca = makeCertificate (caKey.get(), "Orvane Test CA", nullptr, nullptr, nullptr, true);
        // Only the CA's certificate is written; its key stays in memory just long enough to sign
        // the other certificates.
        writePem (c.caCert, ca.get(), nullptr);

        const auto serverKey = makeKey();
        const auto server = makeCertificate (serverKey.get(), "127.0.0.1", "IP:127.0.0.1,DNS:localhost",
                                             ca.get(), caKey.get(), false);
        writePem (c.serverCert, server.get(), nullptr);
        writePem (c.serverKey, nullptr, serverKey.get());

        const auto wrongKey = makeKey();
        const auto wrong = makeCertificate (wrongKey.get(), "elsewhere.invalid", "DNS:elsewhere.invalid",
                                            ca.get(), caKey.get(), false);
        writePem (c.wrongNameCert, wrong.get(), nullptr);
        writePem (c.wrongNameKey, nullptr, wrongKey.get());

        // This certificate has the right address but no CA behind it, so chain verification fails.
        const auto selfKey = makeKey();
        const auto self =
            makeCertificate (selfKey.get(), "127.0.0.1", "IP:127.0.0.1", nullptr, nullptr, false);
        writePem (c.selfSignedCert, self.get(), nullptr);
        writePem (c.selfSignedKey, nullptr, selfKey.get());
    }

    ~CertificateFolder() { certificates.folder.deleteRecursively(); }
};
} // namespace

const TestCertificates& TestCertificates::shared()
{
    // A function-local static is built once, safely, on the first call, and every caller shares
    // the same files.
    static CertificateFolder folder;
    return folder.certificates;
}
