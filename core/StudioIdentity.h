#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <mutex>

/** The studio id: the persistent identity of a user's listen link. Kept in two stores in the
    application-data folder (the settings file and a plain text file), rebuilt from the machine's identity
    when both are lost, and random when even that fails. Loading and persisting run on the message thread;
    the id itself may also be read and replaced on the thread a host saves and restores projects on. */
class StudioIdentity
{
public:
    struct Options
    {
        /** Folder of both stores. */
        juce::File dataFolder;
        /** One attempt at reading the machine's identifier; empty when it cannot be read. */
        std::function<juce::String()> readMachineId;
        /** Waits between attempts at reading the machine's identifier. */
        std::function<void (int milliseconds)> sleep;
    };

    /** The application-data folder, /etc/machine-id and a real sleep. */
    static Options defaultOptions();

    explicit StudioIdentity (Options options);

    /** Establishes the id from the stores, the machine or a random UUID, and logs where it came from. */
    void loadOrCreateStudioId();

    /** Writes the current id, and the studio key beside it, to both stores. */
    void persistStudioId();

    /** The machine's identifier, after up to three attempts 50 ms apart; empty when unreadable. */
    juce::String HardwareUUID();

    /** The id derived from the machine's identifier, or empty. */
    juce::String deriveStudioIdFromHardware();

    /** SHA-256 of the fixed salt and the identifier, first 16 bytes as lowercase 8-4-4-4-12 hex. */
    static juce::String deriveFromMachineId (const juce::String& machineId);

    /** A new random version-4 UUID in dashed lowercase form. */
    static juce::String randomId();

    /** A new studio key: 32 bytes from the system's secure random source, as 64 lowercase hex digits. */
    static juce::String randomKey();
    static bool isValidKey (const juce::String& key);

    juce::String getStudioId() const
    {
        const std::scoped_lock lock (idMutex);
        return studioId;
    }
    void setStudioId (const juce::String& id)
    {
        const std::scoped_lock lock (idMutex);
        studioId = id;
    }

    /** The studio's private key, which proves to the service that a request comes from this studio. It
        changes with the id, lives beside it in both stores and in the project, and is never logged. */
    juce::String getStudioKey() const
    {
        const std::scoped_lock lock (idMutex);
        return studioKey;
    }
    void setStudioKey (const juce::String& key)
    {
        const std::scoped_lock lock (idMutex);
        studioKey = key;
    }

    /** "existing-props", "existing-plain", "hardware-derived", "random-uuid-fallback" or "unknown". */
    const juce::String& getSource() const noexcept { return source; }

    juce::File getSettingsFile() const;
    juce::File getPlainFile() const { return options.dataFolder.getChildFile ("studio_id.txt"); }
    juce::File getPlainKeyFile() const { return options.dataFolder.getChildFile ("studio_key.txt"); }

private:
    juce::PropertiesFile* settings();
    /** The key stored beside the id, or a new one when none is stored (or it is damaged). */
    void loadOrCreateStudioKey();
    void persistStudioKey();
    static void restrictToOwner (const juce::File& file);

    const Options options;
    juce::ApplicationProperties properties;
    mutable std::mutex idMutex;
    juce::String studioId;  // guarded by idMutex
    juce::String studioKey; // guarded by idMutex
    juce::String source{"unknown"};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StudioIdentity)
};
