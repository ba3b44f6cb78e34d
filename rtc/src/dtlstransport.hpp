#pragma once

#include "certificate.hpp"
#include "opensslutil.hpp"
#include "srtpsession.hpp"

#include <chrono>
#include <functional>

namespace rtc::impl
{

/** Keys for both directions of SRTP, derived from the DTLS handshake (RFC 5764 section 4.2). */
struct SrtpKeys
{
    SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
    binary local;  ///< master key then salt for what we send
    binary remote; ///< master key then salt for what the peer sends
};

/** The DTLS 1.2 association of a peer connection (RFC 6347, RFC 5764). It writes every record straight to
    the lower layer through `send` (in production the ICE agent) and is fed the datagrams that arrive. It
    checks the peer's certificate against the fingerprint from the answer: a mismatch fails the handshake.

    Single-threaded: every call comes from the owner's thread (the ICE thread). The owner also drives the
    retransmission timer: after each call it asks nextTimeout() and calls handleTimeout() when it expires. */
class DtlsTransport
{
public:
    enum class State
    {
        New,
        Connecting,
        Connected,
        Failed,
        Closed
    };

    struct Callbacks
    {
        /** A datagram for the peer; returns false when it could not be sent. */
        std::function<bool (const std::byte* data, std::size_t size)> send;
        std::function<void (const SrtpKeys& keys)> onConnected;
        std::function<void (const std::string& reason)> onFailed;
        /** The peer ended the association (close_notify). */
        std::function<void()> onClosed;
    };

    /** `isClient`: we send the ClientHello ("a=setup:active" on our side). Throws std::runtime_error when
        OpenSSL cannot set up the context. */
    DtlsTransport (std::shared_ptr<Certificate> certificate, CertificateFingerprint expectedPeerFingerprint,
                   bool isClient, std::size_t mtu, Callbacks callbacks);
    ~DtlsTransport();

    DtlsTransport (const DtlsTransport&) = delete;
    DtlsTransport& operator= (const DtlsTransport&) = delete;

    /** Begins the handshake; a client sends its ClientHello now, a server waits for one. */
    void start();

    /** Processes one datagram from the peer. */
    void handleDatagram (const std::byte* data, std::size_t size);

    /** Time until the next retransmission, while the handshake waits for the peer. */
    std::optional<std::chrono::milliseconds> nextTimeout() const;
    void handleTimeout();

    /** Sends close_notify when connected, and stops. */
    void close();

    State state() const { return mState; }
    bool isClient() const { return mIsClient; }

private:
    static int bioWrite (BIO* bio, const char* data, int size);
    static int bioRead (BIO* bio, char* data, int size);
    static long bioCtrl (BIO* bio, int command, long number, void* pointer);
    static int verifyPeer (X509_STORE_CTX* store, void* self);
    static BIO_METHOD* bioMethod();

    void advanceHandshake();
    void readRecords();
    void fail (const std::string& reason);
    void finishHandshake();

    std::shared_ptr<Certificate> mCertificate;
    CertificateFingerprint mExpected;
    bool mIsClient;
    Callbacks mCallbacks;
    OpenSslPtr<SSL_CTX> mContext;
    OpenSslPtr<SSL> mSsl;
    State mState = State::New;
    std::string mVerifyFailure;

    // The datagram being fed to OpenSSL; the BIO's read hands it over whole, once.
    const std::byte* mPending = nullptr;
    std::size_t mPendingSize = 0;
};

const char* toString (DtlsTransport::State state);

} // namespace rtc::impl
