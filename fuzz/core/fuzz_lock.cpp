// Feeds arbitrary bytes to the streaming lock as the file another process left behind. Whatever the file
// holds, taking, refreshing and releasing the lock must not crash; a taken lock must name this process in
// a file that reads back as JSON, and a released one must leave no file naming this process.

#include "core/Log.h"
#include "core/StreamingLock.h"

#include <cstdint>
#include <cstdlib>

namespace
{
/** Swallows the lines the lock logs, which would otherwise flood the output on every run. */
class SilentLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static SilentLogger silent;
    juce::Logger::setCurrentLogger (&silent);
    // A folder where the log file would be keeps the diagnostic log from growing by a line per run.
    const auto log = diagnosticlog::logFile();
    if (! log.existsAsFile())
        log.createDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;

    static const auto folder = juce::File::createTempFile ("orvane-lock-fuzz");
    folder.createDirectory();
    const auto file = folder.getChildFile ("streaming.lock");
    file.replaceWithData (data, size);

    constexpr int ownPid = 4242;
    ManualClock clock;
    StreamingLock::Options options;
    options.file = file;
    options.clock = &clock;
    options.processId = ownPid;
    options.hostDescription = "Fuzz Host";
    // Any pid the file names is alive or not depending on the input, so both branches are reached.
    const bool othersAlive = size > 0 && (data[0] & 1) != 0;
    options.isAlive = [othersAlive] (int pid) { return pid == ownPid || othersAlive; };

    StreamingLock lock (options);
    juce::String holder;
    if (lock.acquireStreamingLock (holder))
    {
        const auto written = juce::JSON::parse (file.loadFileAsString());
        if (static_cast<int> (written.getProperty ("pid", 0)) != ownPid)
            std::abort();
        clock.advanceMillis (StreamingLock::refreshEveryMs);
        lock.refreshStreamingLock();
        lock.releaseStreamingLock();
        if (file.existsAsFile())
            std::abort();
    }
    else if (lock.isHeld())
    {
        std::abort();
    }
    return 0;
}
