// Proves that the host's audio thread never allocates or takes a lock inside processBlock. The test
// counts heap allocations and mutex acquisitions made by a thread while it is marked as the audio thread.

#include "core/PluginProcessor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace
{
// Only runAsAudioThread sets this flag. Being thread_local, it lets the main thread and the
// controls thread allocate and lock freely without being counted.
thread_local bool onAudioThread = false;
// Tests reset both counters right before the measured part. Relaxed ordering is enough because
// they are only read after the measured thread has been joined.
std::atomic<int> audioThreadAllocations{0};
std::atomic<int> audioThreadLocks{0};

// Every allocation hook calls this, so it must not allocate or lock itself. It only reads a
// thread_local flag and increments an atomic.
void noteAllocation()
{
    if (onAudioThread)
        audioThreadAllocations.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Declared here because GCC's sanitizer headers leave out allocator_interface.h; the runtime exports it.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, size_t),
                                                          void (*freeHook) (const volatile void*));

namespace
{
// Under AddressSanitizer every allocation (malloc and operator new alike) goes through its allocator,
// which reports them here.
void onMalloc (const volatile void*, size_t)
{
    noteAllocation();
}
// Frees are not counted; the tests measure only new allocations and lock acquisitions.
void onFree (const volatile void*) {}
// The hooks are installed during this file's static initialisation, before any test body runs. The
// returned int exists only to force the call.
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
} // namespace
#else
// Without AddressSanitizer, the test defines malloc, calloc, realloc and posix_memalign itself, so
// calls in this process resolve here instead of to libc. libstdc++'s operator new also ends in
// malloc. Each wrapper counts the call and then forwards to glibc's internal __libc_* entry
// points, which do not re-enter these wrappers.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);

    void* malloc (size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }
    void* calloc (size_t count, size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }
    void* realloc (void* pointer, size_t size)
    {
        noteAllocation();
        return __libc_realloc (pointer, size);
    }
    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        noteAllocation();
        *result = __libc_memalign (alignment, size);
        // posix_memalign reports failure through its return value, not errno: ENOMEM when the
        // forwarded call returned null, 0 otherwise.
        return *result == nullptr ? ENOMEM : 0;
    }
}
#endif

namespace
{
using MutexLock = int (*) (pthread_mutex_t*);

// RTLD_NEXT skips this executable's own pthread_mutex_lock and finds the next definition, libc's.
// The static local does the lookup once.
MutexLock realMutexLock()
{
    static const auto real = reinterpret_cast<MutexLock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}
} // namespace

// Replaces the process-wide symbol, so every std::mutex lock taken through pthreads passes through
// here, as the first test checks.
extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (onAudioThread)
        audioThreadLocks.fetch_add (1, std::memory_order_relaxed);
    return realMutexLock() (mutex);
}

namespace
{
// The std::thread is created on the caller, before the flag is set, so its own setup is not
// counted. The flag is cleared before the thread exits, and join lets counters be read right after
// the call returns.
template <typename Work> void runAsAudioThread (Work&& work)
{
    std::thread audio (
        [&]
        {
            onAudioThread = true;
            work();
            onAudioThread = false;
        });
    audio.join();
}

// Reports a playing transport at 120 BPM, so processBlock runs with a running play head instead of
// none.
class RecordingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        return info;
    }
};
} // namespace

// Proves the interposition actually fires; without it, zero counts in the other tests could come
// from hooks that never ran.
TEST (RealtimeSafety, TheCountersSeeAllocationsAndLocks)
{
    audioThreadAllocations = 0;
    audioThreadLocks = 0;
    std::mutex mutex;
    runAsAudioThread (
        [&]
        {
            auto* leaked = new std::vector<int> (100);
            delete leaked;
            std::lock_guard<std::mutex> lock (mutex);
        });
    EXPECT_GT (audioThreadAllocations.load(), 0);
    EXPECT_GT (audioThreadLocks.load(), 0);
}

TEST (RealtimeSafety, ProcessBlockNeitherAllocatesNorLocksInSteadyState)
{
    OrvanepelkoAudioProcessor processor;
    RecordingPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.setReconnectBeepEnabled (true);
    processor.prepareToPlay (44100.0, 512);

    // Besides the prepared 2×512 shape, the test feeds one channel, 9000 samples (above the
    // prepared 512) and 3 channels of 20000 samples, so unusual host buffers are measured too.
    juce::AudioBuffer<float> stereo (2, 512), mono (1, 512), oversize (2, 9000), wide (3, 20000);
    for (auto* buffer : {&stereo, &mono, &oversize, &wide})
        for (int c = 0; c < buffer->getNumChannels(); ++c)
            for (int i = 0; i < buffer->getNumSamples(); ++i)
                buffer->setSample (c, i, 0.3f * std::sin (0.01f * static_cast<float> (i)));
    juce::MidiBuffer midi;

    // Warm-up outside the measurement: first calls may touch lazily initialised state of the host's side.
    processor.processBlock (stereo, midi);

    audioThreadAllocations = 0;
    audioThreadLocks = 0;
    std::atomic<bool> done{false};
    // This thread is not flagged, so only the audio thread's reaction to concurrent parameter
    // changes is counted.
    std::thread controls (
        [&]
        {
            for (int i = 0; ! done; ++i)
            {
                processor.setMuted (i % 2 == 0);
                processor.setStreamingGainDb (static_cast<float> (-(i % 20)));
                // Streaming and not: the block goes to the encoder, or only to the meters.
                processor.getAudioEngine().setEncodingActive (i % 3 != 0);
                if (i % 50 == 0)
                    processor.requestConnectionBeep();
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });

    runAsAudioThread (
        [&]
        {
            // The conditions are tested in order, so multiples of 7 always take mono, including
            // 707 (7×101). Block 101 gets oversize, 103 gets wide, and block 0 gets mono.
            for (int block = 0; block < 3000; ++block)
            {
                auto& buffer = block % 7 == 0     ? mono
                               : block % 101 == 0 ? oversize
                               : block % 103 == 0 ? wide
                                                  : stereo;
                processor.processBlock (buffer, midi);
            }
        });
    // Set only after the audio thread is joined, so parameter changes continue for all 3000
    // blocks.
    done = true;
    controls.join();

    EXPECT_EQ (audioThreadAllocations.load(), 0);
    EXPECT_EQ (audioThreadLocks.load(), 0);
    processor.releaseResources();
}

TEST (RealtimeSafety, WakingTheEncoderNeitherAllocatesNorLocks)
{
    AudioEngine engine;
    engine.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    // One push before the counters are reset keeps any first-call setup out of the measurement.
    engine.pushAudio (block);

    audioThreadAllocations = 0;
    audioThreadLocks = 0;
    runAsAudioThread (
        [&]
        {
            // A wake-up every 15 blocks; the pause lets the encoding thread ask for the next one.
            for (int i = 0; i < 1500; ++i)
            {
                engine.pushAudio (block);
                // True at i = 14, 29, …, giving 100 pauses over 1500 pushes.
                if (i % 15 == 14)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
    engine.releaseResources();

    EXPECT_EQ (audioThreadAllocations.load(), 0);
    EXPECT_EQ (audioThreadLocks.load(), 0);
    // At least 50 packets shows the pushes really drove the encoder, so the zero counts cover a
    // path that ran.
    EXPECT_GE (engine.getPacketCount(), 50);
}
