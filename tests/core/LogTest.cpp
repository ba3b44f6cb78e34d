#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

namespace
{
juce::String lastLine()
{
    auto lines = juce::StringArray::fromLines (testsupport::logText().trimEnd());
    return lines[lines.size() - 1];
}

class TimeZone
{
public:
    explicit TimeZone (const char* zone)
    {
        if (const auto* old = std::getenv ("TZ"))
            previous = old;
        setenv ("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (previous.isEmpty())
            unsetenv ("TZ");
        else
            setenv ("TZ", previous.toRawUTF8(), 1);
        tzset();
    }

private:
    juce::String previous;
};

void writeBytes (const juce::File& file, std::int64_t size)
{
    std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
    const std::string block (65536, 'x');
    for (std::int64_t written = 0; written < size;)
    {
        const auto n = std::min<std::int64_t> (size - written, static_cast<std::int64_t> (block.size()));
        out.write (block.data(), n);
        written += n;
    }
}
} // namespace

TEST (DiagnosticLog, LivesInTheApplicationDataFolder)
{
    const auto expected = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getChildFile ("OrvanePelko/orvane_pelko.log");
    EXPECT_EQ (diagnosticlog::logFile(), expected);
    logMessage ("first line");
    EXPECT_TRUE (expected.existsAsFile());
}

TEST (DiagnosticLog, LinesCarryATimestampAndTheirTag)
{
    logMessage ("plain text");
    EXPECT_TRUE (std::regex_match (
        lastLine().toStdString(),
        std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) \[Orvane Pelko\] plain text)")))
        << lastLine();

    logError ("x");
    EXPECT_TRUE (lastLine().endsWith (" [Orvane Pelko ERROR] x")) << lastLine();
}

TEST (DiagnosticLog, BridgedTransportMessagesArePrefixedBySeverity)
{
    struct Case
    {
        int level;
        const char* expectedEnding;
    };
    const Case cases[] = {
        {1, "[Orvane Pelko] [rtc ERROR] abc"}, {2, "[Orvane Pelko] [rtc ERROR] abc"},
        {3, "[Orvane Pelko] [rtc WARN] abc"},  {4, "[Orvane Pelko] [rtc] abc"},
        {6, "[Orvane Pelko] [rtc] abc"},
    };
    for (const auto& c : cases)
    {
        logRtcMessage (c.level, "abc");
        EXPECT_TRUE (lastLine().endsWith (c.expectedEnding)) << "level " << c.level << ": " << lastLine();
    }
}

TEST (DiagnosticLog, AnOversizedLogMovesToItsBackupWhenOpened)
{
    juce::TemporaryFile folder;
    folder.getFile().createDirectory();
    const auto log = folder.getFile().getChildFile ("orvane_pelko.log");
    const juce::File backup (log.getFullPathName() + ".1");

    backup.replaceWithText ("old backup");
    writeBytes (log, 6'000'000);

    auto* handle = diagnosticlog::openWithRotation (log);
    ASSERT_NE (handle, nullptr);
    std::fputs ("new line\n", handle);
    std::fclose (handle);

    EXPECT_EQ (backup.getSize(), 6'000'000);
    EXPECT_EQ (log.loadFileAsString(), "new line\n");
    folder.getFile().deleteRecursively();
}

TEST (DiagnosticLog, ALogOfExactlyTheLimitStaysInPlace)
{
    juce::TemporaryFile folder;
    folder.getFile().createDirectory();
    const auto log = folder.getFile().getChildFile ("orvane_pelko.log");
    writeBytes (log, diagnosticlog::rotationLimitBytes);

    auto* handle = diagnosticlog::openWithRotation (log);
    ASSERT_NE (handle, nullptr);
    std::fclose (handle);

    EXPECT_EQ (log.getSize(), diagnosticlog::rotationLimitBytes);
    EXPECT_FALSE (juce::File (log.getFullPathName() + ".1").exists());
    folder.getFile().deleteRecursively();
}

TEST (DiagnosticLog, AMissingFolderIsCreatedAndAnUnopenableFileGivesNoHandle)
{
    juce::TemporaryFile folder;
    const auto log = folder.getFile().getChildFile ("a/b/orvane_pelko.log");
    auto* handle = diagnosticlog::openWithRotation (log);
    ASSERT_NE (handle, nullptr);
    std::fclose (handle);
    EXPECT_TRUE (log.existsAsFile());

    const auto blocked = folder.getFile().getChildFile ("a/b/orvane_pelko.log/inner.log");
    EXPECT_EQ (diagnosticlog::openWithRotation (blocked), nullptr);
    folder.getFile().deleteRecursively();
}

TEST (DiagnosticLog, TimestampsShowTheLocalOffset)
{
    constexpr std::int64_t instant = 1796979845123; // 2026-12-11T09:04:05.123Z
    struct Case
    {
        const char* zone;
        const char* expected;
    };
    const Case cases[] = {
        {"UTC0", "2026-12-11T09:04:05.123Z"},
        {"IST-5:30", "2026-12-11T14:34:05.123+05:30"},
        {"NST3:30", "2026-12-11T05:34:05.123-03:30"},
        {"CET-1", "2026-12-11T10:04:05.123+01:00"},
    };
    for (const auto& c : cases)
    {
        TimeZone zone (c.zone);
        EXPECT_EQ (diagnosticlog::formatTimestamp (instant), c.expected) << c.zone;
    }
}
