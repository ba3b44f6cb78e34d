#pragma once

#include "harness/Curl.h"
#include "harness/LogCapture.h"
#include "harness/MessageLoop.h"
#include "harness/ScriptedServer.h"
#include "harness/SteppedTime.h"
#include "signalling/SignalingClient.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

/** Keeps server handlers waiting until the test opens it; opens itself when destroyed, so that a failing
    test never leaves a handler (and the server's shutdown) hanging. */
class Gate
{
public:
    Gate() : opened (promise.get_future().share()) {}
    ~Gate() { open(); }

    void open()
    {
        if (! isOpen)
            promise.set_value();
        isOpen = true;
    }

    /** A handler that waits for the gate, then answers with the reply. */
    ScriptedServer::Handler hold (Reply reply)
    {
        return [reply, gate = opened] (const RecordedRequest&)
        {
            gate.wait();
            return reply;
        };
    }

private:
    std::promise<void> promise;
    std::shared_future<void> opened;
    bool isOpen = false;
};

/** A signalling client talking to a scripted loopback server, in virtual time, with the test's thread as
    the message thread and every callback recorded. */
struct SignalingClientTest : ::testing::Test
{
    static inline const juce::String sessionId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
    static inline const std::string sessionPath = "/session/0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

    struct Answer
    {
        juce::String listenerId, sdp;
        juce::StringArray candidates;
    };

    LogCapture log;
    MessageLoop messages;
    SteppedTime time;
    std::unique_ptr<ScriptedServer> server = std::make_unique<ScriptedServer> ("", "", &time.clock);
    std::unique_ptr<SignalingClient> client;

    /** What pollIntervalMs returns; negative leaves the callback unset. */
    int intervalMs = 1000;

    std::vector<juce::String> newListeners, errors, sessionsCreated, failedOffers;
    std::vector<Answer> answers;

    SignalingClientTest()
    {
        initialiseCurlOnce();
        makeClient (juce::String (server->baseUrl()));
    }

    ~SignalingClientTest() override { destroyClient(); }

    /** Replaces the client. realTime: the system clock and real sleeps instead of the stepped time. */
    void makeClient (const juce::String& baseUrl, bool realTime = false, HttpTransportOptions transport = {})
    {
        destroyClient();
        time.stepAgain();
        SignalingClient::Options options;
        if (! realTime)
        {
            options.clock = &time.clock;
            options.sleep = time.sleeper();
        }
        options.transport = std::move (transport);
        const auto threadsStarted = log.count ("SignalingThread started");
        client = std::make_unique<SignalingClient> (baseUrl, options);
        installCallbacks();
        // Tests that compare log lines start once the thread has announced itself.
        EXPECT_TRUE (log.waitForCount ("SignalingThread started", threadsStarted + 1));
    }

    void installCallbacks()
    {
        client->onSessionCreated = [this] (const juce::String& url) { sessionsCreated.push_back (url); };
        client->onError = [this] (const juce::String& word) { errors.push_back (word); };
        client->onNewListener = [this] (const juce::String& id) { newListeners.push_back (id); };
        client->onOfferUploadFailed = [this] (const juce::String& id) { failedOffers.push_back (id); };
        client->onAnswer = [this] (const juce::String& id, const juce::String& sdp,
                                   const juce::StringArray& c) {
            answers.push_back ({id, sdp, c});
        };
        if (intervalMs >= 0)
            client->pollIntervalMs = [this] { return intervalMs; };
    }

    void destroyClient()
    {
        // A client stuck in a virtual sleep could never be joined.
        time.runFreely();
        client.reset();
    }

    /** A fresh server and client (and an empty log), for tables of cases. */
    void restart()
    {
        destroyClient();
        server = std::make_unique<ScriptedServer> ("", "", &time.clock);
        log.clear();
        makeClient (juce::String (server->baseUrl()));
    }

    /** Delivers everything the client has posted to the message thread so far. */
    void deliver() { messages.deliverPending(); }

    std::string listenerPath (const std::string& listenerId) const
    {
        return sessionPath + "/listener/" + listenerId;
    }

    /** The poll's GETs so far. */
    std::vector<RecordedRequest> polls() const { return server->requestsTo ("GET", sessionPath); }

    /** Serves the listener table with this JSON object text as "listeners". */
    void serveListeners (const std::string& listenersJson)
    {
        server->route ("GET", sessionPath, {Reply (200, R"({"listeners":)" + listenersJson + "}")});
    }
};
