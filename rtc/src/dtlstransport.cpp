/*
 * Runs one DTLS 1.2 handshake over datagrams supplied by the caller and turns its result into SRTP
 * keys. The constructor builds a context and a session whose BIO is a custom method: writes go
 * straight to the send callback, and reads hand over the datagram that handleDatagram parked in
 * mPending. start, or a server's first datagram, moves New to Connecting. advanceHandshake is
 * retried on each datagram or timeout until OpenSSL reports success, and then finishHandshake
 * exports keying material and passes it to onConnected. After that, datagrams go to readRecords,
 * which only watches for close_notify or errors. fail and close end the state machine.
 */
#include "dtlstransport.hpp"

#include "logger.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <cstring>
#include <stdexcept>

namespace rtc::impl
{
namespace
{

// Label of the keying material exporter for DTLS-SRTP (RFC 5764 section 4.2).
constexpr char SrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";

// Offered in order of preference: GCM is both stronger and, with libsrtp, about four times cheaper.
constexpr char SrtpProfiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Forward-secret ECDHE suites only, AEAD ones first, with two CBC-SHA suites at the end.
constexpr char CipherList[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";

} // namespace

const char* toString (DtlsTransport::State state)
{
    switch (state)
    {
    case DtlsTransport::State::New:
        return "New";
    case DtlsTransport::State::Connecting:
        return "Connecting";
    case DtlsTransport::State::Connected:
        return "Connected";
    case DtlsTransport::State::Failed:
        return "Failed";
    case DtlsTransport::State::Closed:
        return "Closed";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

BIO_METHOD* DtlsTransport::bioMethod()
{
    // Built once, thread-safely under the rules for function-local statics, and never freed; every
    // transport's BIO shares it.
    static BIO_METHOD* const method = []
    {
        BIO_METHOD* m = BIO_meth_new (BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane-rtc-ice");
        BIO_meth_set_write (m, &DtlsTransport::bioWrite);
        BIO_meth_set_read (m, &DtlsTransport::bioRead);
        BIO_meth_set_ctrl (m, &DtlsTransport::bioCtrl);
        BIO_meth_set_create (m,
                             [] (BIO* bio)
                             {
                                 // Marks the BIO ready at once. No per-BIO state is allocated; the
                                 // transport pointer is attached later with BIO_set_data.
                                 BIO_set_init (bio, 1);
                                 return 1;
                             });
        // Nothing to free: the data pointer is the transport, which the BIO does not own.
        BIO_meth_set_destroy (m, [] (BIO*) { return 1; });
        return m;
    }();
    return method;
}

DtlsTransport::DtlsTransport (std::shared_ptr<Certificate> certificate,
                              CertificateFingerprint expectedPeerFingerprint, bool isClient, std::size_t mtu,
                              Callbacks callbacks)
    : mCertificate (std::move (certificate)), mExpected (std::move (expectedPeerFingerprint)),
      mIsClient (isClient), mCallbacks (std::move (callbacks))
{
    // Errors left on this thread's OpenSSL queue would otherwise show up in the messages that
    // takeOpenSslErrors builds.
    ERR_clear_error();
    mContext.reset (SSL_CTX_new (DTLS_method()));
    if (! mContext)
        throw std::runtime_error ("Cannot create the DTLS context: " + takeOpenSslErrors());
    auto* ctx = mContext.get();
    // Stops at the first step that fails, so the thrown message carries that step's OpenSSL
    // errors.
    const bool ok = SSL_CTX_set_min_proto_version (ctx, DTLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version (ctx, DTLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_cipher_list (ctx, CipherList) == 1 &&
                    SSL_CTX_set1_groups_list (ctx, "X25519:P-256:P-384") == 1 &&
                    SSL_CTX_use_certificate (ctx, mCertificate->x509()) == 1 &&
                    SSL_CTX_use_PrivateKey (ctx, mCertificate->privateKey()) == 1 &&
                    SSL_CTX_check_private_key (ctx) == 1 &&
                    SSL_CTX_set_tlsext_use_srtp (ctx, SrtpProfiles) == 0; // sic: 0 means success
    if (! ok)
        throw std::runtime_error ("Cannot configure DTLS: " + takeOpenSslErrors());
    // The MTU comes from the constructor argument instead of being queried from the BIO, and
    // session tickets are disabled.
    SSL_CTX_set_options (ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    // Lets OpenSSL take in a whole datagram in one read.
    SSL_CTX_set_read_ahead (ctx, 1);
    // Self-signed certificates carry no chain to verify; what authenticates the peer is that its certificate
    // hashes to the fingerprint it announced in the signalled answer.
    SSL_CTX_set_verify (ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Replaces OpenSSL's chain verification with verifyPeer. It receives this transport as its
    // argument, so the transport must outlive the session.
    SSL_CTX_set_cert_verify_callback (ctx, &DtlsTransport::verifyPeer, this);

    mSsl.reset (SSL_new (ctx));
    // The BIO is not created when SSL_new failed, so one check covers both.
    BIO* bio = mSsl ? BIO_new (bioMethod()) : nullptr;
    if (! bio)
        throw std::runtime_error ("Cannot create the DTLS session: " + takeOpenSslErrors());
    BIO_set_data (bio, this);
    // One BIO serves both directions. SSL_set_bio takes ownership, so the BIO is freed with mSsl.
    SSL_set_bio (mSsl.get(), bio, bio);
    SSL_set_mtu (mSsl.get(), static_cast<long> (mtu));
    if (mIsClient)
        SSL_set_connect_state (mSsl.get());
    else
        SSL_set_accept_state (mSsl.get());
}

DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::start()
{
    // Calls after the first do nothing.
    if (mState != State::New)
        return;
    mState = State::Connecting;
    RTC_LOG (Debug) << "DTLS handshake starting as " << (mIsClient ? "client" : "server");
    advanceHandshake();
}

void DtlsTransport::handleDatagram (const std::byte* data, std::size_t size)
{
    // A server starts on the peer's first datagram, which carries its ClientHello.
    if (mState == State::New && ! mIsClient)
        start();
    // Datagrams that arrive after Failed or Closed are ignored.
    if (mState != State::Connecting && mState != State::Connected)
        return;
    // The datagram is only borrowed for this call. bioRead copies it once and clears the pointer,
    // and the reset below drops it if OpenSSL never read it.
    mPending = data;
    mPendingSize = size;
    if (mState == State::Connecting)
        advanceHandshake();
    else
        readRecords();
    mPending = nullptr;
    mPendingSize = 0;
}

std::optional<std::chrono::milliseconds> DtlsTransport::nextTimeout() const
{
    if (mState != State::Connecting)
        return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout (mSsl.get(), &tv) != 1)
        return std::nullopt;
    // Microseconds round up: a timer of 1 s and 500 us gives 1001 ms, so the owner never wakes
    // before OpenSSL is due.
    return std::chrono::milliseconds (tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

void DtlsTransport::handleTimeout()
{
    if (mState != State::Connecting)
        return;
    // Retransmits the last flight when due; a negative result ends the handshake.
    if (DTLSv1_handle_timeout (mSsl.get()) < 0)
        fail ("DTLS handshake timed out");
}

void DtlsTransport::close()
{
    // Only a connected association has a peer to notify; SSL_shutdown writes the alert out through
    // bioWrite.
    if (mState == State::Connected)
        SSL_shutdown (mSsl.get()); // sends close_notify through the BIO
    // A failed transport stays Failed rather than turning into Closed.
    if (mState != State::Failed)
        mState = State::Closed;
}

void DtlsTransport::advanceHandshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake (mSsl.get());
    if (result == 1)
    {
        finishHandshake();
        return;
    }
    const int error = SSL_get_error (mSsl.get(), result);
    // Still waiting for the peer's next flight; the next handleDatagram or handleTimeout calls
    // again.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return;
    // A mismatch recorded by verifyPeer is reported in its own words instead of OpenSSL's generic
    // error.
    fail (mVerifyFailure.empty() ? "DTLS handshake failed: " + takeOpenSslErrors() : mVerifyFailure);
}

void DtlsTransport::finishHandshake()
{
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile (mSsl.get());
    // The peer ignored the use_srtp extension, so no SRTP keys can be derived.
    if (! selected)
    {
        fail ("The peer negotiated no SRTP protection profile");
        return;
    }
    SrtpKeys keys;
    if (selected->id == SRTP_AEAD_AES_128_GCM)
        keys.profile = SrtpProfile::AeadAes128Gcm;
    else if (selected->id == SRTP_AES128_CM_SHA1_80)
        keys.profile = SrtpProfile::Aes128CmSha1_80;
    else
    {
        fail (std::string ("Unexpected SRTP protection profile ") + selected->name);
        return;
    }

    const auto lengths = srtpKeyLengths (keys.profile);
    // Both sides' keys and salts. With a 16-byte key and a 14-byte salt this comes to 2 * 30 = 60
    // bytes, the full size of material.
    const std::size_t total = 2 * (lengths.key + lengths.salt);
    unsigned char material[2 * (16 + 14)];
    // There is no context value, so both ends derive the same bytes from the label alone.
    if (SSL_export_keying_material (mSsl.get(), material, total, SrtpExporterLabel,
                                    std::strlen (SrtpExporterLabel), nullptr, 0, 0) != 1)
    {
        fail ("Cannot export the SRTP keys: " + takeOpenSslErrors());
        return;
    }
    // client key | server key | client salt | server salt
    const auto* clientKey = material;
    const auto* serverKey = material + lengths.key;
    const auto* clientSalt = material + 2 * lengths.key;
    const auto* serverSalt = clientSalt + lengths.salt;
    // Each direction's blob is its master key followed by its master salt, the layout SrtpKeys
    // documents.
    const auto assemble = [&] (const unsigned char* key, const unsigned char* salt)
    {
        binary out (lengths.key + lengths.salt);
        std::memcpy (out.data(), key, lengths.key);
        std::memcpy (out.data() + lengths.key, salt, lengths.salt);
        return out;
    };
    // The client half is ours when we sent the ClientHello; the peer uses the mirror image of the
    // same material.
    keys.local = mIsClient ? assemble (clientKey, clientSalt) : assemble (serverKey, serverSalt);
    keys.remote = mIsClient ? assemble (serverKey, serverSalt) : assemble (clientKey, clientSalt);
    // Wipes the raw export once its parts have been copied into keys.
    OPENSSL_cleanse (material, sizeof (material));

    // Set before the callback, so code run from onConnected already sees Connected.
    mState = State::Connected;
    RTC_LOG (Info) << "DTLS connected as " << (mIsClient ? "client" : "server") << ", SRTP profile "
                   << srtpProfileName (keys.profile);
    if (mCallbacks.onConnected)
        mCallbacks.onConnected (keys);
    // keys lives only for this call, so a callback that needs the keys must copy them.
    OPENSSL_cleanse (keys.local.data(), keys.local.size());
    OPENSSL_cleanse (keys.remote.data(), keys.remote.size());
}

void DtlsTransport::readRecords()
{
    // Decrypted application data is read into this buffer and discarded.
    char buffer[2048];
    for (;;)
    {
        ERR_clear_error();
        const int result = SSL_read (mSsl.get(), buffer, sizeof (buffer));
        if (result > 0)
            continue; // no application data is expected on a media-only association
        const int error = SSL_get_error (mSsl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return;
        // A clean close_notify from the peer ends the transport as Closed, not Failed.
        if (error == SSL_ERROR_ZERO_RETURN)
        {
            RTC_LOG (Info) << "DTLS association closed by the peer";
            mState = State::Closed;
            if (mCallbacks.onClosed)
                mCallbacks.onClosed();
            return;
        }
        fail ("DTLS error: " + takeOpenSslErrors());
        return;
    }
}

void DtlsTransport::fail (const std::string& reason)
{
    // Reported once; a failure after Closed is ignored as well.
    if (mState == State::Failed || mState == State::Closed)
        return;
    mState = State::Failed;
    RTC_LOG (Warning) << reason;
    if (mCallbacks.onFailed)
        mCallbacks.onFailed (reason);
}

int DtlsTransport::bioWrite (BIO* bio, const char* data, int size)
{
    auto* self = static_cast<DtlsTransport*> (BIO_get_data (bio));
    // An empty write sends nothing.
    if (size <= 0)
        return 0;
    // A datagram the ICE agent cannot send yet is lost like any other; DTLS retransmits its flights.
    if (self && self->mCallbacks.send)
        self->mCallbacks.send (reinterpret_cast<const std::byte*> (data), static_cast<std::size_t> (size));
    // Claiming every byte as written keeps OpenSSL from retrying the write.
    return size;
}

int DtlsTransport::bioRead (BIO* bio, char* data, int size)
{
    auto* self = static_cast<DtlsTransport*> (BIO_get_data (bio));
    // Clears the retry state from the previous call, so it reflects only this read.
    BIO_clear_retry_flags (bio);
    // No datagram is waiting: a retryable read makes SSL_get_error report SSL_ERROR_WANT_READ.
    if (! self || ! self->mPending || size <= 0)
    {
        BIO_set_retry_read (bio);
        return -1;
    }
    // At most size bytes are handed over, and the datagram is consumed by this one read either
    // way.
    const auto length = std::min<std::size_t> (self->mPendingSize, static_cast<std::size_t> (size));
    std::memcpy (data, self->mPending, length);
    self->mPending = nullptr;
    self->mPendingSize = 0;
    return static_cast<int> (length);
}

long DtlsTransport::bioCtrl (BIO* bio, int command, long, void*)
{
    auto* self = static_cast<DtlsTransport*> (BIO_get_data (bio));
    switch (command)
    {
    // Nothing is buffered on the write side, so a flush succeeds at once.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        // Lets OpenSSL see how many bytes of the parked datagram are waiting.
        return self && self->mPending ? static_cast<long> (self->mPendingSize) : 0;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
    // Every other control, MTU queries included, answers 0.
    default:
        return 0;
    }
}

int DtlsTransport::verifyPeer (X509_STORE_CTX* store, void* arg)
{
    auto* self = static_cast<DtlsTransport*> (arg);
    // Only the peer's leaf certificate is checked; no chain is built.
    X509* peer = X509_STORE_CTX_get0_cert (store);
    if (! peer)
    {
        self->mVerifyFailure = "The peer sent no DTLS certificate";
        return 0;
    }
    try
    {
        // Hashes the leaf with the algorithm named in the expected fingerprint and compares the
        // values exactly. A match accepts the certificate with no further checks.
        if (fingerprintOf (peer, self->mExpected.algorithm).value == self->mExpected.value)
            return 1;
    }
    catch (const std::exception& e)
    {
        self->mVerifyFailure = std::string ("Cannot check the peer's DTLS certificate: ") + e.what();
        return 0;
    }
    self->mVerifyFailure = "The peer's DTLS certificate does not match the fingerprint in its description";
    // Gives OpenSSL a verification error code for the rejection, in addition to the message kept
    // in mVerifyFailure.
    X509_STORE_CTX_set_error (store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

} // namespace rtc::impl
