#include "webrtc/MessageThreadPoster.h"

#include <juce_events/juce_events.h>

namespace
{
class JuceMessageThreadPoster final : public MessageThreadPoster
{
public:
    void post (std::function<void()> task) override { juce::MessageManager::callAsync (std::move (task)); }

    void postAfter (int delayMs, std::function<void()> task) override
    {
        juce::Timer::callAfterDelay (delayMs, std::move (task));
    }
};
} // namespace

MessageThreadPoster& MessageThreadPoster::juceMessageThread()
{
    static JuceMessageThreadPoster poster;
    return poster;
}
