#include "webrtc/MessageThreadPoster.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

namespace
{
class PendingDelayedTasks;

/** One delayed task: a one-shot timer that runs the task and then lets the registry delete it. */
class DelayedTask final : private juce::Timer
{
public:
    DelayedTask (PendingDelayedTasks& owner, std::function<void()> taskToRun)
        : registry (owner), task (std::move (taskToRun))
    {
    }

    void start (int delayMs) { startTimer (juce::jmax (1, delayMs)); }

    ~DelayedTask() override { stopTimer(); }

private:
    void timerCallback() override;

    PendingDelayedTasks& registry;
    std::function<void()> task;
};

/** The delayed tasks that have not run yet. JUCE deletes it with its other shutdown objects, and with it the
    tasks still waiting when the message loop ends, which would otherwise outlive the loop as leaks
    (Timer::callAfterDelay's helpers are freed only when they fire). */
class PendingDelayedTasks final : private juce::DeletedAtShutdown
{
public:
    ~PendingDelayedTasks() override
    {
        std::vector<std::unique_ptr<DelayedTask>> remaining;
        {
            const juce::ScopedLock lock (mutex);
            remaining.swap (tasks);
        }
        remaining.clear();
        clearSingletonInstance();
    }

    void add (int delayMs, std::function<void()> task)
    {
        auto delayed = std::make_unique<DelayedTask> (*this, std::move (task));
        const juce::ScopedLock lock (mutex);
        delayed->start (delayMs);
        tasks.push_back (std::move (delayed));
    }

    /** Hands over the task that has just fired, so that it is deleted once its work is done. */
    std::unique_ptr<DelayedTask> release (DelayedTask* fired)
    {
        const juce::ScopedLock lock (mutex);
        for (auto it = tasks.begin(); it != tasks.end(); ++it)
        {
            if (it->get() == fired)
            {
                auto owned = std::move (*it);
                tasks.erase (it);
                return owned;
            }
        }
        return nullptr;
    }

    JUCE_DECLARE_SINGLETON (PendingDelayedTasks, false)

private:
    juce::CriticalSection mutex;
    std::vector<std::unique_ptr<DelayedTask>> tasks; // guarded by mutex
};

JUCE_IMPLEMENT_SINGLETON (PendingDelayedTasks)

void DelayedTask::timerCallback()
{
    stopTimer();
    // Owned here from now on: the task may post further delayed tasks, and this object goes when it returns.
    const auto self = registry.release (this);
    const auto toRun = std::move (task);
    if (toRun)
        toRun();
}

class JuceMessageThreadPoster final : public MessageThreadPoster
{
public:
    void post (std::function<void()> task) override { juce::MessageManager::callAsync (std::move (task)); }

    void postAfter (int delayMs, std::function<void()> task) override
    {
        PendingDelayedTasks::getInstance()->add (delayMs, std::move (task));
    }
};
} // namespace

MessageThreadPoster& MessageThreadPoster::juceMessageThread()
{
    static JuceMessageThreadPoster poster;
    return poster;
}
