// What one listener costs the broadcast thread per 20 ms frame, against the floor set by encryption alone.
//
//   BM_BareSrtpProtect        srtp_protect of one RTP packet, nothing else
//   BM_PacketizeAndProtect    the media handler chain and SRTP, stopping short of the socket
//   BM_SendOneFrameToOnePeer  Track::send on a connected peer: chain, SRTP and nice_agent_send
//
// The last two report "x_bare_protect": their CPU time per frame divided by that of a bare protect of the
// same packet with the same profile, measured in the same run. Target: at most 3.

#include "LoopbackAnswerer.hpp"
#include "TestCertificates.hpp"
#include "rtc/rtc.hpp"
#include "srtpsession.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>

namespace
{

using rtc::impl::SrtpProfile;
using rtc::impl::SrtpSession;

// Reads the CPU time used by the calling thread alone, in nanoseconds, so work that runs on other
// threads, such as the transport's own, is left out of every figure below.
double threadCpuNanos()
{
    timespec now{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) * 1e9 + static_cast<double> (now.tv_nsec);
}

// Builds a fixed master key from a byte pattern of the index, sized to the profile's key plus salt
// lengths so SrtpSession gets the length that profile needs.
rtc::binary masterKey (SrtpProfile profile)
{
    const auto lengths = rtc::impl::srtpKeyLengths (profile);
    rtc::binary key (lengths.key + lengths.salt);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::byte> (i * 31 + 7);
    return key;
}

// Fills a payload of the given size with a byte pattern of the index; only its length matters to
// the cost, so its bytes are not real Opus.
rtc::binary opusFrame (std::size_t size)
{
    rtc::binary frame (size);
    for (std::size_t i = 0; i < size; ++i)
        frame[i] = static_cast<std::byte> (i * 13 + 1);
    return frame;
}

/** Thread CPU time of one srtp_protect of a `payloadSize`-byte RTP packet, copy into place included. */
double bareProtectNanos (SrtpProfile profile, std::size_t payloadSize)
{
    SrtpSession session (profile, SrtpSession::Direction::Outbound, masterKey (profile));
    // A 12-byte fixed RTP header followed by the payload; only the first two bytes and the
    // sequence are set, so the timestamp and SSRC stay zero.
    rtc::binary packet (12 + payloadSize);
    // 0x80 is RTP version 2 with no padding, no extension and no CSRCs.
    packet[0] = std::byte{0x80};
    // Payload type 111, the number the Opus codec is registered under in ConnectedPeer.
    packet[1] = std::byte{111};
    std::memcpy (packet.data() + 12, opusFrame (payloadSize).data(), payloadSize);
    // Leaves room for the trailer that protectRtp appends in place.
    rtc::binary buffer (packet.size() + SrtpSession::MaxTrailer);
    // The best of a few rounds, so that another process stealing the core does not flatter the ratio.
    constexpr int rounds = 5;
    // Five rounds of 60,000 packets; a round's per-packet figure is its CPU time divided by
    // 60,000.
    constexpr int packets = 60'000;
    double best = 0;
    // sequence keeps counting across rounds and does not restart at zero in each round.
    for (int round = 0, sequence = 0; round < rounds; ++round)
    {
        const auto start = threadCpuNanos();
        for (int i = 0; i < packets; ++i, ++sequence)
        {
            // Restores the plaintext first, because the previous protect encrypted the buffer in
            // place.
            std::memcpy (buffer.data(), packet.data(), packet.size());
            buffer[2] =
                static_cast<std::byte> (sequence >> 8); // libsrtp protects a sequence number only once
            buffer[3] = static_cast<std::byte> (sequence);
            // length goes in as the plaintext size, and buffer.size() is the most protectRtp may
            // grow it to.
            std::size_t length = packet.size();
            session.protectRtp (buffer.data(), length, buffer.size());
            benchmark::DoNotOptimize (buffer.data());
        }
        const auto perPacket = (threadCpuNanos() - start) / packets;
        // The first round sets best and later rounds can only lower it.
        best = round == 0 ? perPacket : std::min (best, perPacket);
    }
    return best;
}

void reportAgainstBareProtect (benchmark::State& state, double cpuNanos, std::size_t payloadSize)
{
    // Average CPU nanoseconds per benchmark iteration, where one iteration sends one 20 ms frame.
    const auto perFrame = cpuNanos / static_cast<double> (state.iterations());
    // Called after the caller's timed section, so this baseline's own loops are not in cpuNanos.
    // It always uses AES-128-GCM, the profile BM_PacketizeAndProtect encrypts with. Example: 3000
    // ns per frame against a 1000 ns bare protect gives x_bare_protect 3.
    const auto bare = bareProtectNanos (SrtpProfile::AeadAes128Gcm, payloadSize);
    state.counters["ns_per_frame"] = perFrame;
    state.counters["bare_protect_ns"] = bare;
    state.counters["x_bare_protect"] = perFrame / bare;
}

void BM_BareSrtpProtect (benchmark::State& state)
{
    // range(0) chooses the profile: 0 gives AES-128-GCM and any other value gives Aes128CmSha1_80.
    // SetLabel then names the profile that was used.
    const auto profile = state.range (0) == 0 ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
    const auto payloadSize = static_cast<std::size_t> (state.range (1));
    SrtpSession session (profile, SrtpSession::Direction::Outbound, masterKey (profile));
    // The payload bytes stay zero here, because only their count affects the cost.
    rtc::binary packet (12 + payloadSize);
    packet[0] = std::byte{0x80};
    packet[1] = std::byte{111};
    rtc::binary buffer (packet.size() + SrtpSession::MaxTrailer);
    // A 16-bit counter that wraps at 65536 like the RTP field; it is bumped before each protect,
    // so the first packet carries 1.
    std::uint16_t sequence = 0;
    for (auto _ : state)
    {
        std::memcpy (buffer.data(), packet.data(), packet.size());
        ++sequence;
        buffer[2] = static_cast<std::byte> (sequence >> 8);
        buffer[3] = static_cast<std::byte> (sequence);
        std::size_t length = packet.size();
        session.protectRtp (buffer.data(), length, buffer.size());
        benchmark::DoNotOptimize (buffer.data());
    }
    state.SetLabel (rtc::impl::srtpProfileName (profile));
}
// Both profiles, each at 240 and 650 byte payloads, the two sizes the other benchmarks use.
BENCHMARK (BM_BareSrtpProtect)
    ->ArgNames ({"profile", "bytes"})
    ->Args ({0, 240})
    ->Args ({0, 650})
    ->Args ({1, 240})
    ->Args ({1, 650});

void BM_PacketizeAndProtect (benchmark::State& state)
{
    const auto payloadSize = static_cast<std::size_t> (state.range (0));
    // SSRC 1, payload type 111 and a 48 kHz clock, the same as the track ConnectedPeer sets up, so
    // both subjects packetize alike.
    auto config = std::make_shared<rtc::RtpPacketizationConfig> (1, "OrvanePelko", 111, 48000);
    auto chain = std::make_shared<rtc::AudioRtpPacketizer<48000>> (config);
    // The sender report stage follows the packetizer here, as it does on the track in
    // ConnectedPeer.
    chain->addToChain (std::make_shared<rtc::RtcpSrReporter> (config));
    SrtpSession session (SrtpProfile::AeadAes128Gcm, SrtpSession::Direction::Outbound,
                         masterKey (SrtpProfile::AeadAes128Gcm));
    const auto frame = opusFrame (payloadSize);
    // One stack buffer is reused for every message, so each message must fit in 1500 bytes plus
    // the trailer.
    std::array<std::byte, 1500 + SrtpSession::MaxTrailer> buffer;

    const auto start = threadCpuNanos();
    for (auto _ : state)
    {
        // A fresh vector for each frame, so building the message is timed along with the rest of
        // the send work.
        rtc::message_vector messages;
        messages.emplace_back (frame.data(), frame.data() + frame.size());
        // The chain may rewrite the frame or add messages, so the loop below protects every
        // message that remains.
        chain->outgoingChain (messages, nullptr);
        for (const auto& message : messages)
        {
            std::memcpy (buffer.data(), message.data(), message.size());
            std::size_t length = message.size();
            session.protectRtp (buffer.data(), length, buffer.size());
            benchmark::DoNotOptimize (buffer.data());
        }
        // Moves the RTP timestamp on by one 20 ms frame: 48,000 Hz × 0.02 s = 960 ticks.
        config->timestamp += 960;
    }
    reportAgainstBareProtect (state, threadCpuNanos() - start, payloadSize);
}
BENCHMARK (BM_PacketizeAndProtect)->ArgName ("bytes")->Arg (240)->Arg (650);

/** Our peer connection, connected on 127.0.0.1 to an in-process answerer that only counts what arrives. */
class ConnectedPeer
{
public:
    // The callbacks are registered before setLocalDescription so that no gathering or state event
    // is missed. Each one writes under mMutex through update and wakes wait.
    ConnectedPeer()
    {
        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        config.certificatePemFile = rtc::test::managerStyleCertificate().certificate;
        config.keyPemFile = rtc::test::managerStyleCertificate().key;
        mPc = std::make_unique<rtc::PeerConnection> (config);
        mPc->onLocalDescription ([this] (rtc::Description d) { update ([&] { mOffer = d; }); });
        mPc->onLocalCandidate ([this] (rtc::Candidate c)
                               { update ([&] { mCandidates.push_back (c.candidate()); }); });
        mPc->onGatheringStateChange (
            [this] (rtc::PeerConnection::GatheringState s)
            { update ([&] { mGathered = s == rtc::PeerConnection::GatheringState::Complete; }); });
        mPc->onStateChange ([this] (rtc::PeerConnection::State s) { update ([&] { mState = s; }); });

        // A send-only section with mid "audio", Opus as payload type 111 and SSRC 1; the
        // answerer's candidates are later added under this mid.
        rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec (111);
        audio.addSSRC (1, std::string ("OrvanePelko"), std::string ("stream1"), std::string ("audio1"));
        track = mPc->addTrack (audio);
        rtpConfig = std::make_shared<rtc::RtpPacketizationConfig> (1, "OrvanePelko", 111, 48000);
        auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (rtpConfig);
        packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (rtpConfig));
        // The same packetizer and sender report chain as BM_PacketizeAndProtect, driven by
        // rtpConfig so the benchmark can advance its timestamp.
        track->setMediaHandler (packetizer);

        // Starts gathering; the offer goes to the answerer only once gathering is complete, so it
        // carries every local candidate at once.
        mPc->setLocalDescription (rtc::Description::Type::Offer);
        wait ([this] { return mGathered && mOffer; });
        mAnswerer = std::make_unique<rtc::test::LoopbackAnswerer> (
            rtc::test::LoopbackAnswerer::Options{.keepPackets = false, .bindAddress = "127.0.0.1"});
        // The answerer takes the offer and all collected candidates and returns its answer SDP.
        // Its own candidates are then added on our side.
        const auto answer = mAnswerer->answer (*mOffer, mCandidates);
        mPc->setRemoteDescription (rtc::Description (answer, rtc::Description::Type::Answer));
        for (const auto& candidate : mAnswerer->candidates())
            mPc->addRemoteCandidate (rtc::Candidate (candidate, "audio"));
        // Waits up to 10 seconds for the Connected state; if it never comes, the exception aborts
        // the benchmark.
        if (! wait ([this] { return mState == rtc::PeerConnection::State::Connected; }))
            throw std::runtime_error ("the benchmark's peers did not connect");
    }

    ~ConnectedPeer()
    {
        // Our connection is closed before the answerer it is connected to, which is the reverse of
        // the default member destruction order.
        mPc.reset();
        mAnswerer.reset();
    }

    /** On a network, sending wakes no thread of ours; on loopback every datagram would wake the answerer. */
    void holdReceiver() { mAnswerer->hold(); }
    // Undoes holdReceiver; BM_SendOneFrameToOnePeer calls it only after its CPU time has been
    // read.
    void releaseReceiver() { mAnswerer->release(); }

    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;

private:
    // Makes the change under the lock and notifies only after unlocking, so a woken waiter can
    // take the mutex at once.
    template <typename F> void update (F&& change)
    {
        {
            std::lock_guard lock (mMutex);
            change();
        }
        mChanged.notify_all();
    }

    // Checks the predicate under the lock on each wake, and returns false if it is still false
    // after 10 seconds.
    template <typename P> bool wait (P predicate)
    {
        std::unique_lock lock (mMutex);
        return mChanged.wait_for (lock, std::chrono::seconds (10), predicate);
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    // Stays empty until the local description callback fires.
    std::optional<rtc::Description> mOffer;
    std::vector<std::string> mCandidates;
    bool mGathered = false;
    rtc::PeerConnection::State mState = rtc::PeerConnection::State::New;
    std::unique_ptr<rtc::PeerConnection> mPc;
    std::unique_ptr<rtc::test::LoopbackAnswerer> mAnswerer;
};

void BM_SendOneFrameToOnePeer (benchmark::State& state)
{
    const auto payloadSize = static_cast<std::size_t> (state.range (0));
    ConnectedPeer peer;
    const auto frame = opusFrame (payloadSize);
    // Counts frames for which send returned false; the run is still timed and reported, but it is
    // marked as an error.
    std::int64_t refused = 0;
    // The receiver is held only around the timed loop.
    peer.holdReceiver();

    // Thread CPU time rather than wall time, so the transport's other threads are not charged to
    // the send.
    const auto start = threadCpuNanos();
    for (auto _ : state)
    {
        if (! peer.track->send (frame.data(), frame.size()))
            ++refused;
        // The same 960-tick step per 20 ms frame as in BM_PacketizeAndProtect.
        peer.rtpConfig->timestamp += 960;
    }
    const auto cpu = threadCpuNanos() - start;
    peer.releaseReceiver();
    if (refused > 0)
        state.SkipWithError ("the transport refused frames");
    reportAgainstBareProtect (state, cpu, payloadSize);
}
BENCHMARK (BM_SendOneFrameToOnePeer)->ArgName ("bytes")->Arg (240)->Arg (650)->MinTime (1.0);

} // namespace

int main (int argc, char** argv)
{
    // Only errors are logged, so log output does not add to the measured send path.
    rtc::InitLogger (rtc::LogLevel::Error);
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
