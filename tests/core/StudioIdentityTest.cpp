/*
 * Tests how a studio id and its key are found or made. The id is looked for in a settings file,
 * then in a plain text file. Failing both, it is derived by hashing an injected machine id, and
 * without a machine id a random id is made. Whatever is chosen is written back to both stores, and
 * a key is kept in its own file beside them. The fixture counts machine-id reads and makes
 * sleeping a no-op, so retries cost no time and tests can prove when the machine id was never
 * consulted.
 */
#include "core/StudioIdentity.h"
#include "harness/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

namespace
{
struct IdentityFixture : ::testing::Test
{
    juce::TemporaryFile folder;
    // A fixed machine id makes the derived id the same in every run.
    juce::String machineId = "4c2a1f0e9b8d47f6a5e3c2b1d0f9e8a7";
    // Counts calls to readMachineId; tests expect 0 when a store already holds an id, and 3 when
    // the machine id is empty.
    int machineIdReads = 0;

    void SetUp() override { folder.getFile().createDirectory(); }

    void TearDown() override { folder.getFile().deleteRecursively(); }

    std::unique_ptr<StudioIdentity> makeIdentity()
    {
        StudioIdentity::Options options;
        options.dataFolder = folder.getFile();
        options.readMachineId = [this]
        {
            ++machineIdReads;
            return machineId;
        };
        // Retries between machine-id reads would sleep here, so they return at once.
        options.sleep = [] (int) {};
        return std::make_unique<StudioIdentity> (options);
    }

    juce::File settingsFile() const { return folder.getFile().getChildFile ("OrvanePelko.settings"); }
    juce::File plainFile() const { return folder.getFile().getChildFile ("studio_id.txt"); }

    // Reads the settings XML by hand: the entry whose name attribute is "studioId" gives its val
    // attribute. A missing or unparsable file, or no such entry, gives an empty string.
    juce::String storedInSettings() const
    {
        auto xml = juce::parseXML (settingsFile());
        if (xml == nullptr)
            return {};
        for (auto* value : xml->getChildIterator())
            if (value->getStringAttribute ("name") == "studioId")
                return value->getStringAttribute ("val");
        return {};
    }
};

// True for the dashed 8-4-4-4-12 layout of lowercase hex digits that derived and random ids share.
bool isDashedLowercaseId (const juce::String& id)
{
    return testsupport::matchesShape (id, "ffffffff-ffff-ffff-ffff-ffffffffffff");
}
} // namespace

using StudioIdentityTest = IdentityFixture;

// A fresh folder gives the derived id, marked "hardware-derived" and written to both stores. Since
// the derivation depends only on the machine id, losing both stores gives the same id back.
TEST_F (StudioIdentityTest, AFreshMachineDerivesItsIdAndWritesBothStores)
{
    auto identity = makeIdentity();
    identity->loadOrCreateStudioId();

    const auto id = identity->getStudioId();
    EXPECT_EQ (id, StudioIdentity::deriveFromMachineId (machineId));
    EXPECT_TRUE (isDashedLowercaseId (id)) << id;
    EXPECT_EQ (identity->getSource(), "hardware-derived");
    EXPECT_EQ (identity->getSettingsFile(), settingsFile());
    EXPECT_EQ (storedInSettings(), id);
    EXPECT_EQ (plainFile().loadFileAsString(), id);

    // Both stores lost: the same machine gives the same id again.
    settingsFile().deleteFile();
    plainFile().deleteFile();
    auto again = makeIdentity();
    again->loadOrCreateStudioId();
    EXPECT_EQ (again->getStudioId(), id);
}

// The key passes isValidKey, sits trimmed in studio_key.txt and never appears in the log. A second
// instance reads the same file, while each randomKey call gives a new key. Stores made before keys
// existed keep their id and gain a key.
TEST_F (StudioIdentityTest, TheStudioKeyIsMadeWithTheIdKeptBesideItAndNeverLogged)
{
    LogCapture log;
    auto identity = makeIdentity();
    identity->loadOrCreateStudioId();
    const auto key = identity->getStudioKey();
    EXPECT_TRUE (StudioIdentity::isValidKey (key)) << key;
    EXPECT_EQ (folder.getFile().getChildFile ("studio_key.txt").loadFileAsString().trim(), key);
    // Searching the captured log for the exact key text must find nothing.
    EXPECT_EQ (log.count (key), 0) << "the key is a credential";

    // Another instance of the same user finds the same key; a reset link gets a new one.
    auto second = makeIdentity();
    second->loadOrCreateStudioId();
    EXPECT_EQ (second->getStudioKey(), key);
    EXPECT_NE (StudioIdentity::randomKey(), key);
    EXPECT_NE (StudioIdentity::randomKey(), StudioIdentity::randomKey());

    // Stores written before studio keys existed: the id stays, and a key is made and kept.
    folder.getFile().getChildFile ("studio_key.txt").deleteFile();
    settingsFile().deleteFile();
    // A stored id need not have the dashed form to be kept.
    plainFile().replaceWithText ("older-studio-id-0001");
    auto upgraded = makeIdentity();
    upgraded->loadOrCreateStudioId();
    EXPECT_EQ (upgraded->getStudioId(), "older-studio-id-0001");
    EXPECT_TRUE (StudioIdentity::isValidKey (upgraded->getStudioKey()));
    EXPECT_EQ (folder.getFile().getChildFile ("studio_key.txt").loadFileAsString().trim(),
               upgraded->getStudioKey());
}

TEST_F (StudioIdentityTest, DerivationIsSaltedSha256InDashedForm)
{
    // SHA-256("kMeruq-PZA-fenolTak-w7" + "abc"), first 16 bytes.
    juce::MemoryBlock data ("kMeruq-PZA-fenolTak-w7abc", 25);
    // Separator 0 gives 32 hex digits with no spaces, the same digits the derived id carries
    // between its dashes.
    const auto expected =
        juce::String::toHexString (juce::SHA256 (data).getRawData().getData(), 16, 0).toLowerCase();
    const auto derived = StudioIdentity::deriveFromMachineId ("abc");
    EXPECT_EQ (derived.removeCharacters ("-"), expected);
    EXPECT_TRUE (isDashedLowercaseId (derived));
}

// The trailing CRLF of the plain file is trimmed. The id is copied into the settings file, the
// machine id is never read, and both the restore and the source are logged once.
TEST_F (StudioIdentityTest, ThePlainFileRestoresTheSettingsFile)
{
    plainFile().replaceWithText ("from-plain-file-id\r\n");
    const auto mark = testsupport::logMark();

    auto identity = makeIdentity();
    identity->loadOrCreateStudioId();
    EXPECT_EQ (identity->getStudioId(), "from-plain-file-id");
    EXPECT_EQ (identity->getSource(), "existing-plain");
    EXPECT_EQ (storedInSettings(), "from-plain-file-id");
    EXPECT_EQ (machineIdReads, 0);
    EXPECT_EQ (testsupport::logCountSince (mark, "restored studioId from plain file to props, saved=1"), 1);
    EXPECT_EQ (testsupport::logCountSince (mark, "studioId source: existing-plain"), 1);
}

// When both stores hold ids, the settings file decides and the plain file is neither used nor
// rewritten.
TEST_F (StudioIdentityTest, TheSettingsFileWinsOverADifferentPlainFile)
{
    auto first = makeIdentity();
    first->setStudioId ("settings-id");
    first->persistStudioId();
    plainFile().replaceWithText ("plain-id");

    auto identity = makeIdentity();
    identity->loadOrCreateStudioId();
    EXPECT_EQ (identity->getStudioId(), "settings-id");
    EXPECT_EQ (identity->getSource(), "existing-props");
    EXPECT_EQ (plainFile().loadFileAsString(), "plain-id") << "the plain file is not read or rewritten";
}

// An empty machine id is asked for three times before a random dashed id is used. That id is
// stored in both stores, so later loads find it instead of making another.
TEST_F (StudioIdentityTest, WithoutAMachineIdARandomIdIsStored)
{
    machineId = {};
    const auto mark = testsupport::logMark();
    auto identity = makeIdentity();
    identity->loadOrCreateStudioId();

    EXPECT_EQ (machineIdReads, 3);
    EXPECT_TRUE (isDashedLowercaseId (identity->getStudioId())) << identity->getStudioId();
    EXPECT_EQ (identity->getSource(), "random-uuid-fallback");
    EXPECT_EQ (storedInSettings(), identity->getStudioId());
    EXPECT_EQ (plainFile().loadFileAsString(), identity->getStudioId());
    EXPECT_EQ (testsupport::logCountSince (mark, "caller will fall back to persisted/random studioId"), 1);

    auto other = makeIdentity();
    other->loadOrCreateStudioId();
    EXPECT_EQ (other->getStudioId(), identity->getStudioId()) << "later loads take the stored id";
    EXPECT_NE (StudioIdentity::randomId(), StudioIdentity::randomId());
}

// The data folder's path is a plain file, so neither store can be written, yet loading still
// yields the derived id.
TEST_F (StudioIdentityTest, AnUnwritableFolderStillYieldsAnId)
{
    const auto blocker = folder.getFile();
    blocker.replaceWithText ("a file where the folder should be");
    auto identity = makeIdentity();
    identity->loadOrCreateStudioId();
    EXPECT_EQ (identity->getStudioId(), StudioIdentity::deriveFromMachineId (machineId));
    blocker.deleteFile();
}
