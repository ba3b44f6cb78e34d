/*
 * Tests a file-based lock on streaming, using the real file system and real process ids. Each test
 * builds a lock over a file in a temporary folder, driven by a manual clock. It then checks the
 * file's bytes, the holder name handed back and the log lines written. Acquiring writes a JSON
 * record of pid, wall-clock time and host. Refreshing rewrites that time, and releasing deletes
 * the file only while it still names this process. Other holders are judged alive or dead against
 * processes that OtherProcess really spawns, so both a running pid and an exited pid are at hand.
 */
#include "core/StreamingLock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The spawned child gets the test's own environment; posix_spawnp needs it to search PATH for the
// command.
extern char** environ;

namespace
{
/** A real second process that stays alive until the object goes away. */
class OtherProcess
{
public:
    // With keepRunning the child runs `sleep 60` and stays alive. Without it the child runs `true`
    // and is waited for here, so pid names a process that has already exited and been reaped, the
    // shape of a dead lock holder.
    explicit OtherProcess (bool keepRunning)
    {
        // Writable arrays rather than string literals, because posix_spawnp takes its argument
        // vector as non-const char pointers.
        char sleepCommand[] = "sleep", duration[] = "60", trueCommand[] = "true";
        char* sleepArgs[] = {sleepCommand, duration, nullptr};
        char* trueArgs[] = {trueCommand, nullptr};
        posix_spawnp (&pid, keepRunning ? "sleep" : "true", nullptr, nullptr,
                      keepRunning ? sleepArgs : trueArgs, environ);
        if (! keepRunning)
        {
            // Reaping before the constructor returns makes the pid dead before any test can write
            // it into a lock.
            waitpid (pid, nullptr, 0);
            reaped = true;
        }
    }
    // Kills and reaps a still-running child, so no sleeping process or zombie outlives the test. A
    // pid already reaped is not signalled, since it may by then belong to some other process.
    ~OtherProcess()
    {
        if (! reaped)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }
    pid_t pid = 0;

private:
    bool reaped = false;
};

struct LockFixture : ::testing::Test
{
    // Time moves only through advanceMillis, so ages and refresh intervals in the tests are exact
    // to the millisecond.
    ManualClock clock{1'000'000'000, 1'800'000'000'000};
    // Only the unique path is used; SetUp turns it into a folder and TearDown removes it with its
    // contents.
    juce::TemporaryFile folder;
    juce::File file = folder.getFile().getChildFile ("streaming.lock");

    void SetUp() override { folder.getFile().createDirectory(); }

    void TearDown() override { folder.getFile().deleteRecursively(); }

    // By default the lock acts for this test process; another pid makes it act as a second
    // process. isAlive is the real check, so liveness comes from the operating system rather than
    // a stub.
    StreamingLock makeLock (int pid = static_cast<int> (getpid()))
    {
        StreamingLock::Options options;
        options.file = file;
        options.clock = &clock;
        options.processId = pid;
        options.hostDescription = "Test Host";
        options.isAlive = StreamingLock::processIsAlive;
        return StreamingLock (options);
    }

    void writeLock (const juce::String& json) { file.replaceWithText (json); }

    // Writes a record whose "at" lies ageMs before the clock's wall time; for example, ageMs
    // 10'000 makes a lock ten seconds old.
    void writeLock (juce::int64 pid, std::int64_t ageMs, const juce::String& host = "Other DAW")
    {
        writeLock ("{\"pid\": " + juce::String (pid) + ", \"at\": " +
                   juce::String (clock.wallClockMillis() - ageMs) + ", \"host\": \"" + host + "\"}");
    }

    // Parses the current file again on every call, so each check sees what is on disk at that
    // moment.
    juce::var lockJson() const { return juce::JSON::parse (file.loadFileAsString()); }
};
} // namespace

using StreamingLockTest = LockFixture;

// Pins the exact on-disk form: CRLF line ends, no byte-order mark, keys in the order pid, at,
// host, and "at" equal to the clock's current wall time.
TEST_F (StreamingLockTest, WithoutAFileItWritesOneNamingThisProcess)
{
    auto lock = makeLock();
    juce::String holder;
    ASSERT_TRUE (lock.acquireStreamingLock (holder));
    EXPECT_TRUE (lock.isHeld());

    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n")) << "written with CRLF line ends";
    // After removing every CRLF, any newline left would be a bare LF, so none may remain.
    EXPECT_FALSE (text.replace ("\r\n", "").contains ("\n"));
    EXPECT_TRUE (text.startsWith ("{")) << "no byte-order mark";
    EXPECT_EQ (static_cast<int> (lockJson()["pid"]), static_cast<int> (getpid()));
    EXPECT_EQ (static_cast<juce::int64> (lockJson()["at"]), clock.wallClockMillis());
    EXPECT_EQ (lockJson()["host"].toString(), "Test Host");
    EXPECT_TRUE (text.indexOf ("pid") < text.indexOf ("\"at\"") &&
                 text.indexOf ("\"at\"") < text.indexOf ("host"));
}

// A lock already naming this pid counts as our own. It is replaced with this instance's host and
// no line mentioning the streaming lock is logged.
TEST_F (StreamingLockTest, ALockOfThisProcessIsOverwrittenSilently)
{
    writeLock (getpid(), 1000, "Earlier Me");
    const auto mark = testsupport::logMark();
    auto lock = makeLock();
    juce::String holder;
    EXPECT_TRUE (lock.acquireStreamingLock (holder));
    EXPECT_EQ (lockJson()["host"].toString(), "Test Host");
    EXPECT_EQ (testsupport::logCountSince (mark, "streaming lock"), 0);
}

// A live process holding a ten-second-old lock blocks acquiring. The holder's host name comes back
// through holder, the file is left byte for byte, and exactly one blocking line naming pid and
// host is logged.
TEST_F (StreamingLockTest, ALiveHolderBlocksAndItsFileStaysUntouched)
{
    OtherProcess other (true);
    writeLock (other.pid, 10'000);
    const auto before = file.loadFileAsString();
    const auto mark = testsupport::logMark();

    auto lock = makeLock();
    juce::String holder;
    EXPECT_FALSE (lock.acquireStreamingLock (holder));
    EXPECT_EQ (holder, "Other DAW");
    EXPECT_FALSE (lock.isHeld());
    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_EQ (
        testsupport::logCountSince (
            mark, juce::String::fromUTF8 ("startStreaming(): bloqueado \xe2\x80\x94 ya emite el pid ") +
                      juce::String (other.pid) + " (Other DAW)"),
        1);
}

// Each case is a lock that must be taken over, with one generic reclaim line and one line naming
// the pid and the reason. A live holder 61 s old counts as stale, while the 10 s lock in the test
// above still blocks. Dead pids are taken over even when fresh.
TEST_F (StreamingLockTest, OrphanedLocksAreReclaimed)
{
    OtherProcess alive (true);
    OtherProcess dead (false);
    struct Case
    {
        const char* what;
        juce::String json;
        juce::String expectedLine;
    };
    const auto now = clock.wallClockMillis();
    // A missing pid reads as 0 and counts as dead. A pid of 2^32 plus a live pid would equal that
    // live pid if cut to 32 bits, so it must be judged dead, not alive. A pid of 1e300 reads as 0
    // and an "at" of -1e300 counts as stale.
    const Case cases[] = {
        {"live holder, 61 s old",
         "{\"pid\": " + juce::String (alive.pid) + ", \"at\": " + juce::String (now - 61'000) + "}",
         juce::String (alive.pid) + " (marca de tiempo caducada)"},
        {"dead holder, 5 s old",
         "{\"pid\": " + juce::String (dead.pid) + ", \"at\": " + juce::String (now - 5'000) + "}",
         juce::String (dead.pid) + " (proceso muerto)"},
        {"no pid", "{\"at\": " + juce::String (now - 1'000) + ", \"host\": \"X\"}",
         "del pid 0 (proceso muerto)"},
        {"pid zero", "{\"pid\": 0, \"at\": " + juce::String (now) + "}", "del pid 0 (proceso muerto)"},
        // Cut down to an int, this pid would name the live process.
        {"pid beyond the range of process ids",
         "{\"pid\": " + juce::String ((juce::int64 (1) << 32) + alive.pid) +
             ", \"at\": " + juce::String (now) + "}",
         juce::String ((juce::int64 (1) << 32) + alive.pid) + " (proceso muerto)"},
        {"numbers beyond any range", "{\"pid\": 1e300, \"at\": -1e300}",
         "del pid 0 (marca de tiempo caducada)"},
    };
    for (const auto& c : cases)
    {
        writeLock (c.json);
        const auto mark = testsupport::logMark();
        auto lock = makeLock();
        juce::String holder;
        EXPECT_TRUE (lock.acquireStreamingLock (holder)) << c.what;
        EXPECT_EQ (
            testsupport::logCountSince (
                mark, juce::String::fromUTF8 ("streaming lock: se reclama uno hu\xc3\xa9rfano del pid")),
            1)
            << c.what;
        EXPECT_EQ (testsupport::logCountSince (mark, c.expectedLine), 1) << c.what;
        EXPECT_EQ (static_cast<int> (lockJson()["pid"]), static_cast<int> (getpid())) << c.what;
        // Releasing deletes our own lock, so each case starts from only the file it writes itself.
        lock.releaseStreamingLock();
    }
}

// Unparsable or wrongly shaped contents, including an empty file and cut-off JSON, count as no
// holder and are overwritten. Garbage written over our lock after acquiring is still deleted on
// release, since it names no other process.
TEST_F (StreamingLockTest, ACorruptFileIsOverwrittenOnAcquireAndDeletedOnRelease)
{
    for (const juce::String garbage : {"not json", "[1, 2, 3]", "", "{\"pid\": "})
    {
        writeLock (garbage);
        auto lock = makeLock();
        juce::String holder;
        EXPECT_TRUE (lock.acquireStreamingLock (holder)) << garbage;
        EXPECT_EQ (static_cast<int> (lockJson()["pid"]), static_cast<int> (getpid()));
        writeLock (garbage);
        lock.releaseStreamingLock();
        EXPECT_FALSE (file.exists()) << garbage;
    }
}

// Refreshing does nothing until the lock is held. After that it rewrites "at" only once 5000 ms
// have passed since the last write: 4999 ms leaves it alone, and one more millisecond rewrites it
// to firstAt + 5000.
TEST_F (StreamingLockTest, RefreshRewritesOnlyAfterFiveSeconds)
{
    auto lock = makeLock();
    juce::String holder;
    lock.refreshStreamingLock();
    EXPECT_FALSE (file.exists()) << "refresh without holding writes nothing";

    ASSERT_TRUE (lock.acquireStreamingLock (holder));
    const auto firstAt = static_cast<juce::int64> (lockJson()["at"]);

    clock.advanceMillis (4999);
    lock.refreshStreamingLock();
    EXPECT_EQ (static_cast<juce::int64> (lockJson()["at"]), firstAt);

    clock.advanceMillis (1);
    lock.refreshStreamingLock();
    EXPECT_EQ (static_cast<juce::int64> (lockJson()["at"]), firstAt + 5000);
}

// Releasing leaves a file that now names another pid. After that release the lock is no longer
// held, so a second release deletes nothing, even once the file names this pid again.
TEST_F (StreamingLockTest, ReleaseLeavesALockThatAnotherProcessTookOver)
{
    auto lock = makeLock();
    juce::String holder;
    ASSERT_TRUE (lock.acquireStreamingLock (holder));

    OtherProcess other (true);
    writeLock (other.pid, 0);
    lock.releaseStreamingLock();
    EXPECT_TRUE (file.exists());
    EXPECT_EQ (static_cast<int> (lockJson()["pid"]), static_cast<int> (other.pid));

    writeLock (getpid(), 0);
    lock.releaseStreamingLock();
    EXPECT_TRUE (file.exists()) << "a released lock does not delete twice";
}

TEST_F (StreamingLockTest, ReleaseDeletesOwnLock)
{
    auto lock = makeLock();
    juce::String holder;
    ASSERT_TRUE (lock.acquireStreamingLock (holder));
    lock.releaseStreamingLock();
    EXPECT_FALSE (file.exists());
    EXPECT_FALSE (lock.isHeld());
}

// The lock is advisory: acquiring succeeds even when the file cannot be written. A failed write is
// logged once, however many failures follow in a row. Once a write succeeds, the next failure
// starts a new run and is logged again.
TEST_F (StreamingLockTest, AFailingWriteIsReportedOnceUntilAWriteSucceeds)
{
    // A plain file where the lock's folder should be: every write fails, even for root.
    const auto blocker = folder.getFile().getChildFile ("blocked");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    // Pointing the fixture's file into the blocker before makeLock makes every write of this lock
    // fail.
    file = blocker.getChildFile ("streaming.lock");
    auto lock = makeLock();
    // The expected error line ends with the full path of the lock file.
    const auto error = "[Orvane Pelko ERROR] streaming lock: could not write " + file.getFullPathName();
    const auto mark = testsupport::logMark();

    juce::String holder;
    EXPECT_TRUE (lock.acquireStreamingLock (holder)) << "the lock is advisory";
    for (int refresh = 0; refresh < 3; ++refresh)
    {
        // Each 5000 ms step passes the refresh interval, so every refresh really tries to write.
        clock.advanceMillis (5000);
        lock.refreshStreamingLock();
    }
    EXPECT_EQ (testsupport::logCountSince (mark, error), 1);

    // Replacing the blocker with a real folder lets the next refresh's write succeed, which ends
    // the run of failures.
    ASSERT_TRUE (blocker.deleteFile() && blocker.createDirectory());
    clock.advanceMillis (5000);
    lock.refreshStreamingLock();
    EXPECT_TRUE (file.existsAsFile());

    ASSERT_TRUE (blocker.deleteRecursively() && blocker.replaceWithText ("not a folder"));
    clock.advanceMillis (5000);
    lock.refreshStreamingLock();
    EXPECT_EQ (testsupport::logCountSince (mark, error), 2) << "a new run of failures is reported again";
}
