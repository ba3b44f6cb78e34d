// What the broadcast loop costs per 20 ms frame with 1, 8 and 50 connected listeners.
//
//   BM_TrackSendOneListener   Track::send on one connected listener: the media transport's per-peer cost
//   BM_BroadcastFrame/N       WebRTCManager::broadcastFrame with N connected listeners
//
// Each listener is a real peer connection of the manager, admitted through stage 2 and answered by an
// in-process answerer of the media transport's tests, connected over the namespace's own addresses. Costs
// are the sending thread's CPU time. BM_BroadcastFrame reports, measured in the same run:
//   x_one_listener   its cost per frame divided by that of a broadcast to one listener
//   x_peer_sends     its cost per frame divided by N times the per-peer Track::send cost (target: <= 1.2)
//   x_direct_sends   its cost per frame divided by that of Track::send to the same N peers in turn, without
//                    the manager: the manager's own share (the rest of x_peer_sends is the transport
//                    touching N peers' state instead of one)
// Run it inside a network namespace: scripts/netns-run.sh build/benchmarks/webrtc/webrtc_benchmarks

#include "LoopbackAnswerer.hpp"
#include "browser/ListeningServiceStub.h"
#include "harness/Curl.h"
#include "harness/MessageLoop.h"
#include "signalling/SignalingClient.h"
#include "support/ManualMessageThread.h"
#include "webrtc/WebRTCManager.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <stdexcept>
#include <thread>

namespace
{
using namespace std::chrono_literals;

constexpr std::size_t frameBytes = 400; // a 20 ms stereo Opus frame at about 160 kbit/s
const std::string sessionId = "be9c4a11-0000-4000-8000-000000000050";

double threadCpuNanos()
{
    timespec now{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) * 1e9 + static_cast<double> (now.tv_nsec);
}

/** One manager with a number of connected listeners. */
class ConnectedListeners
{
public:
    explicit ConnectedListeners (int count)
        : service (sessionId, R"([{"urls":"turn:no-port.invalid"}])"), messageThread (clock)
    {
        initialiseCurlOnce();
        signalling = std::make_unique<SignalingClient> (juce::String (service.baseUrl()));
        WebRTCManager::Options options;
        options.clock = &clock;
        options.messageThread = &messageThread;
        options.stunHost = "127.0.0.1";
        manager = std::make_unique<WebRTCManager> (*signalling, options);
        manager->active = true;
        manager->setSessionId (sessionId);

        for (int i = 0; i < count; ++i)
            admit ("listener-" + std::to_string (100 + i));
        for (int wait = 0; wait < 3000 && manager->connectedListenerCount() < count; ++wait)
            std::this_thread::sleep_for (10ms);
        if (manager->connectedListenerCount() < count)
            throw std::runtime_error ("only " + std::to_string (manager->connectedListenerCount()) +
                                      " listeners connected");
        for (const auto& id : manager->listenerIds())
            listeners.push_back (manager->findListener (id));
        frame.payload.assign (frameBytes, 0x5a);
    }

    ~ConnectedListeners()
    {
        manager.reset();
        answerers.clear();
        signalling.reset();
    }

    /** The answerers stop reading while a measurement runs, so that no thread of this process is woken per
        datagram, as with remote listeners; short measurements keep every peer inside its consent time. */
    void holdAnswerers()
    {
        for (auto& answerer : answerers)
            answerer->hold();
    }
    void releaseAnswerers()
    {
        for (auto& answerer : answerers)
            answerer->release();
    }

    /** The best of a few rounds of broadcasts to every listener, in CPU nanoseconds per frame. */
    double broadcastNanos()
    {
        return bestOf ([this] { manager->broadcastFrame (frame); });
    }

    /** The best of a few rounds of Track::send to one listener, in CPU nanoseconds per frame. */
    double trackSendNanos()
    {
        const auto& listener = *listeners.front();
        const auto* data = reinterpret_cast<const std::byte*> (frame.payload.data());
        return bestOf (
            [&]
            {
                listener.track->send (data, frame.payload.size());
                listener.rtpConfig->timestamp += 960;
            });
    }

    /** The best of a few rounds of Track::send to every listener in turn, without the manager: what the
        media transport alone costs for the same peers, cold caches included. */
    double directSendsNanos()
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

    std::unique_ptr<WebRTCManager> manager;
    std::vector<std::shared_ptr<ListenerPeer>> listeners;
    EncodedPacket frame;

private:
    template <typename Send> double bestOf (Send send)
    {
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

    void admit (const std::string& id)
    {
        service.addListener (id);
        manager->addListenerStage2 (id, R"([{"urls":"turn:no-port.invalid"}])");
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
        const auto answer = answerer->answer (rtc::Description (offer->sdp, rtc::Description::Type::Offer),
                                              offer->candidates);
        juce::StringArray candidates;
        for (const auto& candidate : answerer->candidates())
            candidates.add (candidate);
        manager->onListenerAnswer (id, answer, candidates);
        answerers.push_back (std::move (answerer));
    }

    MessageLoop messages;
    ManualClock clock;
    ListeningServiceStub service;
    ManualMessageThread messageThread;
    std::unique_ptr<SignalingClient> signalling;
    std::vector<std::unique_ptr<rtc::test::LoopbackAnswerer>> answerers;
};

std::unique_ptr<ConnectedListeners> sharedListeners;

/** A manager with exactly `count` connected listeners, kept while benchmarks ask for that many and torn down
    at the end of main, while the logger still exists. */
ConnectedListeners& connected (int count)
{
    if (sharedListeners == nullptr || static_cast<int> (sharedListeners->listeners.size()) != count)
    {
        sharedListeners.reset();
        sharedListeners = std::make_unique<ConnectedListeners> (count);
    }
    return *sharedListeners;
}

/** The broadcast to a single listener, once measured in this run. */
double oneListenerBroadcastNs = 0;

void BM_TrackSendOneListener (benchmark::State& state)
{
    auto& all = connected (1);
    const auto& listener = *all.listeners.front();
    const auto* data = reinterpret_cast<const std::byte*> (all.frame.payload.data());
    all.holdAnswerers();
    const auto start = threadCpuNanos();
    for (auto _ : state)
    {
        listener.track->send (data, all.frame.payload.size());
        listener.rtpConfig->timestamp += 960;
    }
    const auto perFrame = (threadCpuNanos() - start) / static_cast<double> (state.iterations());
    all.releaseAnswerers();
    state.counters["ns_per_frame"] = perFrame;
}
BENCHMARK (BM_TrackSendOneListener)->Iterations (2000);

void BM_BroadcastFrame (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    auto& all = connected (count);
    all.holdAnswerers();
    const auto start = threadCpuNanos();
    for (auto _ : state)
        benchmark::DoNotOptimize (all.manager->broadcastFrame (all.frame));
    const auto perFrame = (threadCpuNanos() - start) / static_cast<double> (state.iterations());
    all.releaseAnswerers();

    // The ratios compare like with like: the best of several rounds of each, measured back to back.
    const auto broadcast = all.broadcastNanos();
    const auto peerSend = all.trackSendNanos();
    const auto directSends = all.directSendsNanos();
    if (count == 1)
        oneListenerBroadcastNs = broadcast;
    state.counters["listeners"] = count;
    state.counters["ns_per_frame"] = perFrame;
    state.counters["best_ns_per_frame"] = broadcast;
    state.counters["x_peer_sends"] = broadcast / (count * peerSend);
    state.counters["x_direct_sends"] = broadcast / directSends;
    if (oneListenerBroadcastNs > 0)
        state.counters["x_one_listener"] = broadcast / oneListenerBroadcastNs;
    if (all.manager->connectedListenerCount() < count)
        state.SkipWithError ("listeners dropped out during the run");
}
BENCHMARK (BM_BroadcastFrame)->ArgName ("listeners")->Arg (1)->Arg (8)->Arg (50)->Iterations (1000);
} // namespace

/** The manager's diagnostic lines still go to the log file; the console keeps only the results. */
class QuietLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

int main (int argc, char** argv)
{
    QuietLogger quiet;
    juce::Logger::setCurrentLogger (&quiet);
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sharedListeners.reset();
    juce::Logger::setCurrentLogger (nullptr);
    return 0;
}
