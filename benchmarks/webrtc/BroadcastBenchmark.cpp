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

#include "ConnectedListeners.h"

#include <benchmark/benchmark.h>

namespace
{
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
