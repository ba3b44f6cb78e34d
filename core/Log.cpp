#include "core/Log.h"

#include <ctime>

namespace
{
// The one handle of the process. Opened at the first line and never closed: threads of the host or of the
// transport may still log while the process exits or the library is unloaded, and a stream closed by a
// static destructor under them would be used after it was freed. Every line is flushed, so nothing waits in
// the buffer; the system closes the file when the process ends. Each line is a single formatted write, and
// the C runtime serialises writes to one stream, so lines written by different threads never interleave.
std::FILE* processLogHandle()
{
    static std::FILE* const handle = diagnosticlog::openWithRotation (diagnosticlog::logFile());
    return handle;
}

void writeLine (const juce::String& taggedMessage)
{
    juce::Logger::writeToLog (taggedMessage);

    if (auto* file = processLogHandle())
    {
        const auto stamp = diagnosticlog::formatTimestamp (juce::Time::currentTimeMillis());
        std::fprintf (file, "%s %s\n", stamp.toRawUTF8(), taggedMessage.toRawUTF8());
        std::fflush (file);
    }
}
} // namespace

void logMessage (const juce::String& text)
{
    writeLine ("[Orvane Pelko] " + text);
}

void logError (const juce::String& text)
{
    writeLine ("[Orvane Pelko ERROR] " + text);
}

void logRtcMessage (int level, const std::string& message)
{
    logMessage (juce::String (diagnosticlog::rtcPrefix (level)) + juce::String::fromUTF8 (message.c_str()));
}

namespace diagnosticlog
{
juce::File dataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("OrvanePelko");
}

juce::File logFile()
{
    return dataFolder().getChildFile ("orvane_pelko.log");
}

std::FILE* openWithRotation (const juce::File& file)
{
    // Failures of the folder creation, the deletion and the rename are ignored: logging goes on in the old
    // file, which then keeps growing until a later process manages to rotate it.
    file.getParentDirectory().createDirectory();

    if (file.existsAsFile() && file.getSize() > rotationLimitBytes)
    {
        const juce::File backup (file.getFullPathName() + ".1");
        backup.deleteFile();
        file.moveFileTo (backup);
    }

    return std::fopen (file.getFullPathName().toRawUTF8(), "a");
}

juce::String formatTimestamp (std::int64_t millisSinceEpoch)
{
    const auto seconds = static_cast<std::time_t> (millisSinceEpoch / 1000);
    const auto millis = static_cast<int> (millisSinceEpoch % 1000);

    std::tm local{};
    localtime_r (&seconds, &local);

    char text[64];
    auto length = std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%06.03f",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                 local.tm_min, local.tm_sec + millis / 1000.0);

    const long offsetMinutes = local.tm_gmtoff / 60;
    if (offsetMinutes == 0)
        std::snprintf (text + length, sizeof (text) - static_cast<size_t> (length), "Z");
    else
        std::snprintf (text + length, sizeof (text) - static_cast<size_t> (length), "%c%02ld:%02ld",
                       offsetMinutes < 0 ? '-' : '+', std::labs (offsetMinutes) / 60,
                       std::labs (offsetMinutes) % 60);

    return text;
}

const char* rtcPrefix (int level)
{
    switch (level)
    {
    case 1:
    case 2:
        return "[rtc ERROR] ";
    case 3:
        return "[rtc WARN] ";
    default:
        return "[rtc] ";
    }
}
} // namespace diagnosticlog
