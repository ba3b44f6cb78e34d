/*
 * Holds the studio id and the studio key, and keeps them in a JUCE settings file and in plain
 * files beside it. loadOrCreateStudioId looks for the id in a fixed order: the settings property,
 * then the plain file (copied back into the settings), then a SHA-256 derivation from the machine
 * id, then a random UUID. After that it makes sure a valid key is present. Both the derivation and
 * the random fallback also create a fresh key. Key files are restricted to the owner outside
 * Windows. The data folder, machine-id reader and sleep come in through Options.
 */
#include "core/StudioIdentity.h"

#include "core/Log.h"

#include <juce_cryptography/juce_cryptography.h>

#include <chrono>
#include <thread>

#if JUCE_WINDOWS
#include <bcrypt.h>
#include <windows.h>
#pragma comment(lib, "bcrypt.lib")
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
const char* const derivationSalt = "kMeruq-PZA-fenolTak-w7";
constexpr int machineIdAttempts = 3;

juce::String readLinuxMachineId()
{
    // The counterpart of Windows' MachineGuid: stable for the installation, readable by every user. Early in
    // a first boot the file can hold "uninitialized"; anything but 32 hexadecimal digits counts as
    // unreadable, since every machine reading the same text would derive the same studio id.
    const auto text = juce::File ("/etc/machine-id").loadFileAsString().trim();
    // A first-boot value such as "uninitialized" has 13 characters and so yields an empty string.
    return text.length() == 32 && text.containsOnly ("0123456789abcdefABCDEF") ? text : juce::String();
}

// Reads exactly 16 bytes and gives 36 lower-case characters in 8-4-4-4-12 groups, the UUID layout
// randomId also produces.
juce::String dashedHex (const juce::uint8* bytes)
{
    juce::String text;
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text << "-";
        text << juce::String::toHexString (bytes + i, 1, 0).toLowerCase();
    }
    return text;
}
} // namespace

StudioIdentity::Options StudioIdentity::defaultOptions()
{
    Options options;
    options.dataFolder = diagnosticlog::dataFolder();
    options.readMachineId = readLinuxMachineId;
    options.sleep = [] (int ms) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); };
    return options;
}

StudioIdentity::StudioIdentity (Options opts) : options (std::move (opts))
{
    juce::PropertiesFile::Options settingsOptions;
    settingsOptions.applicationName = "OrvanePelko";
    settingsOptions.filenameSuffix = ".settings";
    // Saved explicitly after every change, so no timer (and no message thread) is involved.
    settingsOptions.millisecondsBeforeSaving = -1;
#if JUCE_LINUX || JUCE_BSD
    // JUCE would put the file in ~/.OrvanePelko on Linux; keep it beside the other files instead.
    settingsOptions.folderName = options.dataFolder.getFullPathName();
#endif
    properties.setStorageParameters (settingsOptions);
}

juce::PropertiesFile* StudioIdentity::settings()
{
    return properties.getUserSettings();
}

juce::File StudioIdentity::getSettingsFile() const
{
    return const_cast<juce::ApplicationProperties&> (properties).getUserSettings()->getFile();
}

void StudioIdentity::loadOrCreateStudioId()
{
    source = "unknown";
    juce::String id;

    if (auto* props = settings())
    {
        id = props->getValue ("studioId");
        // Stores whatever was read, even an empty value, so the fallbacks below decide the final
        // id.
        setStudioId (id);
        logMessage ("loadOrCreateStudioId: props file=" + props->getFile().getFullPathName() + " studioId='" +
                    id + "'");
        if (id.isNotEmpty())
            source = "existing-props";
    }
    else
    {
        logError ("loadOrCreateStudioId: PropertiesFile is null");
    }

    // The plain file is the fallback when the settings file is missing or has lost the property.
    if (id.isEmpty())
    {
        const auto plain = getPlainFile();
        if (plain.existsAsFile())
        {
            const auto text = plain.loadFileAsString().trim();
            logMessage ("loadOrCreateStudioId: plain file=" + plain.getFullPathName() + " studioId='" + text +
                        "'");
            if (text.isNotEmpty())
            {
                id = text;
                setStudioId (id);
                source = "existing-plain";
                if (auto* props = settings())
                {
                    props->setValue ("studioId", text);
                    const bool saved = props->saveIfNeeded();
                    logMessage ("loadOrCreateStudioId: restored studioId from plain file to props, saved=" +
                                juce::String (saved ? "1" : "0"));
                }
            }
        }
        else
        {
            logMessage ("loadOrCreateStudioId: plain file does not exist at " + plain.getFullPathName());
        }
    }

    // The same machine id always derives the same studio id. A reinstall on the same machine
    // therefore keeps its listen link, but it gets a new key.
    if (id.isEmpty())
    {
        if (const auto derived = deriveStudioIdFromHardware(); derived.isNotEmpty())
        {
            id = derived;
            setStudioId (id);
            logMessage ("loadOrCreateStudioId: derived studioId from hardware fingerprint");
            setStudioKey (randomKey());
            persistStudioId();
            source = "hardware-derived";
        }
    }

    if (id.isEmpty())
    {
        id = randomId();
        setStudioId (id);
        logMessage ("loadOrCreateStudioId: generated new studioId='" + id + "'");
        setStudioKey (randomKey());
        persistStudioId();
        source = "random-uuid-fallback";
    }

    // Covers an id found in storage whose key was not loaded yet, and a randomKey that failed in
    // the branches above.
    if (! isValidKey (getStudioKey()))
        loadOrCreateStudioKey();
    logMessage ("studioId source: " + source);
}

void StudioIdentity::loadOrCreateStudioKey()
{
    // Only whether a key was found is logged: the key itself is a credential.
    juce::String key;
    if (auto* props = settings())
        key = props->getValue ("studioKey");
    // The plain key file is consulted only when the settings hold no valid key. An invalid text in
    // both places leads to a new key.
    if (! isValidKey (key))
        key = getPlainKeyFile().loadFileAsString().trim();
    if (isValidKey (key))
    {
        setStudioKey (key);
        logMessage ("loadOrCreateStudioId: studio key found");
        return;
    }
    setStudioKey (randomKey());
    logMessage ("loadOrCreateStudioId: created a new studio key");
    persistStudioKey();
}

void StudioIdentity::persistStudioId()
{
    const auto id = getStudioId();
    if (auto* props = settings())
    {
        props->setValue ("studioId", id);
        const bool saved = props->saveIfNeeded();
        logMessage ("persistStudioId: props file=" + props->getFile().getFullPathName() +
                    " saveIfNeeded=" + juce::String (saved ? "1" : "0"));
    }
    else
    {
        logError ("persistStudioId: PropertiesFile is null");
    }

    const auto plain = getPlainFile();
    plain.getParentDirectory().createDirectory();
    // The plain file is written even when the settings file is unavailable, so one of the two
    // copies can still restore the id.
    const bool written = plain.replaceWithText (id, false, false, "\r\n");
    logMessage ("persistStudioId: plain file=" + plain.getFullPathName() +
                " replaceWithText=" + juce::String (written ? "1" : "0"));
    persistStudioKey();
}

void StudioIdentity::persistStudioKey()
{
    const auto key = getStudioKey();
    // An empty key from a failed randomKey returns here, so it never overwrites a stored valid
    // key.
    if (! isValidKey (key))
        return;
    if (auto* props = settings())
    {
        props->setValue ("studioKey", key);
        props->saveIfNeeded();
        restrictToOwner (props->getFile());
    }
    const auto plain = getPlainKeyFile();
    const bool written = plain.replaceWithText (key, false, false, "\r\n");
    restrictToOwner (plain);
    logMessage ("persistStudioId: studio key file written=" + juce::String (written ? "1" : "0"));
}

void StudioIdentity::restrictToOwner (const juce::File& file)
{
#if ! JUCE_WINDOWS
    // The key is a credential: only the user may read the files that hold it.
    ::chmod (file.getFullPathName().toRawUTF8(), S_IRUSR | S_IWUSR);
#else
    juce::ignoreUnused (file);
#endif
}

juce::String StudioIdentity::HardwareUUID()
{
    for (int attempt = 1; attempt <= machineIdAttempts; ++attempt)
    {
        // Without a reader each attempt yields nothing, and this falls through to the empty
        // result.
        const auto id = options.readMachineId ? options.readMachineId() : juce::String();
        if (id.isNotEmpty())
            return id;

        logError ("HardwareUUID: machine id unreadable attempt=" + juce::String (attempt));
        // The sleep also runs after the last attempt. Three failures therefore cost about 150 ms
        // when the default sleep is used.
        if (options.sleep)
            options.sleep (50);
    }

    logError (juce::String::fromUTF8 ("HardwareUUID: MachineGuid unreadable after ") +
              juce::String (machineIdAttempts) +
              juce::String::fromUTF8 (" attempts \xe2\x80\x94 caller will fall back to persisted/random "
                                      "studioId (Windows churn risk)"));
    return {};
}

juce::String StudioIdentity::deriveStudioIdFromHardware()
{
    const auto guid = HardwareUUID();
    return guid.isEmpty() ? juce::String() : deriveFromMachineId (guid);
}

juce::String StudioIdentity::deriveFromMachineId (const juce::String& machineId)
{
    // The salt's 22 characters are taken without a terminator. The UTF-8 size counts the trailing
    // null, hence the minus one.
    juce::MemoryBlock data (derivationSalt, 22);
    const auto utf8 = machineId.toUTF8();
    data.append (utf8.getAddress(), utf8.sizeInBytes() - 1);
    const auto digest = juce::SHA256 (data).getRawData();
    // The digest has 32 bytes; only its first 16 are formatted.
    return dashedHex (static_cast<const juce::uint8*> (digest.getData()));
}

juce::String StudioIdentity::randomId()
{
    return juce::Uuid().toDashedString().toLowerCase();
}

juce::String StudioIdentity::randomKey()
{
    // 32 bytes give 64 lower-case hexadecimal characters, exactly the form isValidKey accepts.
    juce::uint8 bytes[32] = {};
#if JUCE_WINDOWS
    const bool filled = BCryptGenRandom (nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    const bool filled = getentropy (bytes, sizeof bytes) == 0;
#endif
    // Without the system's secure source there is no safe key (JUCE's generator is not one): no key then,
    // which the service refuses, rather than a guessable one.
    if (! filled)
    {
        logError ("randomKey: the system's secure random source failed");
        return {};
    }
    return juce::String::toHexString (bytes, sizeof bytes, 0).toLowerCase();
}

bool StudioIdentity::isValidKey (const juce::String& key)
{
    // Upper-case hexadecimal digits are rejected, although randomKey never produces them.
    return key.length() == 64 && key.containsOnly ("0123456789abcdef");
}
