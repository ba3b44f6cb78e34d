#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <mutex>
#include <ostream>

/** Collects the diagnostic lines written by this process while it exists (the log file is shared with the
    other test processes running at the same time, so tests look at their own lines here). Create it before
    the objects under test and destroy it after them. */
class LogCapture final : public juce::Logger
{
public:
    LogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (previous); }

    /** Lines as the log tags them: "[Orvane Pelko] ..." or "[Orvane Pelko ERROR] ...". */
    juce::StringArray lines() const
    {
        const std::lock_guard lock (mutex);
        return captured;
    }

    /** How many lines contain the text. */
    int count (const juce::String& text) const
    {
        int found = 0;
        for (const auto& line : lines())
            if (line.contains (text))
                ++found;
        return found;
    }

    /** How many lines are exactly this normal line. */
    int countMessage (const juce::String& message) const { return exact ("[Orvane Pelko] " + message); }

    /** How many lines are exactly this error line. */
    int countError (const juce::String& message) const { return exact ("[Orvane Pelko ERROR] " + message); }

    /** How many error lines there are. */
    int errorCount() const { return count ("[Orvane Pelko ERROR] "); }

    /** Index of the first line containing the text, or -1. */
    int indexOf (const juce::String& text) const
    {
        const auto all = lines();
        for (int i = 0; i < all.size(); ++i)
            if (all[i].contains (text))
                return i;
        return -1;
    }

    /** Waits (real time) until a line containing the text has been written. */
    bool waitFor (const juce::String& text, int timeoutMs = 5000) const
    {
        return waitForCount (text, 1, timeoutMs);
    }

    /** Waits (real time) until the given number of lines contain the text. */
    bool waitForCount (const juce::String& text, int wanted, int timeoutMs = 5000) const
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
        while (count (text) < wanted)
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep (1);
        }
        return true;
    }

    // Literals in the tests are UTF-8 (the log's dashes); a plain juce::String would read them as ASCII.
    int count (const char* text) const { return count (juce::String::fromUTF8 (text)); }
    int countMessage (const char* message) const { return countMessage (juce::String::fromUTF8 (message)); }
    int countError (const char* message) const { return countError (juce::String::fromUTF8 (message)); }
    int indexOf (const char* text) const { return indexOf (juce::String::fromUTF8 (text)); }
    bool waitFor (const char* text, int timeoutMs = 5000) const
    {
        return waitFor (juce::String::fromUTF8 (text), timeoutMs);
    }
    bool waitForCount (const char* text, int wanted, int timeoutMs = 5000) const
    {
        return waitForCount (juce::String::fromUTF8 (text), wanted, timeoutMs);
    }

    void clear()
    {
        const std::lock_guard lock (mutex);
        captured.clear();
    }

protected:
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard lock (mutex);
        captured.add (message);
    }

private:
    int exact (const juce::String& line) const
    {
        int found = 0;
        for (const auto& each : lines())
            if (each == line)
                ++found;
        return found;
    }

    juce::Logger* previous;
    mutable std::mutex mutex;
    juce::StringArray captured;
};

/** Expected log lines, written as the log tags them. */
inline juce::StringArray logLines (std::initializer_list<juce::String> lines)
{
    juce::StringArray all;
    for (const auto& line : lines)
        all.add (line);
    return all;
}

namespace juce
{
/** Lets test failures show the lines themselves. */
inline void PrintTo (const StringArray& lines, std::ostream* out)
{
    *out << "{";
    for (const auto& line : lines)
        *out << "\n  \"" << line.toStdString() << "\"";
    *out << "\n}";
}
} // namespace juce
