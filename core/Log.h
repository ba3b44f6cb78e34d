#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <string>

/** Writes a normal line to the diagnostic log. Any thread, any time, also before a processor exists. */
void logMessage (const juce::String& text);

/** Writes an error line to the diagnostic log. Any thread, any time. */
void logError (const juce::String& text);

/** Receives the media transport library's own messages (its numeric level and text) and writes them to the
    diagnostic log with a prefix that tells their severity. */
void logRtcMessage (int level, const std::string& message);

namespace diagnosticlog
{
/** Size above which an existing log is moved to its ".1" backup when a process first opens it. */
constexpr std::int64_t rotationLimitBytes = 5 * 1024 * 1024;

/** The folder shared by the log, the streaming lock and the studio id files. */
juce::File dataFolder();

/** The log file inside dataFolder(). */
juce::File logFile();

/** Creates the file's folder, rotates an oversized file to its ".1" backup and opens it for appending.
    Returns null when the file cannot be opened. */
std::FILE* openWithRotation (const juce::File& file);

/** Local time as 2026-12-11T09:04:05.123+01:00, or with "Z" where the local offset is zero. */
juce::String formatTimestamp (std::int64_t millisSinceEpoch);

/** "[rtc ERROR] ", "[rtc WARN] " or "[rtc] " for a media transport log level. */
const char* rtcPrefix (int level);
} // namespace diagnosticlog
