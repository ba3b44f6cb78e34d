/*
 * Builds a WebRTC manager against a stubbed listening service and admits a number of listeners,
 * each answered in-process over loopback, then measures send costs in the calling thread's CPU
 * time. The constructor admits each listener through stage 2, waits for all of them to connect,
 * then collects their peers for the measuring methods. Each measurement holds the answerers while
 * it runs and releases them afterwards. bestOf keeps the lowest per-frame cost of five rounds of
 * 400 frames.
 */
#include "ConnectedListeners.h"

#include "harness/Curl.h"

#include <ctime>
#include <stdexcept>
#include <thread>

namespace
{
using namespace std::chrono_literals;

constexpr std::size_t frameBytes = 400; // a 20 ms stereo Opus frame at about 160 kbit/s
const std::string sessionId = "be9c4a11-0000-4000-8000-000000000050";
} // namespace

// Joins seconds and nanoseconds into one double: 2 s and 500 ns give 2000000500.
double threadCpuNanos()
{
    timespec now{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) * 1e9 + static_cast<double> (now.tv_nsec);
}

ConnectedListeners::ConnectedListeners (int count, WebRTCManager::FrameSender sendFrame,
                                        EncodedPacketQueue* packets)
    : service (sessionId, R"([{"urls":"turn:no-port.invalid"}])"), messageThread (clock)
{
    initialiseCurlOnce();
    signalling = std::make_unique<SignalingClient> (juce::String (service.baseUrl()));
    WebRTCManager::Options options;
    options.clock = &clock;
    options.messageThread = &messageThread;
    options.stunHost = "127.0.0.1";
    options.sendFrame = std::move (sendFrame);
    manager = std::make_unique<WebRTCManager> (*signalling, options);
    manager->active = true;
    manager->encodedPackets = packets;
    manager->setSessionId (sessionId);

    for (int i = 0; i < count; ++i)
        admit ("listener-" + std::to_string (100 + i));
    // Polls every 10 ms at most 3000 times, so about 30 s, before the check below throws.
    for (int wait = 0; wait < 3000 && manager->connectedListenerCount() < count; ++wait)
        std::this_thread::sleep_for (10ms);
    if (manager->connectedListenerCount() < count)
        throw std::runtime_error ("only " + std::to_string (manager->connectedListenerCount()) +
                                  " listeners connected");
    // Peers are kept in the order listenerIds gives them; trackSendNanos uses the first one.
    for (const auto& id : manager->listenerIds())
        listeners.push_back (manager->findListener (id));
    frame.payload.assign (frameBytes, 0x5a);
}

// The manager goes first, while the answerers and the signalling client it was built on still
// exist.
ConnectedListeners::~ConnectedListeners()
{
    manager.reset();
    answerers.clear();
    signalling.reset();
}

void ConnectedListeners::holdAnswerers()
{
    for (auto& answerer : answerers)
        answerer->hold();
}

void ConnectedListeners::releaseAnswerers()
{
    for (auto& answerer : answerers)
        answerer->release();
}

double ConnectedListeners::broadcastNanos()
{
    return bestOf ([this] { manager->broadcastFrame (frame); });
}

double ConnectedListeners::trackSendNanos()
{
    const auto& listener = *listeners.front();
    const auto* data = reinterpret_cast<const std::byte*> (frame.payload.data());
    return bestOf (
        [&]
        {
            listener.track->send (data, frame.payload.size());
            // 960 samples is one 20 ms frame at 48 kHz, so each send carries the next frame's
            // timestamp.
            listener.rtpConfig->timestamp += 960;
        });
}

double ConnectedListeners::directSendsNanos()
{
    const auto* data = reinterpret_cast<const std::byte*> (frame.payload.data());
    return bestOf (
        [&]
        {
            for (const auto& listener : listeners)
            {
                listener->track->send (data, frame.payload.size());
                listener->rtpConfig->timestamp += 960;
            }
        });
}

double ConnectedListeners::pacedSendNanos()
{
    // 100 frames 20 ms apart take about two seconds; the result is divided by frames times
    // listeners, so with 8 listeners it is the CPU time of 800 sends averaged per send.
    constexpr int frames = 100;
    const auto* data = reinterpret_cast<const std::byte*> (frame.payload.data());
    double cpu = 0;
    holdAnswerers();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
    {
        // Frame 0 is sent at once; later frames wait for their slot, so the thread sleeps between
        // frames.
        std::this_thread::sleep_until (start + i * 20ms);
        const auto before = threadCpuNanos();
        for (const auto& listener : listeners)
        {
            listener->track->send (data, frame.payload.size());
            listener->rtpConfig->timestamp += 960;
        }
        cpu += threadCpuNanos() - before;
    }
    releaseAnswerers();
    return cpu / (frames * static_cast<double> (listeners.size()));
}

template <typename Send> double ConnectedListeners::bestOf (Send send)
{
    // The answerers stay held across all five rounds; the first round sets best, each later one
    // can only lower it.
    constexpr int rounds = 5, frames = 400;
    double best = 0;
    holdAnswerers();
    for (int round = 0; round < rounds; ++round)
    {
        const auto start = threadCpuNanos();
        for (int i = 0; i < frames; ++i)
            send();
        const auto perFrame = (threadCpuNanos() - start) / frames;
        best = round == 0 ? perFrame : std::min (best, perFrame);
    }
    releaseAnswerers();
    return best;
}

void ConnectedListeners::admit (const std::string& id)
{
    service.addListener (id);
    manager->addListenerStage2 (id, R"([{"urls":"turn:no-port.invalid"}])");
    // Each pass delivers pending messages before checking again; after 1000 passes, about 10 s,
    // the offer is missing and admit throws.
    for (int wait = 0; wait < 1000 && ! service.offerFor (id); ++wait)
    {
        messages.deliverPending();
        std::this_thread::sleep_for (10ms);
    }
    const auto offer = service.offerFor (id);
    if (! offer)
        throw std::runtime_error ("no offer for " + id);

    auto answerer = std::make_unique<rtc::test::LoopbackAnswerer> (
        rtc::test::LoopbackAnswerer::Options{.reportInterval = 1000ms, .keepPackets = false});
    const auto answer =
        answerer->answer (rtc::Description (offer->sdp, rtc::Description::Type::Offer), offer->candidates);
    juce::StringArray candidates;
    for (const auto& candidate : answerer->candidates())
        candidates.add (candidate);
    manager->onListenerAnswer (id, answer, candidates);
    // The answerer is kept for the object's lifetime so its peer stays connected.
    answerers.push_back (std::move (answerer));
}
