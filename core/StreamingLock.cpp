#include "core/StreamingLock.h"

#include "core/Log.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <limits>
#include <unistd.h>

StreamingLock::Options StreamingLock::defaultOptions (const juce::String& hostDescription)
{
    Options options;
    options.file = diagnosticlog::dataFolder().getChildFile ("streaming.lock");
    options.processId = static_cast<int> (getpid());
    options.hostDescription = hostDescription;
    options.isAlive = processIsAlive;
    return options;
}

bool StreamingLock::processIsAlive (int pid)
{
    if (pid <= 0)
        return false;
    return kill (static_cast<pid_t> (pid), 0) == 0 || errno == EPERM;
}

StreamingLock::StreamingLock (Options opts) : options (std::move (opts)) {}

namespace
{
/** A whole number from the file, or the fallback when the value is missing, not a number, fractional beyond
    representation or outside the 64-bit range (converting such a double would be undefined). */
juce::int64 wholeNumber (const juce::var& value, juce::int64 fallback)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return static_cast<juce::int64> (value);
    if (value.isDouble())
    {
        const auto number = static_cast<double> (value);
        constexpr double limit = 9.2e18; // just inside the int64 range
        return std::isfinite (number) && std::abs (number) < limit ? static_cast<juce::int64> (number)
                                                                   : fallback;
    }
    if (value.isString())
        return value.toString().getLargeIntValue();
    return fallback;
}
} // namespace

std::optional<StreamingLock::Holder> StreamingLock::readHolder() const
{
    if (! options.file.existsAsFile())
        return std::nullopt;

    const auto parsed = juce::JSON::parse (options.file.loadFileAsString());
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return std::nullopt;

    Holder holder;
    holder.pid = wholeNumber (object->getProperty ("pid"), 0);
    holder.at = wholeNumber (object->getProperty ("at"), 0);
    holder.host = object->getProperty ("host").toString();
    return holder;
}

bool StreamingLock::acquireStreamingLock (juce::String& holderOut)
{
    const auto now = options.clock->wallClockMillis();

    if (const auto holder = readHolder(); holder && holder->pid != options.processId)
    {
        // Compared this way round so that a damaged timestamp far in the past cannot overflow.
        const bool stale = holder->at < now - staleAfterMs;
        const bool plausiblePid = holder->pid > 0 && holder->pid <= std::numeric_limits<int>::max();
        const bool alive =
            ! stale && plausiblePid && options.isAlive && options.isAlive (static_cast<int> (holder->pid));
        if (alive)
        {
            holderOut = holder->host;
            logMessage (juce::String::fromUTF8 ("startStreaming(): bloqueado \xe2\x80\x94 ya emite el pid ") +
                        juce::String (holder->pid) +
                        (holder->host.isNotEmpty() ? " (" + holder->host + ")" : ""));
            return false;
        }

        logMessage (juce::String::fromUTF8 ("streaming lock: se reclama uno hu\xc3\xa9rfano del pid ") +
                    juce::String (holder->pid) +
                    (stale ? " (marca de tiempo caducada)" : " (proceso muerto)"));
    }

    write (now);
    lockHeld = true;
    return true;
}

void StreamingLock::refreshStreamingLock()
{
    if (! lockHeld.load())
        return;

    const auto now = options.clock->wallClockMillis();
    if (now - lockWrittenAtMs.load() < refreshEveryMs)
        return;

    write (now);
}

void StreamingLock::releaseStreamingLock()
{
    if (! lockHeld.exchange (false))
        return;

    if (! options.file.existsAsFile())
        return;

    const auto holder = readHolder();
    if (! holder || holder->pid == options.processId)
        options.file.deleteFile();
}

void StreamingLock::write (std::int64_t now)
{
    lockWrittenAtMs = now;

    auto* object = new juce::DynamicObject();
    object->setProperty ("pid", options.processId);
    object->setProperty ("at", static_cast<juce::int64> (now));
    object->setProperty ("host", options.hostDescription);
    const auto text = juce::JSON::toString (juce::var (object), false, 15);

    options.file.getParentDirectory().createDirectory();
    // The lock is advisory: a failed write still lets this instance stream, but it must not go unnoticed.
    // Refreshes retry every few seconds, so only the first failure of a run of them is logged.
    const bool written = options.file.replaceWithText (text, false, false, "\r\n");
    if (! written && ! lastWriteFailed)
        logError ("streaming lock: could not write " + options.file.getFullPathName());
    lastWriteFailed = ! written;
}
