/*
 * Tests the diagnostic log: where its file lives, the timestamp and tag format of plain, error and
 * transport lines, and rotation to a .1 backup when an oversized file is opened. It also checks
 * that missing folders are created, that a path that cannot be opened gives no handle, and that
 * timestamps carry the local offset. Lines are found by searching the shared log from its end.
 * Time zones are switched by setting TZ for the length of a scope.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace
{
/** The last line of the log that contains the text. CTest runs tests of this program side by side with the
    same log, so "the last line" may be another test's. */
juce::String lastLineWith (const juce::String& text)
{
    // Trailing whitespace is trimmed before splitting into lines. Scanning from the last line
    // backwards finds the newest line that matches.
    const auto lines = juce::StringArray::fromLines (testsupport::logText().trimEnd());
    for (int i = lines.size(); --i >= 0;)
        if (lines[i].contains (text))
            return lines[i];
    // Returns an empty string when no line matches, so the later endsWith and shape checks fail
    // cleanly on it.
    return {};
}

// Overrides TZ for one scope. The constructor saves the current TZ and sets the new one; the
// destructor restores the saved value or unsets TZ. tzset after each change makes the C library
// read TZ again, so local-time conversion follows it.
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
        // An empty saved value is treated as unset, so a TZ that was set to an empty string ends
        // up unset.
        if (previous.isEmpty())
            unsetenv ("TZ");
        else
            setenv ("TZ", previous.toRawUTF8(), 1);
        tzset();
    }

private:
    juce::String previous;
};

// Writes size bytes of 'x' in 64 KiB chunks, truncating any existing file, and shortens the last
// chunk to fit. For example, 6000000 bytes are 91 full chunks of 65536 followed by one chunk of
// 36224.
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
    const auto plain = lastLineWith ("plain text");
    // 2026-12-11T09:04:05.123Z or 2026-12-11T09:04:05.123+01:00, then the tagged text.
    const auto stamp = plain.upToFirstOccurrenceOf (" ", false, false);
    // The stamp is the text before the first space. It must take one of three shapes: a Z suffix,
    // or an offset written with a plus or a minus sign.
    EXPECT_TRUE (testsupport::matchesShape (stamp, "9999-99-99T99:99:99.999Z") ||
                 testsupport::matchesShape (stamp, "9999-99-99T99:99:99.999+99:99") ||
                 testsupport::matchesShape (stamp, "9999-99-99T99:99:99.999-99:99"))
        << plain;
    EXPECT_EQ (plain.fromFirstOccurrenceOf (" ", false, false), "[Orvane Pelko] plain text") << plain;

    logError ("an error line");
    const auto error = lastLineWith ("an error line");
    EXPECT_TRUE (error.endsWith (" [Orvane Pelko ERROR] an error line")) << error;
}

TEST (DiagnosticLog, BridgedTransportMessagesArePrefixedBySeverity)
{
    struct Case
    {
        int level;
        const char* expectedEnding;
    };
    // Levels 1 and 2 are tagged ERROR, level 3 is tagged WARN, and levels 4 and 6 carry no
    // severity word.
    const Case cases[] = {
        {1, "[Orvane Pelko] [rtc ERROR] "}, {2, "[Orvane Pelko] [rtc ERROR] "},
        {3, "[Orvane Pelko] [rtc WARN] "},  {4, "[Orvane Pelko] [rtc] "},
        {6, "[Orvane Pelko] [rtc] "},
    };
    for (const auto& c : cases)
    {
        const auto text = "transport says " + juce::String (c.level);
        // Each text ends with its level, so lastLineWith finds the line written by this case and
        // not by an earlier one.
        logRtcMessage (c.level, text.toStdString());
        const auto line = lastLineWith (text);
        EXPECT_TRUE (line.endsWith (c.expectedEnding + text)) << "level " << c.level << ": " << line;
    }
}

TEST (DiagnosticLog, AnOversizedLogMovesToItsBackupWhenOpened)
{
    juce::TemporaryFile folder;
    folder.getFile().createDirectory();
    const auto log = folder.getFile().getChildFile ("orvane_pelko.log");
    const juce::File backup (log.getFullPathName() + ".1");

    // The stale backup's text is replaced. After rotation the backup holds the old 6000000-byte
    // log.
    backup.replaceWithText ("old backup");
    writeBytes (log, 6'000'000);

    // The test expects this 6000000-byte file to be rotated. Opening moves it to the .1 path and
    // returns a handle to a new file, which holds only what the test writes.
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
    // A file of exactly rotationLimitBytes is not rotated, so only a size above the limit triggers
    // the move.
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
    // The log's parent folders a/b do not exist yet; openWithRotation has to create them before
    // the file can open.
    const auto log = folder.getFile().getChildFile ("a/b/orvane_pelko.log");
    auto* handle = diagnosticlog::openWithRotation (log);
    ASSERT_NE (handle, nullptr);
    std::fclose (handle);
    EXPECT_TRUE (log.existsAsFile());

    // The log file just created sits where a folder would be needed, so this path cannot be opened
    // and nullptr comes back.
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
    // POSIX TZ strings give the offset west of UTC, so IST-5:30 prints +05:30 and NST3:30 prints
    // -03:30. The half-hour zones check that the minutes of the offset are printed and that the
    // local time shifts by them.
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
