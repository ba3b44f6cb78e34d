#include "webrtc/DtlsCertificate.h"
#include "harness/LogCapture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace
{
struct X509Deleter
{
    void operator() (X509* x) const { X509_free (x); }
};
struct KeyDeleter
{
    void operator() (EVP_PKEY* key) const { EVP_PKEY_free (key); }
};
struct BioDeleter
{
    void operator() (BIO* bio) const { BIO_free (bio); }
};

std::unique_ptr<X509, X509Deleter> readCertificate (const std::string& pem)
{
    std::unique_ptr<BIO, BioDeleter> bio (BIO_new_mem_buf (pem.data(), static_cast<int> (pem.size())));
    return std::unique_ptr<X509, X509Deleter> (PEM_read_bio_X509 (bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, KeyDeleter> readKeyWithoutPassPhrase (const std::string& pem)
{
    std::unique_ptr<BIO, BioDeleter> bio (BIO_new_mem_buf (pem.data(), static_cast<int> (pem.size())));
    // A callback that offers no pass phrase: an encrypted key would fail to load.
    auto noPassPhrase = [] (char*, int, int, void*) { return 0; };
    return std::unique_ptr<EVP_PKEY, KeyDeleter> (
        PEM_read_bio_PrivateKey (bio.get(), nullptr, noPassPhrase, nullptr));
}

std::string nameText (const X509_NAME* name)
{
    std::unique_ptr<BIO, BioDeleter> bio (BIO_new (BIO_s_mem()));
    X509_NAME_print_ex (bio.get(), name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const auto length = BIO_get_mem_data (bio.get(), &data);
    return std::string (data, static_cast<std::size_t> (length));
}

class DtlsCertificateTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        log = new LogCapture();
        made = new DtlsCertificate (dtlscertificate::generate());
    }
    static void TearDownTestSuite()
    {
        delete made;
        delete log;
    }

    static inline LogCapture* log = nullptr;
    static inline DtlsCertificate* made = nullptr;
};

TEST_F (DtlsCertificateTest, IsASelfSignedX509WithSerialOneAndTheProductName)
{
    ASSERT_TRUE (made->isComplete());
    EXPECT_EQ (made->certificatePem.rfind ("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    const auto certificate = readCertificate (made->certificatePem);
    ASSERT_NE (certificate, nullptr);

    EXPECT_EQ (ASN1_INTEGER_get (X509_get0_serialNumber (certificate.get())), 1);
    EXPECT_EQ (X509_get_version (certificate.get()), X509_VERSION_1);
    EXPECT_EQ (X509_get_ext_count (certificate.get()), 0);

    const auto* subject = X509_get_subject_name (certificate.get());
    EXPECT_EQ (X509_NAME_entry_count (subject), 1);
    EXPECT_EQ (nameText (subject), "CN=OrvanePelko");
    EXPECT_EQ (X509_NAME_cmp (subject, X509_get_issuer_name (certificate.get())), 0);
}

TEST_F (DtlsCertificateTest, IsValidFromNowForExactly365Days)
{
    const auto certificate = readCertificate (made->certificatePem);
    ASSERT_NE (certificate, nullptr);
    int days = -1, seconds = -1;
    ASSERT_EQ (ASN1_TIME_diff (&days, &seconds, X509_get0_notBefore (certificate.get()),
                               X509_get0_notAfter (certificate.get())),
               1);
    EXPECT_EQ (days, 365);
    EXPECT_EQ (seconds, 0);

    EXPECT_LE (X509_cmp_current_time (X509_get0_notBefore (certificate.get())), 0);
    ASSERT_EQ (ASN1_TIME_diff (&days, &seconds, nullptr, X509_get0_notBefore (certificate.get())), 1);
    EXPECT_EQ (days, 0);
    EXPECT_LE (std::abs (seconds), 600);
}

TEST_F (DtlsCertificateTest, CarriesAnRsa2048KeyAndAVerifyingSha256Signature)
{
    const auto certificate = readCertificate (made->certificatePem);
    ASSERT_NE (certificate, nullptr);
    auto* publicKey = X509_get0_pubkey (certificate.get());
    ASSERT_NE (publicKey, nullptr);
    EXPECT_EQ (EVP_PKEY_get_base_id (publicKey), EVP_PKEY_RSA);
    EXPECT_EQ (EVP_PKEY_get_bits (publicKey), 2048);
    EXPECT_EQ (X509_get_signature_nid (certificate.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ (X509_verify (certificate.get(), publicKey), 1);
}

TEST_F (DtlsCertificateTest, KeyIsUnencryptedAndMatchesTheCertificate)
{
    EXPECT_EQ (made->privateKeyPem.rfind ("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const auto key = readKeyWithoutPassPhrase (made->privateKeyPem);
    ASSERT_NE (key, nullptr);
    const auto certificate = readCertificate (made->certificatePem);
    EXPECT_EQ (X509_check_private_key (certificate.get(), key.get()), 1);
}

TEST_F (DtlsCertificateTest, SuccessIsLoggedOnce)
{
    EXPECT_EQ (log->countMessage ("WebRTC: DTLS certificate generated"), 1);
    EXPECT_EQ (log->errorCount(), 0);
}

TEST (DtlsCertificateFailure, AFailedLibcryptoStepLeavesBothTextsEmptyAndLogsAnError)
{
    LogCapture log;
    const auto failed = dtlscertificate::generate (16); // far below RSA's minimum: key generation fails

    EXPECT_TRUE (failed.certificatePem.empty());
    EXPECT_TRUE (failed.privateKeyPem.empty());
    EXPECT_FALSE (failed.isComplete());
    EXPECT_EQ (
        log.count ("[Orvane Pelko ERROR] WebRTC: DTLS certificate generation failed at EVP_PKEY_Q_keygen"),
        1);
    EXPECT_EQ (log.count ("DTLS certificate generated"), 0);
}
} // namespace
