/*
 * Plays the answering side of a test call. answer() gathers local candidates, has the ICE agent
 * build the DTLS transport in a posted task and writes an SDP answer; the agent's Connected state
 * starts the handshake, and onSecured builds the SRTP sessions once keys are agreed. Every
 * incoming datagram goes through onDatagram, which feeds DTLS records to the transport, notes each
 * sender report's timing and decodes RTP into mRtp. A timer then sends receiver reports quoting
 * the last sender report. mMutex with mChanged guards what test threads read and wait on;
 * mHoldMutex with mHoldChanged drive hold() and release().
 */
#include "LoopbackAnswerer.hpp"

#include "demux.hpp"
#include "rtcp.hpp"

#include <cstring>
#include <sstream>

namespace rtc::test
{
namespace
{

// Big-endian 32-bit read, the layout of RTP and RTCP fields; p needs four readable bytes.
std::uint32_t read32 (const std::byte* p)
{
    return (std::to_integer<std::uint32_t> (p[0]) << 24) | (std::to_integer<std::uint32_t> (p[1]) << 16) |
           (std::to_integer<std::uint32_t> (p[2]) << 8) | std::to_integer<std::uint32_t> (p[3]);
}

// Appends most significant byte first, so 258 appends 00 00 01 02.
void put32 (binary& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back (static_cast<std::byte> (value >> shift));
}

/** Replaces the address of a host candidate by an mDNS name made from it. */
std::string toMdns (const std::string& text)
{
    const Candidate candidate (text);
    std::string name = *candidate.address();
    for (auto& c : name)
        if (c == '.' || c == ':')
            c = '-';
    std::string out = text;
    // Replaces the first occurrence of the address in the line and keeps the rest, port and type
    // included.
    out.replace (out.find (*candidate.address()), candidate.address()->size(), name + "-4b1d.local");
    return out;
}

} // namespace

// Each answerer generates its own certificate and runs its agent in the controlled role; DTLS is
// created only later, by answer().
LoopbackAnswerer::LoopbackAnswerer (Options options)
    : mOptions (options), mCertificate (impl::Certificate::generate())
{
    impl::IceAgent::Settings settings;
    settings.controlling = false;
    settings.bindAddress = mOptions.bindAddress;
    impl::IceAgent::Callbacks callbacks;
    // Stored under mMutex because candidates() copies the list from the test thread.
    callbacks.onLocalCandidate = [this] (const std::string& text)
    {
        std::lock_guard lock (mMutex);
        mCandidates.push_back (mOptions.mdnsNames ? toMdns (text) : text);
    };
    // Wakes answer(), which waits for this flag before writing the SDP.
    callbacks.onGatheringDone = [this]
    {
        std::lock_guard lock (mMutex);
        mGathered = true;
        mChanged.notify_all();
    };
    callbacks.onStateChange = [this] (impl::IceAgent::State state)
    {
        // The handshake starts only once ICE has a working pair and the transport exists;
        // rescheduleDtlsTimer then arms retransmission.
        if (state == impl::IceAgent::State::Connected && mDtls)
        {
            mDtls->start();
            rescheduleDtlsTimer();
        }
    };
    callbacks.onDatagram = [this] (const std::byte* data, std::size_t size) { onDatagram (data, size); };
    mIce = std::make_unique<impl::IceAgent> (settings, std::move (callbacks));
    // Both timers are built from *mIce, so vanish() resets them before the agent itself.
    mDtlsTimer = std::make_unique<impl::LoopTimer> (*mIce);
    mReportTimer = std::make_unique<impl::LoopTimer> (*mIce);
}

LoopbackAnswerer::~LoopbackAnswerer()
{
    // release() must come first: a task posted by hold() blocks the agent's thread until mHeld is
    // false, so joining a held agent would never return.
    release();
    vanish();
}

void LoopbackAnswerer::vanish()
{
    // Returns at once if already vanished, so the destructor may call it after a test did.
    if (! mIce)
        return;
    mIce->join();
    mDtlsTimer.reset();
    mReportTimer.reset();
    mIce.reset();
}

void LoopbackAnswerer::hold()
{
    {
        std::lock_guard lock (mHoldMutex);
        mHeld = true;
    }
    // The posted task occupies the agent's thread until release() clears mHeld; the predicate also
    // covers a release() that ran before the task started.
    mIce->post (
        [this]
        {
            std::unique_lock lock (mHoldMutex);
            mHoldChanged.wait (lock, [this] { return ! mHeld; });
        });
}

void LoopbackAnswerer::release()
{
    {
        std::lock_guard lock (mHoldMutex);
        mHeld = false;
    }
    // Notifies after unlocking; with no task waiting, the cleared flag alone lets a later one
    // pass.
    mHoldChanged.notify_all();
}

std::string LoopbackAnswerer::answer (const Description& offer,
                                      const std::vector<std::string>& offerCandidates)
{
    // Waits up to 10 s for gathering; on time-out the answer is written with whatever candidates
    // arrived.
    mIce->gatherCandidates ({});
    {
        std::unique_lock lock (mMutex);
        mChanged.wait_for (lock, std::chrono::seconds (10), [this] { return mGathered; });
    }

    // The offer must carry a fingerprint; the DTLS transport checks the offerer's certificate
    // against it.
    const auto expected = *offer.fingerprint();
    impl::DtlsTransport::Callbacks dtlsCallbacks;
    dtlsCallbacks.send = [this] (const std::byte* data, std::size_t size) { return mIce->send (data, size); };
    dtlsCallbacks.onConnected = [this] (const impl::SrtpKeys& keys) { onSecured (keys); };
    // The transport is built in a task posted to the agent, so the fingerprint and callbacks are
    // captured by value.
    mIce->post (
        [this, expected, dtlsCallbacks]
        {
            mDtls = std::make_unique<impl::DtlsTransport> (mCertificate, expected, mOptions.dtlsClient, 1200,
                                                           dtlsCallbacks);
        });
    mIce->setRemoteCredentials (*offer.iceUfrag(), *offer.icePwd());
    for (const auto& text : offerCandidates)
        mIce->addRemoteCandidate (Candidate (text));

    // With lieAboutFingerprint the answer names a throw-away certificate while DTLS still uses
    // mCertificate, so the offerer's check fails.
    const auto fingerprint = mOptions.lieAboutFingerprint ? impl::Certificate::generate()->fingerprint()
                                                          : mCertificate->fingerprint();
    std::ostringstream sdp;
    // One receive-only audio section under the offer's bundle mid, with rtcp-mux and Opus on 111;
    // setup is active when this side is the DTLS client, otherwise passive.
    sdp << "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        << "a=group:BUNDLE " << offer.bundleMid() << "\r\n"
        << "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
        << "a=ice-ufrag:" << mIce->localUfrag() << "\r\n"
        << "a=ice-pwd:" << mIce->localPwd() << "\r\n"
        << "a=ice-options:trickle\r\n"
        << "a=fingerprint:sha-256 " << fingerprint.value << "\r\n"
        << "a=setup:" << (mOptions.dtlsClient ? "active" : "passive") << "\r\n"
        << "a=mid:" << offer.bundleMid() << "\r\n"
        << "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
        << "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n";
    // Gathering has finished by now, so the list is complete and can be closed with
    // end-of-candidates.
    if (mOptions.candidatesInside)
    {
        for (const auto& candidate : candidates())
            sdp << "a=" << candidate << "\r\n";
        sdp << "a=end-of-candidates\r\n";
    }
    return sdp.str();
}

std::vector<std::string> LoopbackAnswerer::candidates() const
{
    std::lock_guard lock (mMutex);
    return mCandidates;
}

// False if fewer than count packets were decoded when the timeout expires.
bool LoopbackAnswerer::waitForRtp (std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock (mMutex);
    return mChanged.wait_for (lock, timeout, [&] { return mRtp.size() >= count; });
}

std::vector<LoopbackAnswerer::ReceivedRtp> LoopbackAnswerer::rtp() const
{
    std::lock_guard lock (mMutex);
    return mRtp;
}

int LoopbackAnswerer::senderReports() const
{
    std::lock_guard lock (mMutex);
    return mSenderReports;
}

bool LoopbackAnswerer::dtlsConnected() const
{
    std::lock_guard lock (mMutex);
    return mConnected;
}

void LoopbackAnswerer::rescheduleDtlsTimer()
{
    // No transport or no pending timeout leaves nothing to arm.
    const auto timeout = mDtls ? mDtls->nextTimeout() : std::nullopt;
    if (! timeout)
        return;
    // Each firing lets DTLS retransmit or give up, then rearms from its new next timeout.
    mDtlsTimer->start (*timeout,
                       [this]
                       {
                           mDtls->handleTimeout();
                           rescheduleDtlsTimer();
                       });
}

void LoopbackAnswerer::onSecured (const impl::SrtpKeys& keys)
{
    // Inbound decrypts with the remote key and outbound encrypts with the local one; until mSrtpIn
    // is set, onDatagram drops all media.
    mSrtpIn = std::make_unique<impl::SrtpSession> (keys.profile, impl::SrtpSession::Direction::Inbound,
                                                   keys.remote);
    mSrtpOut = std::make_unique<impl::SrtpSession> (keys.profile, impl::SrtpSession::Direction::Outbound,
                                                    keys.local);
    {
        std::lock_guard lock (mMutex);
        mConnected = true;
    }
    mChanged.notify_all();
    // Reports start only now, because they are sent SRTP-protected.
    scheduleReport();
}

void LoopbackAnswerer::scheduleReport()
{
    // A zero interval sends no reports; otherwise each firing rearms itself at its end.
    if (mOptions.reportInterval.count() == 0)
        return;
    mReportTimer->start (
        mOptions.reportInterval,
        [this]
        {
            // A receiver report with one block about the sender, referring to its last sender report.
            binary report;
            // RTCP version 2 with one report block, type 201 (receiver report), length 7 words
            // after the first: (7 + 1) × 4 = 32 bytes, the length protected below.
            report.push_back (std::byte{0x81});
            report.push_back (std::byte{201});
            report.push_back (std::byte{0});
            report.push_back (std::byte{7});
            put32 (report, 0x0A0B0C0D);
            // Report block: the source SSRC taken from the last sender report, then zero words for
            // loss, highest sequence and jitter.
            put32 (report, mRemoteSsrc);
            put32 (report, 0);
            put32 (report, 0);
            put32 (report, 0);
            // LSR, zero until a sender report has arrived.
            put32 (report, mLastSenderReportMiddle);
            const auto held = std::chrono::steady_clock::now() - mLastSenderReportArrival;
            // DLSR in 1/65536 s: a report held 250 ms gives 250000 × 65536 / 1000000 = 16384; zero
            // when no sender report was seen.
            put32 (report, mLastSenderReportMiddle == 0
                               ? 0
                               : static_cast<std::uint32_t> (
                                     std::chrono::duration_cast<std::chrono::microseconds> (held).count() *
                                     65536 / 1'000'000));
            // Room for the SRTCP trailer; length starts at the plain 32 bytes and protectRtcp may
            // grow it up to the buffer size.
            report.resize (report.size() + impl::SrtpSession::MaxTrailer);
            std::size_t length = 32;
            // A report that fails to protect is not sent, but the next one is still scheduled.
            if (mSrtpOut->protectRtcp (report.data(), length, report.size()))
                mIce->send (report.data(), length);
            scheduleReport();
        });
}

void LoopbackAnswerer::onDatagram (const std::byte* data, std::size_t size)
{
    const auto kind = impl::classifyPacket (data, size);
    // DTLS records that arrive before answer() built the transport are dropped; after each one the
    // retransmission timer is rearmed.
    if (kind == impl::PacketKind::Dtls && mDtls)
    {
        mDtls->handleDatagram (data, size);
        rescheduleDtlsTimer();
        return;
    }
    // Anything not RTP or RTCP, and all media before SRTP keys exist, is dropped without being
    // counted.
    if ((kind != impl::PacketKind::Rtp && kind != impl::PacketKind::Rtcp) || ! mSrtpIn)
        return;
    ++mMediaDatagrams;
    // With keepPackets off, RTP is only counted, but RTCP is still decrypted, so sender reports
    // keep feeding the receiver reports.
    if (! mOptions.keepPackets && kind == impl::PacketKind::Rtp)
        return;
    binary packet (data, data + size);
    std::size_t length = size;
    if (kind == impl::PacketKind::Rtcp)
    {
        // 28 bytes is a sender report with no blocks: 4-byte header, SSRC, 8-byte NTP time, then
        // RTP time, packet count and octet count.
        if (! mSrtpIn->unprotectRtcp (packet.data(), length) || length < 28)
            return;
        // Type 200 is a sender report; other RTCP is decrypted and ignored.
        if (std::to_integer<int> (packet[1]) == 200)
        {
            mRemoteSsrc = read32 (packet.data() + 4);
            // Low 16 bits of the NTP seconds and high 16 of the fraction: seconds 0x00012345 and
            // fraction 0xABCD0000 give 0x2345ABCD.
            mLastSenderReportMiddle =
                (read32 (packet.data() + 8) << 16) | (read32 (packet.data() + 12) >> 16);
            // Kept so the next receiver report can state how long the sender report was held.
            mLastSenderReportArrival = std::chrono::steady_clock::now();
            std::lock_guard lock (mMutex);
            ++mSenderReports;
        }
        return;
    }
    if (! mSrtpIn->unprotectRtp (packet.data(), length))
        return;
    ReceivedRtp rtp;
    // Fixed 12-byte header: marker and payload type in byte 1, sequence in 2–3, timestamp in 4–7,
    // SSRC in 8–11; the payload runs from byte 12 to the decrypted length.
    rtp.marker = (std::to_integer<int> (packet[1]) & 0x80) != 0;
    rtp.payloadType = static_cast<std::uint8_t> (std::to_integer<int> (packet[1]) & 0x7F);
    rtp.sequence = static_cast<std::uint16_t> ((std::to_integer<int> (packet[2]) << 8) |
                                               std::to_integer<int> (packet[3]));
    rtp.timestamp = read32 (packet.data() + 4);
    rtp.ssrc = read32 (packet.data() + 8);
    rtp.payload.assign (packet.begin() + 12, packet.begin() + static_cast<std::ptrdiff_t> (length));
    {
        std::lock_guard lock (mMutex);
        mRtp.push_back (std::move (rtp));
    }
    // Wakes waitForRtp.
    mChanged.notify_all();
}

} // namespace rtc::test
