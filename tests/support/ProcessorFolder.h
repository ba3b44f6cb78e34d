#pragma once

#include "core/PluginProcessor.h"

#include <unistd.h>

namespace testsupport
{
/** Keeps a test processor's streaming lock and studio id in the test's own folder, under this process's id
    and a fixed machine id, so that no test touches the application-data folder or waits on the lock. */
inline void keepProcessorFilesIn (OrvanepelkoAudioProcessor::Options& options, const juce::File& folder,
                                  Clock* clock = nullptr)
{
    StreamingLock::Options lock;
    lock.file = folder.getChildFile ("streaming.lock");
    if (clock != nullptr)
        lock.clock = clock;
    lock.processId = static_cast<int> (getpid());
    lock.hostDescription = "Test Host";
    lock.isAlive = StreamingLock::processIsAlive;
    options.lock = lock;

    StudioIdentity::Options identity;
    identity.dataFolder = folder;
    identity.readMachineId = [] { return juce::String ("machine"); };
    identity.sleep = [] (int) {};
    options.identity = identity;
}
} // namespace testsupport
