#pragma once

#include "core/Clock.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

/** The cross-process streaming lock: a small JSON file naming the process that streams, so that only one
    process per user account streams at a time. Advisory and self-healing: a holder that died, or that has
    not refreshed its timestamp for a minute, is reclaimed. */
class StreamingLock
{
public:
    /** Tells whether a process id names a live process. */
    using LivenessTest = std::function<bool (int pid)>;

    struct Options
    {
        juce::File file;
        Clock* clock = &Clock::system();
        int processId = 0;
        juce::String hostDescription;
        LivenessTest isAlive;
    };

    /** The lock file in the application-data folder, this process's id and the standard liveness test. */
    static Options defaultOptions (const juce::String& hostDescription);

    /** kill (pid, 0): the process exists; a permission error still means it exists. */
    static bool processIsAlive (int pid);

    explicit StreamingLock (Options options);

    /** True when this instance now holds the lock; otherwise holderOut receives the holder's host text. */
    bool acquireStreamingLock (juce::String& holderOut);

    /** Rewrites the timestamp when the last write is at least 5 s old. Any thread. */
    void refreshStreamingLock();

    /** Deletes the file if it still names this process (or cannot be parsed). */
    void releaseStreamingLock();

    bool isHeld() const noexcept { return lockHeld.load(); }

    /** How long a holder may go without refreshing before others reclaim the lock. */
    static constexpr std::int64_t staleAfterMs = 60000;
    static constexpr std::int64_t refreshEveryMs = 5000;

private:
    struct Holder
    {
        juce::int64 pid = 0;
        juce::int64 at = 0;
        juce::String host;
    };

    /** The file's holder, or nothing when the file is missing or not a JSON object. */
    std::optional<Holder> readHolder() const;
    void write (std::int64_t now);

    const Options options;
    std::atomic<bool> lockHeld{false};            // message thread writes; signalling thread reads
    std::atomic<std::int64_t> lockWrittenAtMs{0}; // the "at" of the last write
    std::atomic<bool> lastWriteFailed{false};     // written by whichever thread writes the file
};
