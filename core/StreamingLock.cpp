#include "core/StreamingLock.h"

#include "core/Log.h"

#include <cerrno>
#include <csignal>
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

std::optional<StreamingLock::Holder> StreamingLock::readHolder() const
{
    if (! options.file.existsAsFile())
        return std::nullopt;

    const auto parsed = juce::JSON::parse (options.file.loadFileAsString());
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return std::nullopt;

    Holder holder;
    holder.pid = object->hasProperty ("pid") ? static_cast<juce::int64> (object->getProperty ("pid")) : 0;
    holder.at = object->hasProperty ("at")
                    ? static_cast<juce::int64> (static_cast<double> (object->getProperty ("at")))
                    : 0;
    holder.host = object->getProperty ("host").toString();
    return holder;
}

bool StreamingLock::acquire (juce::String& holderOut)
{
    const auto now = options.clock->wallClockMillis();

    if (const auto holder = readHolder(); holder && holder->pid != options.processId)
    {
        const bool stale = now - holder->at > staleAfterMs;
        const bool alive =
            ! stale && holder->pid > 0 && options.isAlive && options.isAlive (static_cast<int> (holder->pid));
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
    held = true;
    return true;
}

void StreamingLock::refresh()
{
    if (! held.load())
        return;

    const auto now = options.clock->wallClockMillis();
    if (now - writtenAtMs.load() < refreshEveryMs)
        return;

    write (now);
}

void StreamingLock::release()
{
    if (! held.exchange (false))
        return;

    if (! options.file.existsAsFile())
        return;

    const auto holder = readHolder();
    if (! holder || holder->pid == options.processId)
        options.file.deleteFile();
}

void StreamingLock::write (std::int64_t now)
{
    writtenAtMs = now;

    auto* object = new juce::DynamicObject();
    object->setProperty ("pid", options.processId);
    object->setProperty ("at", static_cast<juce::int64> (now));
    object->setProperty ("host", options.hostDescription);
    const auto text = juce::JSON::toString (juce::var (object), false, 15);

    options.file.getParentDirectory().createDirectory();
    // The lock is advisory: a failed write still lets this instance stream, but it must not go unnoticed.
    if (! options.file.replaceWithText (text, false, false, "\r\n"))
        logError ("streaming lock: could not write " + options.file.getFullPathName());
}
