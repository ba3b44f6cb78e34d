#pragma once

#include "certificate.hpp"
#include "dtlstransport.hpp"
#include "iceagent.hpp"
#include "looptimer.hpp"
#include "rtc/description.hpp"
#include "srtpsession.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace rtc::test
{

/** The browser's side of a connection, in process: an answering ICE agent (controlled role), a DTLS
    endpoint and an SRTP receiver, built from the library's own parts. It answers an offer, receives the
    media and sends RTCP receiver reports back, so that connection tests need no browser. */
class LoopbackAnswerer
{
public:
    struct Options
    {
        /** The answer's "a=setup": active (we are the DTLS client) or passive. */
        bool dtlsClient = true;
        /** Announce the fingerprint of another certificate than the one used. */
        bool lieAboutFingerprint = false;
        /** Put the candidates inside the answer, with "a=end-of-candidates", instead of in the list. */
        bool candidatesInside = false;
        /** Write host candidates as mDNS ".local" names, as browsers do by default. */
        bool mdnsNames = false;
        /** Interval of RTCP receiver reports; zero sends none. */
        std::chrono::milliseconds reportInterval{200};
        /** Decrypt and keep every RTP packet; off, media datagrams are only counted (for benchmarks). */
        bool keepPackets = true;
        /** Bind to this one address instead of every interface. */
        std::optional<std::string> bindAddress{};
    };

    struct ReceivedRtp
    {
        std::uint8_t payloadType;
        bool marker;
        std::uint16_t sequence;
        std::uint32_t timestamp;
        SSRC ssrc;
        binary payload;
    };

    explicit LoopbackAnswerer (Options options);
    ~LoopbackAnswerer();

    /** Answers `offer`; gathers first (host candidates only). Returns the answer's SDP; the candidates that
        travel apart from it are in candidates(). */
    std::string answer (const Description& offer, const std::vector<std::string>& offerCandidates);
    std::vector<std::string> candidates() const;

    /** Waits until `count` RTP packets have been decrypted. */
    bool waitForRtp (std::size_t count, std::chrono::milliseconds timeout);
    std::vector<ReceivedRtp> rtp() const;
    int senderReports() const;
    std::uint64_t mediaDatagrams() const { return mMediaDatagrams.load(); }
    bool dtlsConnected() const;

    /** Stops answering anything at all, as a browser tab that was closed without a goodbye. */
    void vanish();

    /** Keeps the answerer's ICE thread busy until release(): what arrives meanwhile piles up in its socket
        and then is dropped, as on a network, without waking a thread of this process per datagram. */
    void hold();
    void release();

private:
    void onDatagram (const std::byte* data, std::size_t size);
    void onSecured (const impl::SrtpKeys& keys);
    void scheduleReport();
    void rescheduleDtlsTimer();

    Options mOptions;
    std::shared_ptr<impl::Certificate> mCertificate;
    std::unique_ptr<impl::IceAgent> mIce;
    std::unique_ptr<impl::DtlsTransport> mDtls;
    std::unique_ptr<impl::LoopTimer> mDtlsTimer;
    std::unique_ptr<impl::LoopTimer> mReportTimer;
    std::unique_ptr<impl::SrtpSession> mSrtpIn;
    std::unique_ptr<impl::SrtpSession> mSrtpOut;
    SSRC mRemoteSsrc = 0;
    std::uint32_t mLastSenderReportMiddle = 0;
    std::chrono::steady_clock::time_point mLastSenderReportArrival{};

    std::atomic<std::uint64_t> mMediaDatagrams{0};
    std::mutex mHoldMutex;
    std::condition_variable mHoldChanged;
    bool mHeld = false;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mCandidates;
    bool mGathered = false;
    std::vector<ReceivedRtp> mRtp;
    int mSenderReports = 0;
    bool mConnected = false;
};

} // namespace rtc::test
