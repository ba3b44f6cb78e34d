/*
 * Runs the listener poll on the signalling thread. Each round fetches the session's listener table
 * and sends the reply through handleRefusal, handleTable and countFailures, then waits the
 * interval. handleTable passes the table to processListeners, which announces listeners that have
 * no offer, fetches each new answer once and stores the counters on the client. announcedListeners
 * and answeredListeners last across rounds and are pruned to the ids in the latest table.
 * troublePosted ties postTrouble to the onServiceReachable notice that countFailures sends.
 * Callbacks reach the owner through core.postToOwner, and the loop ends when the owner is gone or
 * a stop is requested.
 */
#include "signalling/ListenerPoll.h"

#include "core/Log.h"
#include "signalling/JsonMessages.h"
#include "signalling/ServicePaths.h"
#include "signalling/SignalingCore.h"
#include "signalling/Utf8Text.h"

#include <algorithm>
#include <utility>

namespace
{
constexpr int pollTimeoutMs = 5000;
constexpr int answerTimeoutMs = 2000;
constexpr int answerAttempts = 3;
constexpr int answerRetryPauseMs = 500;
constexpr int listenerRequestTimeoutMs = 5000;
constexpr int minimumIntervalMs = 1000;
// Cap of the back-off after "service_temporarily_unavailable", which doubles from 1000 ms.
constexpr int maximumBackoffMs = 30000;
// A listener that still has no offer is announced again once this long has passed since its last
// announcement.
constexpr std::int64_t reannounceAfterMs = 15000;
constexpr int failuresBeforeUnreachable = 3;
} // namespace

// pollUrl is built once, with the session id encoded, and every answer URL extends it.
ListenerPoll::ListenerPoll (SignalingCore& coreToUse, const juce::String& sessionId)
    : core (coreToUse), pollUrl (servicepaths::session (core.baseUrl, sessionId))
{
}

void ListenerPoll::run()
{
    // The owner pointer is null once the client has gone, and it is checked at the start of every
    // round.
    while (core.owner.load() != nullptr)
    {
        // This loop holds the signalling thread for the whole poll, so queued jobs get their turn
        // here and again after the table is handled.
        core.drainPendingJobs();
        const auto response = httpGet (pollUrl, pollTimeoutMs, core.transport, core.authHeaders());

        // pollAgainNow skips table handling, failure counting and the interval wait, because
        // handleRefusal has already waited out its back-off.
        const auto next = handleRefusal (response);
        if (next == Next::leave)
            break;
        if (next == Next::pollAgainNow)
            continue;

        handleTable (response);
        countFailures (response.status);
        core.drainPendingJobs();
        if (core.stopRequested)
            break;

        // doPollForListeners sets skipNextSleep so that the first table arrives at once; exchange
        // clears it, so only one wait is skipped.
        if (core.skipNextSleep.exchange (false))
            logMessage (utf8 ("Signaling: immediate first poll — skipping sleep"));
        else
            core.waitInSlices (intervalMs());

        // Checked again after the wait, so a stop asked during the interval ends the loop without
        // another request.
        if (core.stopRequested)
            break;
    }
}

ListenerPoll::Next ListenerPoll::handleRefusal (const HttpResponse& response)
{
    // Only a 403 carries a refusal word; every other status goes on to table handling and failure
    // counting.
    if (response.status != 403)
        return Next::carryOn;

    const auto word = jsonmessages::errorWord (response.body);
    if (word == "session_in_use")
    {
        logError (utf8 ("Signaling: poll 403 session_in_use — stopping poll"));
        core.postError (word);
        core.stopRequested = true;
        return Next::leave;
    }
    if (word == "service_temporarily_unavailable")
    {
        postTrouble (word);
        // The back-off goes 1000, 2000, 4000, 8000, 16000, then 30000, because min(32000, 30000)
        // is 30000. It stays there until a non-empty 200 resets it in handleTable.
        serviceBackoffMs = serviceBackoffMs == 0 ? 1000 : std::min (2 * serviceBackoffMs, maximumBackoffMs);
        core.waitInSlices (serviceBackoffMs);
        return core.stopRequested ? Next::leave : Next::pollAgainNow;
    }
    return Next::carryOn;
}

void ListenerPoll::handleTable (const HttpResponse& response)
{
    // A status other than 200 leaves the counters and both listener maps as they were.
    if (response.status != 200)
        return;
    if (response.body.empty())
    {
        // An empty 200 body means no listeners; it does not reset the back-off.
        setCounters (0, 0, 0);
        return;
    }

    // Any non-empty 200 ends the back-off sequence, even when its body then fails to parse.
    serviceBackoffMs = 0;
    const auto reply = jsonmessages::parse (response.body);
    // A body that does not parse, or has no "listeners" object, zeroes the counters but keeps both
    // maps.
    auto* listeners = reply ? (*reply)["listeners"].getDynamicObject() : nullptr;
    if (listeners == nullptr)
    {
        setCounters (0, 0, 0);
        return;
    }
    processListeners (*listeners);
}

void ListenerPoll::processListeners (juce::DynamicObject& listeners)
{
    // seen collects every id in the table, including entries that are not objects. Those entries
    // count towards the listener total and keep their map entries.
    std::set<juce::String> seen;
    int answered = 0;
    int notListening = 0;

    for (const auto& property : listeners.getProperties())
    {
        const auto listenerId = property.name.toString();
        seen.insert (listenerId);

        const auto& entry = property.value;
        if (entry.getDynamicObject() == nullptr)
            continue;

        const bool hasOffer = jsonmessages::readBool (entry, "hasOffer");
        const bool hasAnswer = jsonmessages::readBool (entry, "hasAnswer");
        if (hasAnswer)
        {
            ++answered;
            // Only answered listeners that report "listening" as false are counted; a listener
            // without the property counts as listening.
            if (entry.hasProperty ("listening") && ! jsonmessages::readBool (entry, "listening"))
                ++notListening;
        }

        announceIfNeeded (listenerId, hasOffer);

        // insert().second is true only the first time an id shows an answer, so each answer is
        // fetched once. fetchAnswer erases the id after a failed fetch, so the next poll tries
        // again.
        if (hasAnswer && answeredListeners.insert (listenerId).second)
            fetchAnswer (listenerId);
    }

    // Ids missing from this table are forgotten, so a listener that comes back is announced and
    // fetched afresh.
    std::erase_if (announcedListeners, [&] (const auto& item) { return ! seen.contains (item.first); });
    std::erase_if (answeredListeners, [&] (const auto& id) { return ! seen.contains (id); });
    setCounters (static_cast<int> (seen.size()), answered, notListening);
}

void ListenerPoll::announceIfNeeded (const juce::String& listenerId, bool hasOffer)
{
    const auto now = core.nowMs();
    const auto known = announcedListeners.find (listenerId);

    // A new id without an offer is recorded and announced. A known id still without an offer is
    // announced again 15 s after its last announcement: one first seen at 1000 ms goes out again
    // at 16000 ms or later. Every other case returns without posting, and an id that already has
    // an offer is never recorded.
    if (known == announcedListeners.end() && ! hasOffer)
    {
        announcedListeners.emplace (listenerId, now);
        logMessage ("Signaling: new listener detected: " + listenerId);
    }
    else if (known != announcedListeners.end() && ! hasOffer && now - known->second >= reannounceAfterMs)
    {
        known->second = now;
        logMessage ("Signaling: re-announcing listener with no offer: " + listenerId);
    }
    else
    {
        return;
    }

    auto* client = core.owner.load();
    if (client != nullptr && client->onNewListener)
        core.postToOwner (
            [listenerId] (SignalingClient& owner)
            {
                if (owner.onNewListener)
                    owner.onNewListener (listenerId);
            });
}

void ListenerPoll::fetchAnswer (const juce::String& listenerId)
{
    const auto url = pollUrl + "/listener/" + servicepaths::segment (listenerId) + "/answer";
    juce::String answer;
    juce::StringArray candidates;
    core.drainPendingJobs();

    // Up to three attempts, 500 ms apart. An answer that comes with candidates ends the loop at
    // once; an answer without candidates is kept but tried again, and is accepted as it is on the
    // last attempt. A failed status or a body that does not parse leaves the previous attempt's
    // answer in place.
    for (int attempt = 1; attempt <= answerAttempts; ++attempt)
    {
        if (core.stopRequested)
            break;

        const auto response = httpGet (url, answerTimeoutMs, core.transport, core.authHeaders());
        if (response.status == 200)
        {
            if (const auto reply = jsonmessages::parse (response.body))
            {
                answer = jsonmessages::readText (*reply, "answer");
                if (answer.isNotEmpty())
                {
                    // Candidates are cleared only when a new answer is read, so the ones kept
                    // always belong to the kept answer.
                    candidates.clear();
                    if (const auto* list = (*reply)["candidates"].getArray())
                        for (const auto& candidate : *list)
                            if (candidate.isString())
                                candidates.add (candidate.toString());
                    if (! candidates.isEmpty() || attempt == answerAttempts)
                        break;
                }
            }
        }

        if (attempt < answerAttempts)
        {
            core.drainPendingJobs();
            core.sleepMs (answerRetryPauseMs);
        }
    }

    // An answer is still empty when every attempt failed or the loop stopped early.
    if (answer.isEmpty())
    {
        // Erasing the id lets the next poll that still shows hasAnswer fetch it again.
        answeredListeners.erase (listenerId);
        logError ("Signaling: answer fetch failed for " + listenerId + utf8 (" — will retry on next poll"));
        return;
    }

    logMessage ("Signaling: answer received for listener " + listenerId);
    auto* client = core.owner.load();
    if (client != nullptr && client->onAnswer)
        core.postToOwner (
            [listenerId, answer, candidates] (SignalingClient& owner)
            {
                if (owner.onAnswer)
                    owner.onAnswer (listenerId, answer, candidates);
            });
}

void ListenerPoll::countFailures (int status)
{
    auto* client = core.owner.load();
    // A 403 has already been handled as a refusal, so it neither resets nor adds to the failure
    // run.
    if (client == nullptr || status == 403)
        return;
    if (status == 200)
    {
        // Any 200 resets the run, even one with an empty or unparsable body.
        client->consecutivePollFailures = 0;
        // The text the trouble left would otherwise stay until a listener came along.
        if (std::exchange (troublePosted, false))
            core.postToOwner (
                [] (SignalingClient& owner)
                {
                    if (owner.onServiceReachable)
                        owner.onServiceReachable();
                });
        return;
    }

    // The run is kept on the client, where getConsecutivePollFailures reads it.
    const int failures = ++client->consecutivePollFailures;
    logError ("Signaling: poll failed status=" + juce::String (status) + " (" + juce::String (failures) +
              " seguidos)");
    // The check is for equality, so a long outage posts "network_unreachable" once, at the third
    // failure, and not on every round after it.
    if (failures == failuresBeforeUnreachable)
        postTrouble ("network_unreachable");
}

void ListenerPoll::postTrouble (const juce::String& word)
{
    // Set before posting, so the next 200 in countFailures sends onServiceReachable.
    troublePosted = true;
    core.postError (word);
}

void ListenerPoll::setCounters (int listeners, int answered, int notListening)
{
    if (auto* client = core.owner.load())
    {
        // These are three separate atomic stores, so a reader on another thread can briefly see
        // counts from different rounds.
        client->listenerCount = listeners;
        client->answeredCount = answered;
        client->notListeningCount = notListening;
    }
}

int ListenerPoll::intervalMs() const
{
    auto* client = core.owner.load();
    // With no owner or no pollIntervalMs handler the wait is 1000 ms; a handler that returns 200
    // is raised to 1000.
    if (client == nullptr || ! client->pollIntervalMs)
        return minimumIntervalMs;
    return std::max (minimumIntervalMs, client->pollIntervalMs());
}

//==============================================================================
void SignalingCore::doPollForListeners (const juce::String& sessionId)
{
    logMessage ("Signaling: doPollForListeners() started, sessionId=" + sessionId);
    ListenerPoll poll (*this, sessionId);
    // Both flags are reset at the start of every poll job, so a stop asked of an earlier poll does
    // not end this one.
    stopRequested = false;
    skipNextSleep = true;
    poll.run();
    logMessage ("Signaling: doPollForListeners exited");
}

void SignalingCore::doUploadListenerOffer (const SignalingJob& job)
{
    logMessage ("Signaling: uploadListenerOffer lid=" + job.detail + " sdp_len=" +
                juce::String (job.payload.length()) + " candidates=" + juce::String (job.candidates.size()));

    juce::DynamicObject::Ptr body (new juce::DynamicObject());
    body->setProperty ("offer", job.payload);
    juce::Array<juce::var> candidates;
    for (const auto& candidate : job.candidates)
        candidates.add (candidate);
    body->setProperty ("iceCandidates", candidates);
    body->setProperty ("bufferMs", static_cast<int> (job.bufferMs));

    const auto url = servicepaths::listener (baseUrl, job.id, job.detail) + "/offer";
    const auto response = httpPostJson (url, jsonmessages::serialise (body), listenerRequestTimeoutMs,
                                        authHeaders(), transport);
    logMessage ("Signaling: uploadListenerOffer status=" + juce::String (response.status));

    // A successful upload posts nothing.
    if (response.status == 200)
        return;
    if (response.status == 403)
    {
        const auto word = jsonmessages::errorWord (response.body);
        // These two refusals are posted as service errors and not as an upload failure. Any other
        // 403, and any other status, logs the body and posts onOfferUploadFailed.
        if (word == "session_in_use" || word == "service_temporarily_unavailable")
        {
            postError (word);
            return;
        }
    }
    logError ("Signaling: uploadListenerOffer failed: " + jsonmessages::bodyForLog (response.body));
    postToOwner (
        [listenerId = job.detail] (SignalingClient& client)
        {
            if (client.onOfferUploadFailed)
                client.onOfferUploadFailed (listenerId);
        });
}

void SignalingCore::doDeleteListener (const SignalingJob& job)
{
    logMessage ("Signaling: deleteListener lid=" + job.detail);
    // The result is not checked; a failed deletion is neither logged here nor reported.
    httpDelete (servicepaths::listener (baseUrl, job.id, job.detail), listenerRequestTimeoutMs, authHeaders(),
                transport);
}
