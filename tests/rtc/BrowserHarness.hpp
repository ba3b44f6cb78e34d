#pragma once

#include "rtc/rtc.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace httplib
{
class Server;
}

namespace rtc::test
{

/** A fresh directory under the system's temporary folder, removed with everything in it. */
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const std::filesystem::path& path() const { return mPath; }

private:
    std::filesystem::path mPath;
};

/** The HTTP server on 127.0.0.1 that serves the receiver page and collects what the page posts back. */
class PageServer
{
public:
    explicit PageServer (std::filesystem::path pageDirectory);
    ~PageServer();

    std::string url() const;

    /** What GET /offer returns: the offer SDP, our candidates and the page's settings. */
    void setOffer (nlohmann::json offer);

    /** Waits for the page to POST to `path` ("/answer", "/tones", "/stats"); the body, or nothing. */
    std::optional<nlohmann::json> waitFor (const std::string& path, std::chrono::milliseconds timeout);

    /** When the last POST to `path` arrived. */
    std::optional<std::chrono::steady_clock::time_point> arrival (const std::string& path);

    /** Lines the page logged. */
    std::vector<std::string> log() const;

private:
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
    int mPort = 0;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    nlohmann::json mOffer;
    std::map<std::string, std::pair<nlohmann::json, std::chrono::steady_clock::time_point>> mPosts;
    std::vector<std::string> mLog;
};

/** A child process in its own process group, stopped (SIGTERM, then SIGKILL) with that whole group. */
class ChildProcess
{
public:
    /** Starts `arguments[0]` with its output appended to `outputFile`. Throws when it cannot start. */
    ChildProcess (std::vector<std::string> arguments, const std::filesystem::path& outputFile);
    ~ChildProcess();

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    bool running();

private:
    pid_t mPid = -1;
};

/** Headless Chromium with a fresh profile, opening `url`. */
class Chromium
{
public:
    /** `hideLocalIps`: host candidates as mDNS ".local" names, as browsers send them by default. */
    Chromium (const std::string& url, bool hideLocalIps);

    /** Chromium's own output, for failure messages. */
    std::string output() const;

private:
    TemporaryDirectory mProfile;
    std::unique_ptr<ChildProcess> mProcess;
};

/** Stereo 20 ms Opus frames of a 440 Hz tone on the left and 880 Hz on the right, 48 kHz. */
class ToneEncoder
{
public:
    ToneEncoder();
    ~ToneEncoder();
    std::vector<unsigned char> nextFrame();

private:
    struct OpusEncoderDeleter
    {
        void operator() (void* encoder) const;
    };
    std::unique_ptr<void, OpusEncoderDeleter> mEncoder;
    long mSample = 0;
};

/** Our side of a browser test, set up as the WebRTC manager sets up a listener: one send-only Opus track
    (payload type 111, SSRC 1, CNAME "OrvanePelko"), the packetizer and the sender-report reporter. */
class StreamingPeer
{
public:
    explicit StreamingPeer (rtc::Configuration config);
    ~StreamingPeer();

    /** Makes the offer and waits for gathering to complete. */
    bool offer (std::chrono::milliseconds timeout);
    nlohmann::json offerJson() const;
    std::vector<std::string> localCandidates() const;

    /** Applies what the page posted to /answer. */
    void applyAnswer (const nlohmann::json& answer);

    bool waitForState (rtc::PeerConnection::State state, std::chrono::milliseconds timeout);
    std::vector<rtc::PeerConnection::State> states() const;

    /** The RTP sequence number of the next packet (the stream starts at a random one). Before streaming. */
    void setNextSequenceNumber (std::uint16_t sequenceNumber) { mRtpConfig->sequenceNumber = sequenceNumber; }

    /** Sends the tones in real time, one frame every 20 ms, the timestamp advancing 960 per frame. */
    void startStreaming();
    void stopStreaming();
    std::chrono::steady_clock::time_point streamingStarted() const { return mStreamingStarted; }
    int framesRefused() const { return mRefused.load(); }

    rtc::PeerConnection& peerConnection() { return *mPc; }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::optional<rtc::Description> mOffer;
    std::vector<std::string> mCandidates;
    bool mGathered = false;
    std::vector<rtc::PeerConnection::State> mStates;

    std::unique_ptr<rtc::PeerConnection> mPc;
    std::shared_ptr<rtc::Track> mTrack;
    std::shared_ptr<rtc::RtpPacketizationConfig> mRtpConfig;
    std::thread mSender;
    std::atomic<bool> mStreaming{false};
    std::atomic<int> mRefused{0};
    std::chrono::steady_clock::time_point mStreamingStarted{};
};

std::string readFile (const std::filesystem::path& path);

} // namespace rtc::test
