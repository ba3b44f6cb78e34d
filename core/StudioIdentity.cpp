#include "core/StudioIdentity.h"

#include "core/Log.h"

#include <juce_cryptography/juce_cryptography.h>

#include <chrono>
#include <thread>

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
    return text.length() == 32 && text.containsOnly ("0123456789abcdefABCDEF") ? text : juce::String();
}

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

    if (id.isEmpty())
    {
        if (const auto derived = deriveStudioIdFromHardware(); derived.isNotEmpty())
        {
            id = derived;
            setStudioId (id);
            logMessage ("loadOrCreateStudioId: derived studioId from hardware fingerprint");
            persistStudioId();
            source = "hardware-derived";
        }
    }

    if (id.isEmpty())
    {
        id = randomId();
        setStudioId (id);
        logMessage ("loadOrCreateStudioId: generated new studioId='" + id + "'");
        persistStudioId();
        source = "random-uuid-fallback";
    }

    logMessage ("studioId source: " + source);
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
    const bool written = plain.replaceWithText (id, false, false, "\r\n");
    logMessage ("persistStudioId: plain file=" + plain.getFullPathName() +
                " replaceWithText=" + juce::String (written ? "1" : "0"));
}

juce::String StudioIdentity::HardwareUUID()
{
    for (int attempt = 1; attempt <= machineIdAttempts; ++attempt)
    {
        const auto id = options.readMachineId ? options.readMachineId() : juce::String();
        if (id.isNotEmpty())
            return id;

        logError ("HardwareUUID: machine id unreadable attempt=" + juce::String (attempt));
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
    juce::MemoryBlock data (derivationSalt, 22);
    const auto utf8 = machineId.toUTF8();
    data.append (utf8.getAddress(), utf8.sizeInBytes() - 1);
    const auto digest = juce::SHA256 (data).getRawData();
    return dashedHex (static_cast<const juce::uint8*> (digest.getData()));
}

juce::String StudioIdentity::randomId()
{
    return juce::Uuid().toDashedString().toLowerCase();
}
