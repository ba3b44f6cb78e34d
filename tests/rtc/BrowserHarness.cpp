/*
 * A test harness for streaming audio to a real headless browser. It provides a throwaway
 * directory, a loopback HTTP server that serves the page and passes signalling JSON, a
 * child-process runner, a browser launcher, an Opus tone encoder and a send-only peer. The pieces
 * fit together like this: StreamingPeer::offer gathers candidates, and offerJson goes to
 * PageServer::setOffer. The page fetches /offer and posts /answer, which waitFor hands to
 * applyAnswer, and startStreaming then sends a 20 ms frame every 20 ms. Callbacks arrive on other
 * threads, so PageServer and StreamingPeer keep their state under a mutex and wake waiters through
 * a condition variable.
 */
#include "BrowserHarness.hpp"

#include <httplib.h>
#include <opus/opus.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace rtc::test
{

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string readFile (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---------------------------------------------------------------------------------------------------------

TemporaryDirectory::TemporaryDirectory()
{
    // Two random_device draws are appended to the name so that runs at the same time are unlikely
    // to share a folder; create_directories does not fail if the folder already exists.
    std::random_device random;
    mPath = std::filesystem::temp_directory_path() /
            ("orvane-rtc-" + std::to_string (random()) + std::to_string (random()));
    std::filesystem::create_directories (mPath);
}

TemporaryDirectory::~TemporaryDirectory()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all (mPath, ignored);
}

// ---------------------------------------------------------------------------------------------------------

PageServer::PageServer (std::filesystem::path pageDirectory) : mServer (std::make_unique<httplib::Server>())
{
    // The page directory is served at the root, which is where url() points for index.html.
    mServer->set_mount_point ("/", pageDirectory.string());
    mServer->Get ("/offer",
                  [this] (const httplib::Request&, httplib::Response& response)
                  {
                      std::lock_guard lock (mMutex);
                      response.set_content (mOffer.dump(), "application/json");
                  });
    mServer->Post ("/log",
                   [this] (const httplib::Request& request, httplib::Response&)
                   {
                       // The body is parsed without exceptions, so a body that is not JSON becomes
                       // a discarded value, fails is_object, and is stored raw; a JSON object
                       // contributes only its "text" field, or an empty string without one.
                       const auto body = nlohmann::json::parse (request.body, nullptr, false);
                       std::lock_guard lock (mMutex);
                       mLog.push_back (body.is_object() ? body.value ("text", std::string()) : request.body);
                   });
    // Each of these paths keeps only its latest body and arrival time, so a later post overwrites
    // an earlier one; a body that is not JSON is stored as a discarded value.
    for (const char* path : {"/answer", "/tones", "/stats"})
        mServer->Post (path,
                       [this, path = std::string (path)] (const httplib::Request& request, httplib::Response&)
                       {
                           {
                               std::lock_guard lock (mMutex);
                               mPosts[path] = {nlohmann::json::parse (request.body, nullptr, false),
                                               std::chrono::steady_clock::now()};
                           }
                           // Notifying after the lock is released lets the woken waitFor take the
                           // mutex at once.
                           mChanged.notify_all();
                       });
    // The server binds to a free port on loopback and listens on its own thread. The constructor
    // spins until the server runs, so requests made right after construction are answered.
    mPort = mServer->bind_to_any_port ("127.0.0.1");
    if (mPort <= 0)
        throw std::runtime_error ("cannot bind the page server");
    mThread = std::thread ([this] { mServer->listen_after_bind(); });
    while (! mServer->is_running())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

PageServer::~PageServer()
{
    // stop makes listen_after_bind return, which lets the join finish; joining first would block
    // forever.
    mServer->stop();
    mThread.join();
}

std::string PageServer::url() const
{
    return "http://127.0.0.1:" + std::to_string (mPort) + "/index.html";
}

void PageServer::setOffer (nlohmann::json offer)
{
    std::lock_guard lock (mMutex);
    mOffer = std::move (offer);
}

std::optional<nlohmann::json> PageServer::waitFor (const std::string& path, std::chrono::milliseconds timeout)
{
    std::unique_lock lock (mMutex);
    // Returns as soon as the path has been posted at least once, even before the call, and then
    // gives the latest body; it returns nullopt on timeout.
    if (! mChanged.wait_for (lock, timeout, [&] { return mPosts.count (path) > 0; }))
        return std::nullopt;
    return mPosts[path].first;
}

// Does not wait; it gives nullopt until the first post to the path.
std::optional<std::chrono::steady_clock::time_point> PageServer::arrival (const std::string& path)
{
    std::lock_guard lock (mMutex);
    const auto it = mPosts.find (path);
    if (it == mPosts.end())
        return std::nullopt;
    return it->second.second;
}

std::vector<std::string> PageServer::log() const
{
    std::lock_guard lock (mMutex);
    return mLog;
}

// ---------------------------------------------------------------------------------------------------------

ChildProcess::ChildProcess (std::vector<std::string> arguments, const std::filesystem::path& outputFile)
{
    // The argv pointers point into the strings of arguments, which outlive execv. arguments[0]
    // must be a full path because execv does not search PATH.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);
    // O_APPEND makes a restarted process add to the same log. O_CLOEXEC keeps these descriptors
    // out of the exec'd program, except for the dup2 copies, which do not inherit the flag.
    const int output = open (outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int devNull = open ("/dev/null", O_RDONLY | O_CLOEXEC);

    mPid = fork();
    if (mPid < 0)
        throw std::runtime_error ("fork failed");
    // Both the child and the parent call setpgid, so the child leads its own group whichever runs
    // first; the destructor signals that whole group through the negative pid.
    if (mPid == 0)
    {
        // Only async-signal-safe calls between fork and exec.
        setpgid (0, 0);
        dup2 (devNull, STDIN_FILENO);
        dup2 (output, STDOUT_FILENO);
        dup2 (output, STDERR_FILENO);
        execv (argv[0], argv.data());
        // When exec fails, the child ends with 127 through _exit, so none of the parent's cleanup
        // runs in the copy.
        _exit (127);
    }
    setpgid (mPid, mPid);
    close (output);
    close (devNull);
}

ChildProcess::~ChildProcess()
{
    if (mPid <= 0)
        return;
    // SIGTERM goes to the group, and the leader gets up to 60 × 50 ms = 3 s to exit. SIGKILL then
    // ends whatever remains in the group, and waitpid reaps the leader.
    kill (-mPid, SIGTERM);
    for (int i = 0; i < 60; ++i)
    {
        if (waitpid (mPid, nullptr, WNOHANG) == mPid)
        {
            kill (-mPid, SIGKILL); // helpers the leader left behind
            return;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    kill (-mPid, SIGKILL);
    waitpid (mPid, nullptr, 0);
}

bool ChildProcess::running()
{
    // The first waitpid after the child exits reaps it, and later calls return -1, so the answer
    // stays false from then on.
    return mPid > 0 && waitpid (mPid, nullptr, WNOHANG) == 0;
}

// ---------------------------------------------------------------------------------------------------------

Chromium::Chromium (const std::string& url, bool hideLocalIps)
{
    // Each instance gets a fresh profile in its own temporary folder. The autoplay policy lets the
    // page start audio without a user gesture.
    std::vector<std::string> arguments{"/usr/bin/chromium",
                                       "--headless",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--autoplay-policy=no-user-gesture-required",
                                       "--user-data-dir=" + (mProfile.path() / "profile").string()};
    // Turning off mDNS masking lets the browser's candidates carry plain IP addresses instead of
    // .local names.
    if (! hideLocalIps)
        arguments.push_back ("--disable-features=WebRtcHideLocalIpsWithMdns");
    arguments.push_back (url);
    // The browser's output goes to chromium.log in the profile folder, which is what output()
    // reads back.
    mProcess = std::make_unique<ChildProcess> (std::move (arguments), mProfile.path() / "chromium.log");
}

std::string Chromium::output() const
{
    return readFile (mProfile.path() / "chromium.log");
}

// ---------------------------------------------------------------------------------------------------------

void ToneEncoder::OpusEncoderDeleter::operator() (void* encoder) const
{
    // The deleter takes void*, so the owning pointer's type needs no Opus header.
    opus_encoder_destroy (static_cast<OpusEncoder*> (encoder));
}

ToneEncoder::ToneEncoder()
{
    int error = 0;
    // The encoder is 48 kHz stereo at 96 kb/s, which matches the maxaveragebitrate offered in the
    // SDP.
    mEncoder.reset (opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error));
    if (error != OPUS_OK)
        throw std::runtime_error ("opus_encoder_create failed");
    opus_encoder_ctl (static_cast<OpusEncoder*> (mEncoder.get()), OPUS_SET_BITRATE (96000));
}

ToneEncoder::~ToneEncoder() = default;

std::vector<unsigned char> ToneEncoder::nextFrame()
{
    // 960 samples at 48 kHz make one 20 ms frame, the same step the sender waits and adds to the
    // RTP timestamp. The left channel is 440 Hz and the right 880 Hz, both at half scale and
    // interleaved. mSample carries over between calls, so the tones run on without a break.
    constexpr int samples = 960;
    float pcm[samples * 2];
    for (int i = 0; i < samples; ++i, ++mSample)
    {
        const double t = static_cast<double> (mSample) / 48000.0;
        pcm[2 * i] = static_cast<float> (0.5 * std::sin (2 * M_PI * 440.0 * t));
        pcm[2 * i + 1] = static_cast<float> (0.5 * std::sin (2 * M_PI * 880.0 * t));
    }
    std::vector<unsigned char> frame (1500);
    const int size = opus_encode_float (static_cast<OpusEncoder*> (mEncoder.get()), pcm, samples,
                                        frame.data(), static_cast<opus_int32> (frame.size()));
    // opus_encode_float returns the byte count or a negative error, so an error gives an empty
    // frame.
    frame.resize (size > 0 ? static_cast<std::size_t> (size) : 0);
    return frame;
}

// ---------------------------------------------------------------------------------------------------------

StreamingPeer::StreamingPeer (rtc::Configuration config)
{
    mPc = std::make_unique<rtc::PeerConnection> (std::move (config));
    // These callbacks run on the library's threads; they store under the mutex, and gathering
    // completion and state changes wake the waiters.
    mPc->onLocalDescription (
        [this] (rtc::Description description)
        {
            std::lock_guard lock (mMutex);
            mOffer = std::move (description);
        });
    mPc->onLocalCandidate (
        [this] (rtc::Candidate candidate)
        {
            std::lock_guard lock (mMutex);
            mCandidates.push_back (candidate.candidate());
        });
    mPc->onGatheringStateChange (
        [this] (rtc::PeerConnection::GatheringState state)
        {
            if (state != rtc::PeerConnection::GatheringState::Complete)
                return;
            {
                std::lock_guard lock (mMutex);
                mGathered = true;
            }
            mChanged.notify_all();
        });
    mPc->onStateChange (
        [this] (rtc::PeerConnection::State state)
        {
            {
                std::lock_guard lock (mMutex);
                mStates.push_back (state);
            }
            mChanged.notify_all();
        });

    // A send-only Opus track on payload type 111; SSRC 1 and the "OrvanePelko" name are repeated
    // in the packetization config below.
    rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec (111, std::string ("stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;"
                                          "useinbandfec=1;cbr=0;maxplaybackrate=48000"));
    audio.addSSRC (1, std::string ("OrvanePelko"), std::string ("stream1"), std::string ("audio1"));
    mTrack = mPc->addTrack (audio);
    mRtpConfig = std::make_shared<rtc::RtpPacketizationConfig> (1, "OrvanePelko", 111, 48000, 0);
    std::mt19937 random (std::random_device{}());
    // The packetizer stamps packets from timestamp, starting at a random value. The chained
    // reporter sends RTCP sender reports from the same config.
    mRtpConfig->timestamp = mRtpConfig->startTimestamp = static_cast<std::uint32_t> (random());
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (mRtpConfig);
    packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (mRtpConfig));
    mTrack->setMediaHandler (packetizer);
}

StreamingPeer::~StreamingPeer()
{
    // The sender thread uses mTrack, so it is joined before the peer connection is destroyed.
    stopStreaming();
    mPc.reset();
}

bool StreamingPeer::offer (std::chrono::milliseconds timeout)
{
    // Waits for both full gathering and the local description, so offerJson lists every candidate.
    // offerJson dereferences mOffer and so needs this call to have returned true first.
    mPc->setLocalDescription (rtc::Description::Type::Offer);
    std::unique_lock lock (mMutex);
    return mChanged.wait_for (lock, timeout, [this] { return mGathered && mOffer.has_value(); });
}

nlohmann::json StreamingPeer::offerJson() const
{
    std::lock_guard lock (mMutex);
    return {{"sdp", std::string (*mOffer)}, {"candidates", mCandidates}};
}

std::vector<std::string> StreamingPeer::localCandidates() const
{
    std::lock_guard lock (mMutex);
    return mCandidates;
}

void StreamingPeer::applyAnswer (const nlohmann::json& answer)
{
    // The answer must be an object with "sdp" and "candidates", or at() throws; each candidate is
    // attached to the "audio" mid.
    mPc->setRemoteDescription (rtc::Description (answer.at ("sdp").get<std::string>(),
                                                 rtc::Description::Type::Answer,
                                                 rtc::Description::Role::ActPass));
    for (const auto& candidate : answer.at ("candidates"))
        mPc->addRemoteCandidate (rtc::Candidate (candidate.get<std::string>(), "audio"));
}

bool StreamingPeer::waitForState (rtc::PeerConnection::State state, std::chrono::milliseconds timeout)
{
    std::unique_lock lock (mMutex);
    // mStates records every state reached, so a state that was already passed still counts.
    return mChanged.wait_for (
        lock, timeout, [&] { return std::find (mStates.begin(), mStates.end(), state) != mStates.end(); });
}

std::vector<rtc::PeerConnection::State> StreamingPeer::states() const
{
    std::lock_guard lock (mMutex);
    return mStates;
}

void StreamingPeer::startStreaming()
{
    mStreaming = true;
    mStreamingStarted = std::chrono::steady_clock::now();
    // Frames are paced against absolute deadlines counted from the start, so encoding time does
    // not add up into drift. The timestamp advances by 960 even when the track refuses a frame;
    // those refusals are counted in mRefused.
    mSender = std::thread (
        [this]
        {
            ToneEncoder encoder;
            auto next = mStreamingStarted;
            while (mStreaming)
            {
                const auto frame = encoder.nextFrame();
                if (! mTrack->send (reinterpret_cast<const std::byte*> (frame.data()), frame.size()))
                    ++mRefused;
                mRtpConfig->timestamp += 960;
                next += std::chrono::milliseconds (20);
                std::this_thread::sleep_until (next);
            }
        });
}

void StreamingPeer::stopStreaming()
{
    // The sender checks the flag once per frame, so the join waits at most about one 20 ms period.
    mStreaming = false;
    if (mSender.joinable())
        mSender.join();
}

} // namespace rtc::test
