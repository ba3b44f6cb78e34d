// Peer connections end to end, against an in-process answerer. Runs inside its own network namespace
// (see CMakeLists.txt): host candidates are 10.200.0.1 and 10.200.0.2.

#include "LoopbackAnswerer.hpp"
#include "TestCertificates.hpp"
#include "peerconnectionimpl.hpp"
#include "rtc/rtc.hpp"
#include "support/CapturedLines.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using rtc::Description;
using rtc::PeerConnection;
using State = PeerConnection::State;
using GatheringState = PeerConnection::GatheringState;

// Opus fmtp parameters given to the track; the offer test expects them verbatim after a=fmtp:111.
constexpr const char* OpusProfile =
    "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;maxplaybackrate=48000";

/** Everything the callbacks reported, in order, safe to read from the test thread. */
struct Recorder
{
    // Guards every field below: callbacks write under it from the connection's threads and the
    // test reads under it.
    std::mutex mutex;
    std::condition_variable changed;
    // Callback names in arrival order, such as description, candidate, state Connected or
    // gathering Complete.
    std::vector<std::string> events;
    // Last local description reported; empty until the first one.
    std::optional<Description> description;
    std::vector<std::string> candidates;
    std::vector<State> states;

    // The predicate runs under the lock on each wake, so it may read the fields directly; false
    // means the timeout, 10 s by default, elapsed first.
    template <typename Predicate> bool waitFor (Predicate predicate, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, timeout, [&] { return predicate (*this); });
    }

    // Whether the state was ever reported, not whether it is current; it takes no lock, since
    // waitFor's predicate already holds it.
    bool reached (State state) { return std::find (states.begin(), states.end(), state) != states.end(); }

    void attach (PeerConnection& pc)
    {
        // Names come from the library's stream operators, so completion is recorded as gathering
        // Complete, the text the tests search for.
        pc.onLocalDescription ([this] (Description d) { record ("description", [&] { description = d; }); });
        pc.onLocalCandidate ([this] (rtc::Candidate c)
                             { record ("candidate", [&] { candidates.push_back (c.candidate()); }); });
        pc.onStateChange (
            [this] (State s)
            {
                std::ostringstream name;
                name << "state " << s;
                record (name.str(), [&] { states.push_back (s); });
            });
        pc.onGatheringStateChange (
            [this] (GatheringState s)
            {
                std::ostringstream name;
                name << "gathering " << s;
                record (name.str(), [] {});
            });
    }

    // Appends the name and applies the update in one locked step, so a waiter never sees one
    // without the other; it notifies after unlocking.
    template <typename F> void record (std::string event, F&& update)
    {
        {
            std::lock_guard lock (mutex);
            events.push_back (std::move (event));
            update();
        }
        changed.notify_all();
    }
};

/** The configuration and track the WebRTC manager sets up for each listener. */
struct Listener
{
    // One send-only audio track: mid audio, Opus on type 111, SSRC 1 with its cname and msid,
    // matching what the offer test expects.
    explicit Listener (rtc::Configuration config = managerConfiguration())
    {
        pc = std::make_unique<PeerConnection> (std::move (config));
        recorder.attach (*pc);
        Description::Audio audio ("audio", Description::Direction::SendOnly);
        audio.addOpusCodec (111, std::string (OpusProfile));
        audio.addSSRC (1, std::string ("OrvanePelko"), std::string ("stream1"), std::string ("audio1"));
        track = pc->addTrack (audio);
        // Shared with the packetizer, so sendFrame can move its timestamp and tests can read its
        // sequence number.
        rtpConfig = std::make_shared<rtc::RtpPacketizationConfig> (1, "OrvanePelko", 111, 48000, 0);
        auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (rtpConfig);
        // The sender-report stage after the packetizer produces the reports the answerer counts
        // and quotes in its receiver reports.
        packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (rtpConfig));
        track->setMediaHandler (packetizer);
    }

    // No UDP mux, the full port range and a fixed certificate and key; tests start from this and
    // spoil or change one field.
    static rtc::Configuration managerConfiguration()
    {
        rtc::Configuration config;
        config.iceTransportPolicy = rtc::TransportPolicy::All;
        config.enableIceUdpMux = false;
        config.portRangeBegin = 1024;
        config.portRangeEnd = 65535;
        config.certificatePemFile = rtc::test::managerStyleCertificate().certificate;
        config.keyPemFile = rtc::test::managerStyleCertificate().key;
        return config;
    }

    /** Makes the offer and waits for gathering to complete. */
    void offer()
    {
        // Gathering starts with the local offer; after gathering Complete, candidates() holds
        // every local candidate.
        pc->setLocalDescription (Description::Type::Offer);
        ASSERT_TRUE (recorder.waitFor (
            [] (Recorder& r) {
                return std::find (r.events.begin(), r.events.end(), "gathering Complete") != r.events.end();
            }));
    }

    std::vector<std::string> candidates()
    {
        std::lock_guard lock (recorder.mutex);
        return recorder.candidates;
    }

    // Dereferences the recorded description, so offer() must have run first.
    Description offerDescription()
    {
        std::lock_guard lock (recorder.mutex);
        return *recorder.description;
    }

    void applyAnswer (rtc::test::LoopbackAnswerer& answerer)
    {
        // The answerer gets every offer candidate at once, then the connection gets the answer and
        // the answerer's candidates with mid audio; candidates() returns them even when they were
        // also put inside the answer.
        const auto answer = answerer.answer (offerDescription(), candidates());
        pc->setRemoteDescription (
            Description (answer, Description::Type::Answer, Description::Role::ActPass));
        for (const auto& candidate : answerer.candidates())
            pc->addRemoteCandidate (rtc::Candidate (candidate, "audio"));
    }

    bool waitForState (State state, std::chrono::milliseconds timeout = 10s)
    {
        return recorder.waitFor ([state] (Recorder& r) { return r.reached (state); }, timeout);
    }

    // Byte i of frame n is i + n modulo 256, so frames can be told apart; frameCount and the
    // timestamp advance even when send fails.
    bool sendFrame (std::size_t size = 240)
    {
        rtc::binary frame (size);
        for (std::size_t i = 0; i < size; ++i)
            frame[i] = static_cast<std::byte> (i + frameCount);
        ++frameCount;
        const bool ok = track->send (frame.data(), frame.size());
        // 960 ticks of the 48 kHz clock is one 20 ms Opus frame.
        rtpConfig->timestamp += 960;
        return ok;
    }

    Recorder recorder;
    std::unique_ptr<PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;
    int frameCount = 0;
};

/** Threads of this process, from /proc. */
int threadCount()
{
    // Reads the Threads: line of the process status; -1 if there is none.
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("Threads:", 0) == 0)
            return std::stoi (line.substr (8));
    return -1;
}

// ---------------------------------------------------------------------------------------------------------
// The offer and gathering

TEST (PeerConnectionOffer, CarriesEverythingABrowserNeeds)
{
    Listener listener;
    listener.offer();
    // Split into lines so each check matches a whole line.
    const auto sdp = std::string (listener.offerDescription());
    const auto lines = testsupport::splitLines (sdp);
    const auto has = [&] (const std::string& line)
    { return std::find (lines.begin(), lines.end(), line) != lines.end(); };
    const auto hasPrefix = [&] (const std::string& prefix)
    {
        return std::any_of (lines.begin(), lines.end(),
                            [&] (const std::string& l) { return l.rfind (prefix, 0) == 0; });
    };

    // The same PEM pair loaded here gives the fingerprint the offer must announce.
    const auto certificate =
        rtc::impl::Certificate::fromPem (rtc::test::managerStyleCertificate().certificate,
                                         rtc::test::managerStyleCertificate().key, std::nullopt);
    EXPECT_EQ (lines.front(), "v=0");
    for (const std::string& line : std::vector<std::string>{
             "a=group:BUNDLE audio", "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:audio", "a=sendonly",
             "a=rtcp-mux", "a=setup:actpass", "a=rtpmap:111 opus/48000/2",
             std::string ("a=fmtp:111 ") + OpusProfile, "a=ssrc:1 cname:OrvanePelko",
             "a=ssrc:1 msid:stream1 audio1", "a=fingerprint:sha-256 " + certificate->fingerprint().value})
        EXPECT_TRUE (has (line)) << line << "\n" << sdp;
    EXPECT_TRUE (hasPrefix ("a=ice-ufrag:"));
    EXPECT_TRUE (hasPrefix ("a=ice-pwd:"));
    // Exactly one media section, the audio one.
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(),
                              [] (const std::string& l) { return l.rfind ("m=", 0) == 0; }),
               1);
    EXPECT_FALSE (hasPrefix ("a=candidate:")) << "candidates travel apart from the offer";

    // Reparses with the ICE credentials in place.
    const Description reparsed (sdp, Description::Type::Offer);
    // The credentials must survive reparsing with at least 4 and 22 characters.
    EXPECT_GE (reparsed.iceUfrag()->size(), 4u);
    EXPECT_GE (reparsed.icePwd()->size(), 22u);
}

TEST (PeerConnectionOffer, ReportsTheDescriptionThenCandidatesThenCompletion)
{
    Listener listener;
    listener.pc->setLocalDescription (Description::Type::Offer);
    // Checked right after the call, before any callback need have arrived.
    EXPECT_NE (listener.pc->gatheringState(), GatheringState::New)
        << "gathering starts with the offer, so the caller need not start it";
    ASSERT_TRUE (listener.recorder.waitFor (
        [] (Recorder& r)
        { return std::find (r.events.begin(), r.events.end(), "gathering Complete") != r.events.end(); }));
    EXPECT_EQ (listener.pc->gatheringState(), GatheringState::Complete);

    std::lock_guard lock (listener.recorder.mutex);
    const auto& events = listener.recorder.events;
    // At least the description, gathering InProgress, one candidate and gathering Complete.
    ASSERT_GE (events.size(), 4u);
    EXPECT_EQ (events[0], "description");
    EXPECT_EQ (events[1], "gathering InProgress");
    EXPECT_EQ (events.back(), "gathering Complete");
    // Everything between the second event and the last must be a candidate.
    for (std::size_t i = 2; i + 1 < events.size(); ++i)
        EXPECT_EQ (events[i], "candidate");

    // Both ends of the namespace's veth pair, as plain host candidates.
    const auto& candidates = listener.recorder.candidates;
    for (const char* address : {"10.200.0.1", "10.200.0.2"})
        EXPECT_TRUE (std::any_of (candidates.begin(), candidates.end(),
                                  [&] (const std::string& c)
                                  {
                                      return c.find (std::string (" ") + address + " ") !=
                                                 std::string::npos &&
                                             c.find (" typ host") != std::string::npos;
                                  }))
            << address;
    // Each reported candidate must parse back with mid audio.
    for (const auto& text : candidates)
        EXPECT_NO_THROW (rtc::Candidate (text, "audio")) << text;
}

TEST (PeerConnectionOffer, GatherLocalCandidatesAfterTheOfferChangesNothing)
{
    Listener listener;
    listener.offer();
    const auto before = listener.candidates().size();
    // A gathering request after completion must add nothing; 100 ms gives any late candidate time
    // to be reported.
    listener.pc->gatherLocalCandidates();
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (listener.candidates().size(), before);
}

TEST (PeerConnectionOffer, HonoursThePortRange)
{
    auto config = Listener::managerConfiguration();
    // An 11-port range, both ends included.
    config.portRangeBegin = 41000;
    config.portRangeEnd = 41010;
    Listener listener (config);
    listener.offer();
    ASSERT_FALSE (listener.candidates().empty());
    for (const auto& text : listener.candidates())
    {
        const auto port = *rtc::Candidate (text).port();
        EXPECT_GE (port, 41000) << text;
        EXPECT_LE (port, 41010) << text;
    }
}

// One way to spoil the manager configuration; name becomes the test case's name.
struct BadConfiguration
{
    const char* name;
    std::function<void (rtc::Configuration&)> spoil;
};

class PeerConnectionConstruction : public testing::TestWithParam<BadConfiguration>
{
};

TEST_P (PeerConnectionConstruction, ThrowsForAnUnusableConfiguration)
{
    auto config = Listener::managerConfiguration();
    GetParam().spoil (config);
    // The constructor itself must throw, before any description is made.
    EXPECT_THROW (PeerConnection pc (config), std::invalid_argument);
}

// Half or mismatched pairs (only a key or only a certificate, a certificate that does not decode,
// a key from another certificate, empty texts), a reversed port range, a host name as bind
// address, and an MTU of 10.
INSTANTIATE_TEST_SUITE_P (
    Cases, PeerConnectionConstruction,
    testing::Values (BadConfiguration{"CertificateWithoutKey", [] (auto& c) { c.keyPemFile.reset(); }},
                     BadConfiguration{"KeyWithoutCertificate",
                                      [] (auto& c) { c.certificatePemFile.reset(); }},
                     BadConfiguration{"GarbageCertificate",
                                      [] (auto& c)
                                      {
                                          c.certificatePemFile =
                                              "-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                                              "CERTIFICATE-----\n";
                                      }},
                     BadConfiguration{"KeyOfAnotherCertificate",
                                      [] (auto& c) { c.keyPemFile = rtc::test::makeEcCertificate().key; }},
                     BadConfiguration{"EmptyTexts",
                                      [] (auto& c)
                                      {
                                          c.certificatePemFile = "";
                                          c.keyPemFile = "";
                                      }},
                     BadConfiguration{"ReversedPortRange",
                                      [] (auto& c)
                                      {
                                          c.portRangeBegin = 5000;
                                          c.portRangeEnd = 4000;
                                      }},
                     BadConfiguration{"NamedBindAddress", [] (auto& c) { c.bindAddress = "localhost"; }},
                     BadConfiguration{"TinyMtu", [] (auto& c) { c.mtu = 10; }}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (PeerConnectionConstruction, MakesItsOwnCertificateWhenNoneIsGiven)
{
    Recorder recorder; // outlives the connection whose callbacks write to it
    // No certificate is configured, so the connection must make its own.
    PeerConnection pc;
    recorder.attach (pc);
    // With no argument; the test only expects a description whose fingerprint is valid.
    pc.setLocalDescription();
    ASSERT_TRUE (recorder.waitFor ([] (Recorder& r) { return r.description.has_value(); }));
    std::lock_guard lock (recorder.mutex);
    EXPECT_TRUE (recorder.description->fingerprint()->isValid());
}

// ---------------------------------------------------------------------------------------------------------
// Connecting

struct ConnectionShape
{
    const char* name;
    rtc::test::LoopbackAnswerer::Options options;
};

class PeerConnectionConnects : public testing::TestWithParam<ConnectionShape>
{
};

TEST_P (PeerConnectionConnects, AndDeliversOpusAsRtpWithSenderReports)
{
    Listener listener;
    listener.offer();
    // Each shape changes one answer option: DTLS role, where candidates travel, or mDNS names.
    rtc::test::LoopbackAnswerer answerer (GetParam().options);
    listener.applyAnswer (answerer);
    // Before DTLS the track is closed and send fails; that failed frame still moves frameCount and
    // the timestamp, which is why the starting values are read afterwards.
    EXPECT_FALSE (listener.track->isOpen());
    EXPECT_FALSE (listener.sendFrame()) << "nothing goes out before DTLS is up";

    ASSERT_TRUE (listener.waitForState (State::Connected)) << "state " << listener.pc->state();
    EXPECT_TRUE (listener.track->isOpen());
    {
        std::lock_guard lock (listener.recorder.mutex);
        // Exactly Connecting then Connected, with no other state reported.
        EXPECT_EQ (listener.recorder.states, (std::vector<State>{State::Connecting, State::Connected}));
    }

    const auto firstFrame = listener.frameCount;
    const auto firstSequence = listener.rtpConfig->sequenceNumber;
    const auto firstTimestamp = listener.rtpConfig->timestamp;
    constexpr int frames = 60;
    for (int i = 0; i < frames; ++i)
    {
        EXPECT_TRUE (listener.sendFrame());
        // A short pause between frames, so the 60 frames take at least 120 ms.
        std::this_thread::sleep_for (2ms);
    }
    ASSERT_TRUE (answerer.waitForRtp (frames, 5s)) << answerer.rtp().size() << " packets arrived";
    const auto packets = answerer.rtp();
    for (int i = 0; i < frames; ++i)
    {
        // Packets are compared by position, so they must arrive in order: sequence numbers step by
        // one with 16-bit wrap, and timestamps step by 960.
        const auto& p = packets[static_cast<std::size_t> (i)];
        EXPECT_EQ (p.payloadType, 111);
        EXPECT_EQ (p.ssrc, 1u);
        EXPECT_EQ (p.sequence, static_cast<std::uint16_t> (firstSequence + i));
        EXPECT_EQ (p.timestamp, firstTimestamp + 960u * static_cast<unsigned> (i));
        // The marker bit is expected on the first frame after connecting and on no other.
        EXPECT_EQ (p.marker, i == 0);
        ASSERT_EQ (p.payload.size(), 240u);
        // Byte 5 of frame n was 5 + n, which ties each packet to the frame that was sent.
        EXPECT_EQ (p.payload[5], static_cast<std::byte> (5 + firstFrame + i));
    }
    // At least one sender report from the RtcpSrReporter stage must have reached the answerer.
    EXPECT_GE (answerer.senderReports(), 1);
    // Must exceed the 60 × 240 = 14400 payload bytes alone.
    EXPECT_GT (listener.pc->bytesSent(), 60u * 240u);

    rtc::Candidate local;
    rtc::Candidate remote;
    EXPECT_TRUE (listener.pc->getSelectedCandidatePair (&local, &remote));
    // The selected local candidate must carry a resolved address.
    EXPECT_TRUE (local.isResolved());
}

// Designated initializers set one option each; the others keep their Options defaults.
INSTANTIATE_TEST_SUITE_P (Shapes, PeerConnectionConnects,
                          testing::Values (ConnectionShape{"AnswerActiveCandidatesApart", {}},
                                           ConnectionShape{"AnswerPassive", {.dtlsClient = false}},
                                           ConnectionShape{"CandidatesInsideTheAnswer",
                                                           {.candidatesInside = true}},
                                           ConnectionShape{"OnlyMdnsCandidates", {.mdnsNames = true}},
                                           ConnectionShape{"OnlyMdnsCandidatesInside",
                                                           {.candidatesInside = true, .mdnsNames = true}}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (PeerConnectionConnects, ReceiverReportsGiveARoundTripTime)
{
    Listener listener;
    listener.offer();
    // Reports every 100 ms instead of the default 200 ms.
    rtc::test::LoopbackAnswerer answerer ({.reportInterval = 100ms});
    listener.applyAnswer (answerer);
    ASSERT_TRUE (listener.waitForState (State::Connected));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Frames keep sender reports going for the receiver reports to quote; polls up to 5 s for a
    // round-trip time.
    while (! listener.pc->rtt() && std::chrono::steady_clock::now() < deadline)
    {
        listener.sendFrame();
        std::this_thread::sleep_for (20ms);
    }
    ASSERT_TRUE (listener.pc->rtt());
    // Both ends run in one process, so the value must be below 200.
    EXPECT_LT (listener.pc->rtt()->count(), 200);
}

TEST (PeerConnectionSecurity, APeerWhoseCertificateDoesNotMatchItsFingerprintFails)
{
    Listener listener;
    listener.offer();
    // The answer names a certificate the answerer does not use.
    rtc::test::LoopbackAnswerer answerer ({.lieAboutFingerprint = true});
    listener.applyAnswer (answerer);
    ASSERT_TRUE (listener.waitForState (State::Failed, 10s)) << "state " << listener.pc->state();
    // The failure must come before Connected is ever reported, and neither side may report DTLS
    // up.
    EXPECT_FALSE (listener.recorder.reached (State::Connected));
    EXPECT_FALSE (listener.track->isOpen());
    EXPECT_FALSE (listener.sendFrame());
    EXPECT_FALSE (answerer.dtlsConnected());
}

class PeerConnectionLiveness : public testing::Test
{
protected:
    void SetUp() override
    {
        // Shortened time-outs: disconnected after 800 ms of silence, failed after 2000 ms, checked
        // every 100 ms, 4000 ms to connect.
        rtc::impl::Timeouts timeouts;
        timeouts.disconnect = 800ms;
        timeouts.fail = 2000ms;
        timeouts.livenessCheck = 100ms;
        timeouts.connect = 4000ms;
        rtc::impl::setTimeoutsForTesting (timeouts);
    }
    // nullopt restores the defaults after each test.
    void TearDown() override { rtc::impl::setTimeoutsForTesting (std::nullopt); }
};

TEST_F (PeerConnectionLiveness, APeerThatVanishesGoesDisconnectedThenFailed)
{
    Listener listener;
    listener.offer();
    rtc::test::LoopbackAnswerer answerer ({});
    listener.applyAnswer (answerer);
    ASSERT_TRUE (listener.waitForState (State::Connected));
    // 1200 ms is past the 800 ms disconnect time, so only the answerer's traffic, receiver reports
    // every 200 ms, can keep the state Connected.
    std::this_thread::sleep_for (1200ms);
    EXPECT_EQ (listener.pc->state(), State::Connected) << "receiver reports keep a live peer connected";

    // vanish() joins the answerer's agent; from here on the listener hears nothing.
    answerer.vanish();
    const auto vanished = std::chrono::steady_clock::now();
    ASSERT_TRUE (listener.waitForState (State::Disconnected, 3s));
    ASSERT_TRUE (listener.waitForState (State::Failed, 5s));
    // The 2000 ms failure time plus the 100 ms check period, with margin, must fit in 3500 ms.
    EXPECT_LT (std::chrono::steady_clock::now() - vanished, 3500ms);
    std::lock_guard lock (listener.recorder.mutex);
    // No state may repeat or be skipped.
    EXPECT_EQ (listener.recorder.states,
               (std::vector<State>{State::Connecting, State::Connected, State::Disconnected, State::Failed}));
}

TEST_F (PeerConnectionLiveness, APeerThatNeverAnswersFailsAfterTheConnectTimeout)
{
    Listener listener;
    listener.offer();
    rtc::test::LoopbackAnswerer answerer ({});
    // The answerer gets no offer candidates and vanishes before the answer is applied, and its
    // candidates are never passed on, so no check can succeed and the 4000 ms connect time-out
    // must end in Failed within 8 s.
    const auto answer = answerer.answer (listener.offerDescription(), {});
    answerer.vanish();
    listener.pc->setRemoteDescription (Description (answer, Description::Type::Answer));
    ASSERT_TRUE (listener.waitForState (State::Failed, 8s));
}

// ---------------------------------------------------------------------------------------------------------
// Bad input

TEST (PeerConnectionInput, AnAnswerItCannotUseThrowsAndLeavesTheConnectionUsable)
{
    Listener listener;
    listener.offer();
    rtc::test::LoopbackAnswerer answerer ({});
    const auto good = answerer.answer (listener.offerDescription(), listener.candidates());

    // The good answer without every line that starts with the prefix.
    const auto without = [&] (const std::string& prefix)
    {
        std::string out;
        for (const auto& line : testsupport::splitLines (good))
            if (line.rfind (prefix, 0) != 0)
                out += line + "\r\n";
        return out;
    };
    std::string rejected = good;
    // Port 0 marks the audio section as rejected; the 9 characters replaced are m=audio 9.
    rejected.replace (rejected.find ("m=audio 9"), 9, "m=audio 0");
    std::string plainRtp = good;
    // Swaps the 17-character secure profile for plain RTP.
    plainRtp.replace (plainRtp.find ("UDP/TLS/RTP/SAVPF"), 17, "RTP/AVP");
    // A 5-character password in place of the real one.
    std::string shortPwd = without ("a=ice-pwd:") + "a=ice-pwd:short\r\n";

    // Each bad answer must throw invalid_argument, and none may leave a trace: the state is
    // checked below as still New.
    for (const auto& bad : {without ("a=fingerprint:"), without ("a=ice-ufrag:"), without ("a=ice-pwd:"),
                            shortPwd, without ("m="), rejected, plainRtp})
        EXPECT_THROW (listener.pc->setRemoteDescription (Description (bad, Description::Type::Answer)),
                      std::invalid_argument)
            << bad;
    EXPECT_EQ (listener.pc->state(), State::New);

    // An offer where an answer is expected is a wrong order, reported as logic_error.
    EXPECT_THROW (listener.pc->setRemoteDescription (Description (good, Description::Type::Offer)),
                  std::logic_error);

    // After all the rejections, the good answer must still connect.
    listener.pc->setRemoteDescription (Description (good, Description::Type::Answer));
    for (const auto& candidate : answerer.candidates())
        listener.pc->addRemoteCandidate (rtc::Candidate (candidate, "audio"));
    EXPECT_TRUE (listener.waitForState (State::Connected));
    // A second answer once connected is also a logic_error.
    EXPECT_THROW (listener.pc->setRemoteDescription (Description (good, Description::Type::Answer)),
                  std::logic_error);
}

TEST (PeerConnectionInput, CandidatesItCannotUseAreSkippedWithoutThrowing)
{
    Listener listener;
    listener.offer();
    // Adding a candidate before any remote description is a logic_error.
    EXPECT_THROW (
        listener.pc->addRemoteCandidate (rtc::Candidate ("candidate:1 1 UDP 1 10.200.0.1 5000 typ host")),
        std::logic_error)
        << "no answer yet";

    rtc::test::LoopbackAnswerer answerer ({});
    listener.pc->setRemoteDescription (Description (
        answerer.answer (listener.offerDescription(), listener.candidates()), Description::Type::Answer));
    // Well-formed but unusable here: an mDNS name, a TCP candidate, component 2 and a name that
    // does not resolve; each must be skipped without an exception.
    for (const char* text :
         {"candidate:1 1 udp 2113937151 6a1d3bd5-9a28-4f5e-8d4b-3c3b0a9f3c2e.local 50000 typ host",
          "candidate:2 1 tcp 1518280447 10.200.0.1 9 typ host tcptype active",
          "candidate:3 2 udp 2113937150 10.200.0.1 50001 typ host",
          "candidate:4 1 udp 2113937151 name.invalid 50002 typ host"})
        EXPECT_NO_THROW (listener.pc->addRemoteCandidate (rtc::Candidate (text, "audio"))) << text;
    // Text that does not parse as a candidate must throw invalid_argument.
    EXPECT_THROW (listener.pc->addRemoteCandidate (rtc::Candidate ("candidate:broken")),
                  std::invalid_argument);

    // The real candidates must still connect afterwards.
    for (const auto& candidate : answerer.candidates())
        listener.pc->addRemoteCandidate (rtc::Candidate (candidate, "audio"));
    EXPECT_TRUE (listener.waitForState (State::Connected));
}

TEST (PeerConnectionInput, DatagramsFromStrangersNeitherCrashNorStallIt)
{
    Listener listener;
    listener.offer();
    rtc::test::LoopbackAnswerer answerer ({});
    listener.applyAnswer (answerer);
    ASSERT_TRUE (listener.waitForState (State::Connected));

    // Spray every local candidate with random datagrams shaped like each packet kind.
    const int sock = socket (AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE (sock, 0);
    std::mt19937 random (42);
    for (const auto& text : listener.candidates())
    {
        const rtc::Candidate candidate (text);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Ports go into network byte order; the addresses are the namespace's IPv4 host addresses.
        address.sin_port = htons (*candidate.port());
        inet_pton (AF_INET, candidate.address()->c_str(), &address.sin_addr);
        for (int i = 0; i < 400; ++i)
        {
            // A random length from 1 to 300 bytes of random content.
            std::vector<std::uint8_t> datagram (1 + random() % 300);
            for (auto& b : datagram)
                b = static_cast<std::uint8_t> (random());
            // The first byte cycles through seven fixed values, so each is used about equally, and
            // every third datagram also gets a second byte from 200 to 205.
            const std::uint8_t firstBytes[] = {0, 1, 22, 23, 0x80, 0x81, 0xFF};
            datagram[0] = firstBytes[i % 7];
            if (datagram.size() > 1 && i % 3 == 0)
                datagram[1] = 200 + static_cast<std::uint8_t> (i % 6);
            sendto (sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*> (&address),
                    sizeof (address));
        }
    }
    close (sock);

    // After the spray, media must still flow: 20 frames sent and received with the state still
    // Connected.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE (listener.sendFrame());
    EXPECT_TRUE (answerer.waitForRtp (20, 5s));
    EXPECT_EQ (listener.pc->state(), State::Connected);
}

// ---------------------------------------------------------------------------------------------------------
// Teardown

TEST (PeerConnectionTeardown, CloseWhileAnotherThreadSendsReportsClosedOnceAndStopsTheTrack)
{
    Listener listener;
    listener.offer();
    rtc::test::LoopbackAnswerer answerer ({});
    listener.applyAnswer (answerer);
    ASSERT_TRUE (listener.waitForState (State::Connected));

    std::atomic<bool> running{true};
    std::atomic<int> accepted{0};
    std::thread sender (
        [&]
        {
            // The thread holds its own reference to the track, so the track outlives the
            // connection being reset below.
            auto track = listener.track;
            rtc::binary frame (200);
            while (running)
                if (track->send (frame))
                    ++accepted;
        });
    std::this_thread::sleep_for (50ms);
    listener.pc->close();
    // A second close must report nothing more, as the count of Closed below checks.
    listener.pc->close();
    EXPECT_TRUE (listener.waitForState (State::Closed));
    EXPECT_FALSE (listener.track->isOpen());
    // After close, the track is closed and sends fail.
    EXPECT_FALSE (listener.sendFrame());
    listener.pc.reset(); // destroyed while the sender still holds the track
    std::this_thread::sleep_for (20ms);
    running = false;
    sender.join();
    // Some sends succeeded before the close.
    EXPECT_GT (accepted.load(), 0);
    std::lock_guard lock (listener.recorder.mutex);
    // Closed exactly once, despite two close() calls and the destruction.
    EXPECT_EQ (std::count (listener.recorder.states.begin(), listener.recorder.states.end(), State::Closed),
               1);
}

TEST (PeerConnectionTeardown, TheOwnerMayDropTheConnectionFromItsOwnCallback)
{
    {
        // GLib starts a few process-wide helper threads on first use; they are not the connection's.
        Listener warmUp;
        warmUp.offer();
        rtc::test::LoopbackAnswerer answerer ({});
        warmUp.applyAnswer (answerer);
        warmUp.waitForState (State::Connected);
    }
    // Taken after the warm-up, so only the connection's own threads count.
    const auto threadsBefore = threadCount();
    {
        auto listener = std::make_unique<Listener>();
        listener->offer();
        rtc::test::LoopbackAnswerer answerer ({.candidatesInside = true});
        std::mutex mutex;
        std::condition_variable changed;
        bool testLetGo = false;
        bool dropped = false;
        // Ownership moves into a shared pointer the callback can release; listener->pc is empty
        // from here.
        std::shared_ptr<PeerConnection> shared (std::move (listener->pc));
        shared->onStateChange (
            [&] (State state)
            {
                if (state != State::Connected)
                    return;
                std::unique_lock lock (mutex);
                // Blocks the callback until the test lets go, which happens only after keep has
                // left its scope, so the reset below drops the last reference.
                changed.wait (lock, [&] { return testLetGo; });
                shared.reset(); // the last owner goes away inside the callback
                dropped = true;
                changed.notify_all();
            });
        {
            auto keep = shared; // the test's own reference, for as long as it calls in
            // A second reference held only while calling in, so the connection stays alive if
            // Connected arrives during the call.
            keep->setRemoteDescription (
                Description (answerer.answer (listener->offerDescription(), listener->candidates()),
                             Description::Type::Answer));
        }
        std::unique_lock lock (mutex);
        testLetGo = true;
        changed.notify_all();
        // Allows up to 10 s for the callback to destroy the connection.
        EXPECT_TRUE (changed.wait_for (lock, 10s, [&] { return dropped; }));
    }
    // The connection's threads end although it was destroyed on one of them.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls up to 5 s for the count to fall back to the baseline.
    while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (10ms);
    EXPECT_EQ (threadCount(), threadsBefore);
}

TEST (PeerConnectionTeardown, NoCallbackArrivesAfterDestruction)
{
    std::atomic<int> calls{0};
    {
        Listener listener;
        // Each call sleeps 5 ms, so candidates may still be reporting when the connection is reset
        // right after the offer.
        listener.pc->onLocalCandidate (
            [&] (rtc::Candidate)
            {
                std::this_thread::sleep_for (5ms);
                ++calls;
            });
        listener.pc->setLocalDescription();
        // Destroyed while candidate callbacks may be in progress.
        listener.pc.reset();
    }
    // Every call must have ended by destruction, so the count may not grow over the next 200 ms.
    const auto after = calls.load();
    std::this_thread::sleep_for (200ms);
    EXPECT_EQ (calls.load(), after);
}

} // namespace
