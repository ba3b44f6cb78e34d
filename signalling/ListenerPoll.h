#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

class SignalingCore;
struct HttpResponse;

/** One run of the listener poll: asks the service for the session's listener table until the poll is
    stopped, announces listeners that have no offer yet, fetches answers and keeps the client's counters.
    Lives on the signalling thread for the duration of one poll job. */
class ListenerPoll
{
public:
    ListenerPoll (SignalingCore& core, const juce::String& sessionId);

    /** Polls until a stop is requested or the client goes away. */
    void run();

private:
    enum class Next
    {
        carryOn,
        pollAgainNow,
        leave
    };

    Next handleRefusal (const HttpResponse& response);
    void handleTable (const HttpResponse& response);
    void processListeners (juce::DynamicObject& listeners);
    void announceIfNeeded (const juce::String& listenerId, bool hasOffer);
    void fetchAnswer (const juce::String& listenerId);
    void countFailures (int status);
    void postTrouble (const juce::String& word);
    void setCounters (int listeners, int answered, int notListening);
    int intervalMs() const;

    SignalingCore& core;
    const juce::String pollUrl;

    std::map<juce::String, std::int64_t> announcedListeners; // id -> millisecond counter at announcement
    std::set<juce::String> answeredListeners;
    int serviceBackoffMs = 0;
    bool troublePosted = false; // "network_unreachable" or "service_temporarily_unavailable" went out
};
