// What streaming costs next to the encoder it cannot do without, and the host's share of the latency.
//
//   BM_LibopusAlone           libopus encoding 20 s of stereo 48 kHz at 256 kbit/s: the floor
//   BM_LibopusPaced           the same encoder given one frame every 20 ms, sleeping in between
//   BM_IdleInstance           a prepared processor that does not stream, fed by a host in real time
//   BM_StreamingPath/N        a streaming processor fed in real time: its encoding thread, the broadcast loop
//                             and N connected loopback listeners
//   BM_HostLatency/rate/block from the processBlock call that carries a click to the first RTP packet that
//                             carries it leaving the socket, with one listener
//
// Counters, all from this one run:
//   core          the plug-in's CPU as a fraction of one core: every thread of the process except the host's,
//                 plus the host thread's CPU time inside processBlock
//   x_libopus     core divided by that of libopus alone (target for the streaming path: <= 1.5);
//   x_libopus_paced  the same against libopus paced in real time
//   core_*        the encoding thread's, the broadcast loop's and processBlock's part of core
//   wakeups_*     voluntary context switches per second (each ends in a wake-up) of the encoding thread, the
//                 broadcast loop and all the plug-in's threads together (the host thread is left out)
//   send_ns       per added listener and frame, the CPU the streaming path needs more than without listeners;
//   x_send        that over the media transport's own Track::send cost in a tight loop, measured here too;
//   paced_send_ns the media transport's Track::send to the same listeners in turn once per 20 ms, as the
//                 broadcast loop sends: a thread that sleeps between frames finds its caches cold;
//   x_send_paced  send_ns over paced_send_ns: what the streaming path adds per listener beyond the send
//                 itself (target: ~1)
//   p50_ms/p95_ms the latency; floor_ms is one 20 ms frame plus Opus's look-ahead (target: p95 within 2 ms);
//   late_blocks   host calls that began over 2 ms late (a busy machine): the calls after them come in quick
//                 succession, so clicks then seem faster than a steady host would show them
//   loadavg       the machine's one-minute load when the benchmark ended: the machine is shared
// Run it in Release inside a network namespace:
//   scripts/netns-run.sh build-release/benchmarks/webrtc/streaming_benchmarks

#include "ConnectedListeners.h"
#include "core/PluginProcessor.h"
#include "support/ProcessorFolder.h"
#include "support/ThreadWakeUps.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto hostThreadName = "host audio";
constexpr auto measuredSeconds = 10;

double processCpuNanos()
{
    timespec now{};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) * 1e9 + static_cast<double> (now.tv_nsec);
}

double loadAverage()
{
    double oneMinute = 0;
    std::ifstream ("/proc/loadavg") >> oneMinute;
    return oneMinute;
}

/** A mix that keeps the encoder busy like music: three tones per side and some noise, at about -12 dBFS. */
class MusicLikeSignal
{
public:
    explicit MusicLikeSignal (double rate) : sampleRate (rate) {}

    void fill (float* left, float* right, int samples)
    {
        for (int i = 0; i < samples; ++i, ++position)
        {
            const double t = static_cast<double> (position) / sampleRate;
            const auto noise = 0.02f * (random.nextFloat() - 0.5f);
            left[i] = static_cast<float> (0.1 * std::sin (2 * M_PI * 220 * t) +
                                          0.06 * std::sin (2 * M_PI * 1375 * t) +
                                          0.03 * std::sin (2 * M_PI * 5120 * t)) +
                      noise;
            right[i] = static_cast<float> (0.1 * std::sin (2 * M_PI * 330 * t) +
                                           0.05 * std::sin (2 * M_PI * 2210 * t) +
                                           0.03 * std::sin (2 * M_PI * 7040 * t)) -
                       noise;
        }
    }

private:
    double sampleRate;
    std::int64_t position = 0;
    juce::Random random{7};
};

/** What a host thread spent: its own CPU, and the part of it inside processBlock. */
struct HostCost
{
    double threadCpuNanos = 0;
    double insideProcessBlockNanos = 0;
    /** Calls that began more than 2 ms after their time: on a busy machine the thread falls behind and then
        catches up with calls in quick succession, which shortens the latency measured from a call. */
    int lateBlocks = 0;
};

/** Calls processBlock in real time on a thread of its own, named like a host's audio thread. prepare fills
    each block (block index, buffer) and may note the time of the call. */
HostCost feedInRealTime (OrvanepelkoAudioProcessor& processor, double rate, int blockSize,
                         std::chrono::milliseconds duration,
                         const std::function<void (int, juce::AudioBuffer<float>&)>& prepare)
{
    HostCost cost;
    std::thread host (
        [&]
        {
            juce::Thread::setCurrentThreadName (hostThreadName);
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            const auto blocks =
                static_cast<int> (rate * static_cast<double> (duration.count()) / 1000.0 / blockSize);
            const auto period = std::chrono::duration<double> (blockSize / rate);
            const auto startCpu = threadCpuNanos();
            const auto start = SteadyClock::now();
            for (int b = 0; b < blocks; ++b)
            {
                const auto due = start + std::chrono::duration_cast<SteadyClock::duration> (period * b);
                std::this_thread::sleep_until (due);
                if (SteadyClock::now() - due > 2ms)
                    ++cost.lateBlocks;
                prepare (b, block);
                // CPU time, not elapsed time: on a busy machine the thread may be preempted inside the call.
                // Reading a thread's CPU time is a system call of its own (about 1.4 us on this VM after a
                // sleep, against 0.1 % of a core for the whole plug-in): an empty reading right after the
                // call measures what the readings add, and is taken off.
                const auto before = threadCpuNanos();
                processor.processBlock (block, midi);
                const auto after = threadCpuNanos();
                const auto probe = threadCpuNanos() - after;
                cost.insideProcessBlockNanos += std::max (0.0, after - before - probe);
            }
            cost.threadCpuNanos = threadCpuNanos() - startCpu;
        });
    host.join();
    return cost;
}

/** What the process's threads did over a measurement, by thread name: voluntary context switches (each
    ends in a wake-up) and CPU nanoseconds. */
class ThreadMeter
{
public:
    ThreadMeter() : before (testsupport::threadCounters()) {}

    /** Threads with this name; with an empty name, every thread but the host's and this one. */
    double wakeUps (const std::string& name) const
    {
        return sum (name, &testsupport::ThreadCounters::voluntarySwitches);
    }
    double cpuNanos (const std::string& name) const
    {
        return sum (name, &testsupport::ThreadCounters::cpuNanos);
    }

private:
    double sum (const std::string& name, std::int64_t testsupport::ThreadCounters::*field) const
    {
        const auto self = static_cast<int> (gettid());
        std::int64_t total = 0;
        for (const auto& [id, counters] : testsupport::threadCounters())
        {
            const bool counted =
                name.empty() ? counters.name != hostThreadName && id != self : counters.name == name;
            if (! counted)
                continue;
            const auto earlier = before.find (id);
            total += counters.*field - (earlier != before.end() ? earlier->second.*field : 0);
        }
        return static_cast<double> (total);
    }

    std::map<int, testsupport::ThreadCounters> before;
};

/** A processor whose files live in a folder of its own and whose service is a closed port. */
std::unique_ptr<OrvanepelkoAudioProcessor> makeProcessor (const juce::File& folder)
{
    OrvanepelkoAudioProcessor::Options options;
    options.serviceUrl = "http://127.0.0.1:9";
    testsupport::keepProcessorFilesIn (options, folder);
    return std::make_unique<OrvanepelkoAudioProcessor> (options);
}

juce::File benchmarkFolder()
{
    static const auto folder = []
    {
        auto made = juce::File::getSpecialLocation (juce::File::tempDirectory)
                        .getNonexistentChildFile ("streaming-bench", "");
        made.createDirectory();
        return made;
    }();
    return folder;
}

/** The encoder as the stream runs it: 48 kHz stereo at 256 kbit/s, with room for its largest packet. */
void prepareStreamEncoder (OpusFrameEncoder& encoder, std::vector<unsigned char>& payload)
{
    encoder.create (48000, 2);
    encoder.setBitrate (256000);
    payload.reserve (OpusFrameEncoder::maxPacketBytes);
}

/** Left and right into one interleaved buffer of twice their length. */
void interleave (const std::vector<float>& left, const std::vector<float>& right,
                 std::vector<float>& interleaved)
{
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
}

/** Figures kept between benchmarks of this run. */
double libopusCore = 0;
double libopusPacedCore = 0;
double streamingNanosPerFrameWithoutListeners = 0;

void BM_LibopusAlone (benchmark::State& state)
{
    constexpr int seconds = 20, frame = 960;
    MusicLikeSignal signal (48000.0);
    std::vector<float> left (seconds * 48000), right (left.size()), interleaved (2 * left.size());
    signal.fill (left.data(), right.data(), static_cast<int> (left.size()));
    interleave (left, right, interleaved);

    OpusFrameEncoder encoder;
    std::vector<unsigned char> payload;
    prepareStreamEncoder (encoder, payload);

    double cpu = 0;
    for (auto _ : state)
    {
        const auto start = threadCpuNanos();
        for (int f = 0; f < seconds * 50; ++f)
            encoder.encode (interleaved.data() + 2 * frame * f, 2 * frame, payload);
        cpu = threadCpuNanos() - start;
    }
    libopusCore = cpu / (seconds * 1e9);
    state.counters["core"] = libopusCore;
    state.counters["loadavg"] = loadAverage();
}
BENCHMARK (BM_LibopusAlone)->Iterations (1)->Unit (benchmark::kMillisecond);

/** libopus alone again, but one frame every 20 ms on a thread that sleeps in between, as any real-time
    encoder must: caches and clock speed are those of a thread that wakes 50 times a second. */
void BM_LibopusPaced (benchmark::State& state)
{
    MusicLikeSignal signal (48000.0);
    std::vector<float> left (960), right (960), interleaved (1920);
    OpusFrameEncoder encoder;
    std::vector<unsigned char> payload;
    prepareStreamEncoder (encoder, payload);

    double cpu = 0;
    for (auto _ : state)
    {
        const auto start = SteadyClock::now();
        for (int f = 0; f < measuredSeconds * 50; ++f)
        {
            std::this_thread::sleep_until (start + f * 20ms);
            signal.fill (left.data(), right.data(), 960);
            const auto before = threadCpuNanos();
            interleave (left, right, interleaved);
            encoder.encode (interleaved.data(), 1920, payload);
            const auto after = threadCpuNanos();
            cpu += std::max (0.0, after - before - (threadCpuNanos() - after)); // as in feedInRealTime
        }
    }
    libopusPacedCore = cpu / (measuredSeconds * 1e9);
    state.counters["core"] = libopusPacedCore;
    state.counters["x_libopus"] = libopusPacedCore / libopusCore;
    state.counters["loadavg"] = loadAverage();
}
BENCHMARK (BM_LibopusPaced)->Iterations (1)->Unit (benchmark::kMillisecond);

/** Feeds the processor for the measured time and sets the cost counters; returns the plug-in's CPU. With
    listeners, the time is cut into slices during which their answerers do not read (so that their cost stays
    out), with short pauses in between that keep the peers' consent alive. */
double measureFedProcessor (benchmark::State& state, OrvanepelkoAudioProcessor& processor,
                            ConnectedListeners* listeners = nullptr)
{
    const int slices = listeners != nullptr ? 4 : 1;
    const auto slice = std::chrono::milliseconds (measuredSeconds * 1000 / slices);
    MusicLikeSignal signal (48000.0);
    double pluginCpu = 0, processBlockNanos = 0;
    std::map<std::string, double> wakeUps, cpu;
    const std::string names[] = {"Opus encoding", "RTP broadcast", ""};

    for (int i = 0; i < slices; ++i)
    {
        if (listeners != nullptr)
            listeners->holdAnswerers();
        const ThreadMeter threads;
        const auto cpuBefore = processCpuNanos();
        const auto host =
            feedInRealTime (processor, 48000.0, 512, slice,
                            [&] (int, juce::AudioBuffer<float>& block)
                            { signal.fill (block.getWritePointer (0), block.getWritePointer (1), 512); });
        pluginCpu += processCpuNanos() - cpuBefore - host.threadCpuNanos + host.insideProcessBlockNanos;
        processBlockNanos += host.insideProcessBlockNanos;
        for (const auto& name : names)
        {
            wakeUps[name] += threads.wakeUps (name);
            cpu[name] += threads.cpuNanos (name);
        }
        if (listeners != nullptr)
        {
            listeners->releaseAnswerers();
            std::this_thread::sleep_for (300ms);
        }
    }

    const auto seconds = static_cast<double> (measuredSeconds);
    const auto core = pluginCpu / (seconds * 1e9);
    state.counters["core"] = core;
    if (libopusCore > 0)
        state.counters["x_libopus"] = core / libopusCore;
    if (libopusPacedCore > 0)
        state.counters["x_libopus_paced"] = core / libopusPacedCore;
    state.counters["wakeups_encoding"] = wakeUps["Opus encoding"] / seconds;
    state.counters["wakeups_broadcast"] = wakeUps["RTP broadcast"] / seconds;
    state.counters["wakeups_all"] = wakeUps[""] / seconds;
    state.counters["core_encoding"] = cpu["Opus encoding"] / (seconds * 1e9);
    state.counters["core_broadcast"] = cpu["RTP broadcast"] / (seconds * 1e9);
    state.counters["core_processBlock"] = processBlockNanos / (seconds * 1e9);
    state.counters["loadavg"] = loadAverage();
    return pluginCpu;
}

void BM_IdleInstance (benchmark::State& state)
{
    for (auto _ : state)
    {
        auto processor = makeProcessor (benchmarkFolder());
        processor->prepareToPlay (48000.0, 512);
        std::this_thread::sleep_for (200ms); // the threads settle before the count starts
        measureFedProcessor (state, *processor);
        processor->releaseResources();
    }
}
BENCHMARK (BM_IdleInstance)->Iterations (1)->Unit (benchmark::kMillisecond);

void BM_StreamingPath (benchmark::State& state)
{
    const auto count = static_cast<int> (state.range (0));
    for (auto _ : state)
    {
        auto processor = makeProcessor (benchmarkFolder());
        ConnectedListeners listeners (count, {}, &processor->getPacketQueue());
        processor->prepareToPlay (48000.0, 512);
        processor->getAudioEngine().setEncodingActive (true);
        listeners.manager->startSendLoop();
        std::this_thread::sleep_for (200ms);

        const auto pluginCpu = measureFedProcessor (state, *processor, &listeners);
        processor->releaseResources();

        const auto perFrame = pluginCpu / (measuredSeconds * 50);
        if (count == 0)
            streamingNanosPerFrameWithoutListeners = perFrame;
        else if (streamingNanosPerFrameWithoutListeners > 0)
        {
            const auto sendNanos = (perFrame - streamingNanosPerFrameWithoutListeners) / count;
            const auto pacedSendNanos = listeners.pacedSendNanos();
            state.counters["send_ns"] = sendNanos;
            state.counters["x_send"] = sendNanos / listeners.trackSendNanos();
            state.counters["paced_send_ns"] = pacedSendNanos;
            state.counters["x_send_paced"] = sendNanos / pacedSendNanos;
        }
        if (listeners.manager->connectedListenerCount() < count)
            state.SkipWithError ("listeners dropped out during the run");
        listeners.manager->stop();
    }
}
BENCHMARK (BM_StreamingPath)
    ->ArgName ("listeners")
    ->Arg (0)
    ->Arg (1)
    ->Arg (8)
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond);

/** Notes when a click went into processBlock and when the first large packet after it left the socket. */
class ClickProbe
{
public:
    /** Packets of digital silence are a few bytes; a click's are hundreds. */
    static constexpr std::size_t clickPacketBytes = 100;

    void clickProcessedAt (SteadyClock::time_point when) { clickAt.store (when.time_since_epoch().count()); }

    /** On the broadcast thread, right after the send returned. */
    void sent (std::size_t bytes)
    {
        const auto now = SteadyClock::now().time_since_epoch().count();
        ++packets;
        if (bytes < clickPacketBytes)
        {
            largestQuietPacket = std::max (largestQuietPacket, bytes);
            return;
        }
        if (const auto at = clickAt.exchange (0); at != 0)
            latenciesMs.push_back (static_cast<double> (now - at) / 1e6);
    }

    std::vector<double> latenciesMs; // broadcast thread, read once the run is over
    std::size_t largestQuietPacket = 0;
    int packets = 0;

private:
    std::atomic<SteadyClock::rep> clickAt{0};
};

double percentile (std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort (values.begin(), values.end());
    const auto index =
        static_cast<std::size_t> (std::ceil (fraction * static_cast<double> (values.size()))) - 1;
    return values[std::min (index, values.size() - 1)];
}

double opusLookAheadMs()
{
    int error = 0;
    auto* encoder = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_int32 samples = 0;
    opus_encoder_ctl (encoder, OPUS_GET_LOOKAHEAD (&samples));
    opus_encoder_destroy (encoder);
    return samples / 48.0;
}

void BM_HostLatency (benchmark::State& state)
{
    const auto rate = static_cast<double> (state.range (0));
    const auto blockSize = static_cast<int> (state.range (1));
    constexpr int clicks = 60;
    for (auto _ : state)
    {
        ClickProbe probe;
        auto processor = makeProcessor (benchmarkFolder());
        ConnectedListeners listeners (
            1,
            [&probe] (ListenerPeer& listener, const std::byte* data, std::size_t size)
            {
                listener.track->send (data, size);
                probe.sent (size);
            },
            &processor->getPacketQueue());
        processor->prepareToPlay (rate, blockSize);
        processor->getAudioEngine().setEncodingActive (true);
        listeners.manager->startSendLoop();

        // A click every 300 to 400 ms at a random place in its block, after a second of silence.
        juce::Random random (11);
        const auto blocksPerSecond = rate / blockSize;
        int nextClick = static_cast<int> (blocksPerSecond);
        int clicked = 0;
        const auto duration = std::chrono::milliseconds (1000 + clicks * 400 + 500);
        const auto host = feedInRealTime (
            *processor, rate, blockSize, duration,
            [&] (int b, juce::AudioBuffer<float>& block)
            {
                block.clear();
                if (b != nextClick || clicked == clicks)
                    return;
                const int at = random.nextInt (blockSize - 2);
                for (int c = 0; c < 2; ++c)
                    for (int i = at; i < at + 2; ++i)
                        block.setSample (c, i, 0.9f);
                probe.clickProcessedAt (SteadyClock::now());
                ++clicked;
                nextClick = b + static_cast<int> (blocksPerSecond * (0.3 + 0.1 * random.nextDouble()));
            });
        std::this_thread::sleep_for (100ms);
        state.counters["connected"] = listeners.manager->connectedListenerCount();
        listeners.manager->stop();
        processor->releaseResources();

        const auto floorMs = 20.0 + opusLookAheadMs();
        const auto p95 = percentile (probe.latenciesMs, 0.95);
        state.counters["clicks"] = static_cast<double> (probe.latenciesMs.size());
        state.counters["p50_ms"] = percentile (probe.latenciesMs, 0.5);
        state.counters["p95_ms"] = p95;
        state.counters["floor_ms"] = floorMs;
        state.counters["p95_over_floor_ms"] = p95 - floorMs;
        state.counters["quiet_packet_max_bytes"] = static_cast<double> (probe.largestQuietPacket);
        state.counters["packets"] = probe.packets;
        state.counters["late_blocks"] = host.lateBlocks;
        state.counters["loadavg"] = loadAverage();
        if (probe.latenciesMs.size() < clicks * 9 / 10)
            state.SkipWithError ("clicks were not seen in the packets");
    }
}
BENCHMARK (BM_HostLatency)
    ->ArgNames ({"rate", "block"})
    ->Args ({48000, 512})
    ->Args ({48000, 64})
    ->Args ({44100, 512})
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond);
} // namespace

/** The diagnostic lines go to the log file of a temporary home; the console keeps only the results. */
class QuietLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

int main (int argc, char** argv)
{
    // Processors write their log and settings under the home folder: never the real user's.
    setenv ("HOME", benchmarkFolder().getFullPathName().toRawUTF8(), 1);
    QuietLogger quiet;
    juce::Logger::setCurrentLogger (&quiet);
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    juce::Logger::setCurrentLogger (nullptr);
    benchmarkFolder().deleteRecursively();
    return 0;
}
