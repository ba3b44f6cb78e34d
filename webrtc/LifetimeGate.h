#pragma once

#include <juce_core/juce_core.h>

#include <shared_mutex>

/** Lets threads that the owner does not join (the media transport's callback threads) call into the owner
    only while it lives, and lets the owner's destructor wait for calls that are already inside. An atomic
    flag alone cannot do the second: a callback that has just read "alive" would go on into a destroyed
    owner. */
class LifetimeGate
{
public:
    LifetimeGate() = default;

    /** Runs the call unless the gate is closed; the owner's destructor waits for it to return. The call must
        not wait for the thread that closes the gate. */
    template <typename Call> void enter (Call&& call)
    {
        const std::shared_lock lock (mutex);
        if (open)
            call();
    }

    /** Waits for the calls inside to return; no call enters afterwards. */
    void close()
    {
        const std::unique_lock lock (mutex);
        open = false;
    }

private:
    std::shared_mutex mutex;
    bool open = true; // guarded by mutex

    JUCE_DECLARE_NON_COPYABLE (LifetimeGate)
};
