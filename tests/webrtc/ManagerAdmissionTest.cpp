/*
 * Tests how the manager admits listeners in two stages. Stage 1 gets TURN credentials from a
 * background fetch or a prefetched cache, and stage 2 runs as a task posted to the fixture's
 * message thread. Stage 2 builds the peer connection, sets the local offer and starts the
 * gathering time-out thread. ManagerTest supplies a scripted fake service, a manual clock that
 * drives the cache's age, a log capture and a message thread driven by runDue and runUntil. The
 * cases cover duplicate and late announcements, certificate failure and reuse, the four-hour cache
 * boundary, the STUN fallback, the peer and RTP settings, the uploaded offer body, failing
 * background tasks and destruction while a request is pending.
 */
#include "support/ManagerFixture.h"

#include "webrtc/TurnCredentials.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

namespace
{
using namespace std::chrono_literals;
using AdmissionTest = ManagerTest;

// Used for the four-hour cache boundary below.
constexpr std::int64_t hourMs = 3600 * 1000;
// A single TURN entry that parses as usable; the reserved .invalid domain is never reached by
// these tests.
const std::string usableTurn = R"([{"urls":"turn:no-port.invalid","username":"u","credential":"p"}])";

TEST_F (AdmissionTest, TwoAnnouncementsBeforeStage2MakeOnePeer)
{
    manager->setSessionId (sessionId);
    acceptAtService ("L1");
    manager->addListener ("L1");
    // The second announcement arrives while the first TURN fetch is still pending. Both fetch and
    // both reach stage 2, but only one peer connection is created.
    manager->addListener ("L1");

    ASSERT_TRUE (
        messageThread.runUntil ([&] { return log.count ("addListener stage 2 starting for L1") == 2; }));
    EXPECT_NE (manager->findListener ("L1"), nullptr);
    EXPECT_EQ (manager->listenerIds().size(), 1u);
    EXPECT_EQ (log.countMessage ("WebRTC: listener L1 already exists in stage 2, skipping"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: creating PeerConnection for L1"), 1);
    EXPECT_EQ (requestCount ("GET", turnTarget), 2u);
}

TEST_F (AdmissionTest, AnAdmittedListenerAnnouncedAgainChangesNothing)
{
    const auto first = admit ("L1");
    ASSERT_NE (first, nullptr);
    // Admission leaves the listener's answer deadline pending; announcing it again must post
    // nothing more.
    const auto pendingAfterAdmission = messageThread.pendingCount(); // the listener's answer deadline

    manager->addListener ("L1");

    EXPECT_EQ (log.countMessage ("WebRTC: listener L1 already exists, skipping"), 1);
    EXPECT_EQ (log.count ("addListener stage 1 for L1"), 0);
    EXPECT_EQ (manager->findListener ("L1"), first);
    EXPECT_EQ (messageThread.pendingCount(), pendingAfterAdmission);
}

TEST_F (AdmissionTest, AListenerArrivingAfterStreamingStoppedIsNotAdmitted)
{
    manager->setSessionId (sessionId);
    acceptAtService ("L1");
    acceptAtService ("L2");
    manager->addListener ("L1"); // its TURN fetch is under way when streaming stops
    // Clearing active after L1's fetch has started: L1 is then refused at stage 2, and L2 at its
    // announcement.
    manager->active = false;
    ASSERT_TRUE (
        messageThread.runUntil ([&] { return log.count ("addListener stage 2 starting for L1") == 1; }));
    manager->addListener ("L2"); // announced by a poll that ended after the stop

    EXPECT_TRUE (manager->listenerIds().empty());
    EXPECT_EQ (log.count ("creating PeerConnection"), 0);
    EXPECT_EQ (log.countMessage ("WebRTC: listener L1 arrived while not streaming, skipping"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: listener L2 arrived while not streaming, skipping"), 1);

    // The next session admits the same ids.
    manager->active = true;
    // The same id is admitted again once active is set, so a skipped listener leaves no record
    // behind.
    EXPECT_NE (admit ("L1"), nullptr);
}

TEST_F (AdmissionTest, WithoutACertificateNoListenerIsAdmittedAndNothingIsOffered)
{
    // A 16-bit RSA key cannot be made, so the certificate stays empty and the peer constructor
    // throws. No listener is kept and no offer is posted.
    makeManager ({}, 16); // far below what RSA allows: libcrypto refuses the key
    manager->setSessionId (sessionId);
    EXPECT_EQ (manager->getCertificatePem(), "");

    EXPECT_EQ (admit ("L1"), nullptr);
    EXPECT_EQ (log.count ("[Orvane Pelko ERROR] WebRTC: PeerConnection ctor threw: "), 1);
    EXPECT_EQ (log.count ("DTLS certificate generated"), 0);
    EXPECT_TRUE (manager->listenerIds().empty());
    EXPECT_EQ (requestCount ("POST", listenerPath ("L1") + "/offer"), 0u);
}

TEST_F (AdmissionTest, AFreshCacheStillRunsStage2AsAPostedTask)
{
    service.route ("GET", turnTarget, {Reply (200, usableTurn)});
    manager->setSessionId (sessionId);
    manager->prefetchTurnCredentials();
    ASSERT_TRUE (log.waitFor ("WebRTC: TURN prefetch cached"));
    EXPECT_EQ (log.countMessage ("WebRTC: TURN prefetch starting on bg thread"), 1);
    EXPECT_EQ (
        log.countMessage ("WebRTC: TURN prefetch cached " + juce::String (usableTurn.size()) + " bytes"), 1);

    // 90 500 ms later the log reports 90s old, so the age is shown in whole seconds, rounded down.
    clock.advanceMillis (90'500);
    acceptAtService ("L1");
    manager->addListener ("L1");

    EXPECT_EQ (log.countMessage ("WebRTC: using cached TURN creds (" + juce::String (usableTurn.size()) +
                                 " bytes, 90s old) for L1"),
               1);
    // Even with fresh credentials, stage 2 is posted rather than run inline; runDue then runs
    // exactly that one task.
    EXPECT_EQ (manager->findListener ("L1"), nullptr) << "stage 2 must not run inside addListener";
    EXPECT_EQ (messageThread.runDue(), 1);
    EXPECT_NE (manager->findListener ("L1"), nullptr);
    EXPECT_EQ (requestCount ("GET", turnTarget), 1u) << "only the prefetch asked the service";
}

TEST_F (AdmissionTest, AnUnusablePrefetchCachesNothingAndListenersFetchTheirOwn)
{
    // An error status, an unparsable body and an empty body each get a fresh manager. The second
    // queued reply then serves the listener's own fetch, hence before + 2 requests.
    for (const auto& unusable : {Reply (503, ""), Reply (200, "not json"), Reply (200, "")})
    {
        log.clear();
        makeManager();
        service.route ("GET", turnTarget, {unusable, Reply (200, usableTurn)});
        const auto before = requestCount ("GET", turnTarget);
        manager->setSessionId (sessionId);
        manager->prefetchTurnCredentials();
        // fromUTF8 because the expected text holds non-ASCII bytes.
        ASSERT_TRUE (log.waitFor (juce::String::fromUTF8 (
            "WebRTC: TURN prefetch returned nothing usable \xe2\x80\x94 listeners will fetch individually")))
            << unusable.status << " " << unusable.body;

        manager->addListener ("L1");
        EXPECT_EQ (log.count ("using cached TURN creds"), 0);
        ASSERT_TRUE (log.waitFor ("WebRTC: TURN fetch returned " + juce::String (usableTurn.size()) +
                                  " bytes for L1"));
        EXPECT_EQ (requestCount ("GET", turnTarget), before + 2);
    }
}

TEST_F (AdmissionTest, ACacheStoredExactlyFourHoursAgoIsStale)
{
    service.route ("GET", turnTarget, {Reply (200, usableTurn)});
    manager->setSessionId (sessionId);
    manager->prefetchTurnCredentials();
    ASSERT_TRUE (log.waitFor ("WebRTC: TURN prefetch cached"));

    // At four hours minus 1 ms the cache is still used, logged as 14399s old.
    clock.advanceMillis (4 * hourMs - 1);
    manager->addListener ("L1");
    EXPECT_EQ (log.count ("using cached TURN creds (" + juce::String (usableTurn.size()) +
                          " bytes, 14399s old) for L1"),
               1);

    // At exactly four hours the cache is stale: L2 logs no cache use and sends its own GET, the
    // second one.
    clock.advanceMillis (1);
    manager->addListener ("L2");
    EXPECT_EQ (log.count ("using cached TURN creds"), 1);
    ASSERT_TRUE (service.waitForCount ("GET", turnTarget, 2));
    ASSERT_TRUE (
        log.waitFor ("WebRTC: TURN fetch returned " + juce::String (usableTurn.size()) + " bytes for L2"));
    EXPECT_EQ (log.countMessage ("WebRTC: TURN fetch starting on bg thread for L2"), 1);
}

TEST_F (AdmissionTest, AFailedFetchStillAdmitsTheListenerWithTheStunFallback)
{
    // The only reply is 503, so L1's fetch fails.
    service.route ("GET", turnTarget, {Reply (503, "busy")});
    manager->setSessionId (sessionId);
    acceptAtService ("L1");
    manager->addListener ("L1");

    ASSERT_TRUE (messageThread.runUntil ([&] { return manager->findListener ("L1") != nullptr; }));
    // The failed fetch is logged as an error, then as a 0-byte result. The peer is still built,
    // with the single STUN entry checked below.
    EXPECT_EQ (log.countError ("WebRTC: httpGetBody HTTP 503 body=busy"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: TURN fetch returned 0 bytes for L1"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: no TURN servers, using STUN fallback"), 1);

    const auto* config = manager->findListener ("L1")->peerConnection->config();
    ASSERT_EQ (config->iceServers.size(), 1u);
    EXPECT_EQ (config->iceServers[0].hostname, "127.0.0.1");
    EXPECT_EQ (config->iceServers[0].port, 19302);
    EXPECT_EQ (config->iceServers[0].type, rtc::IceServer::Type::Stun);

    manager->addListener ("L2");
    // A second GET for L2 shows the failed result was not cached.
    ASSERT_TRUE (service.waitForCount ("GET", turnTarget, 2)) << "a failed fetch is never cached";
}

TEST_F (AdmissionTest, StageTwoConfiguresThePeerAsTheServiceExpects)
{
    manager->setSessionId (sessionId);
    const auto listener = admit ("L1");
    ASSERT_NE (listener, nullptr);

    const auto* config = listener->peerConnection->config();
    // Unlike the failed-fetch case, this admission leaves the configuration with no ICE servers at
    // all.
    EXPECT_TRUE (config->iceServers.empty());
    EXPECT_EQ (config->iceTransportPolicy, rtc::TransportPolicy::All);
    EXPECT_FALSE (config->enableIceUdpMux);
    EXPECT_EQ (config->portRangeBegin, 1024);
    EXPECT_EQ (config->portRangeEnd, 65535);
    EXPECT_EQ (config->certificatePemFile, manager->getCertificatePem());
    EXPECT_EQ (config->keyPemFile, manager->getPrivateKeyPem());
    EXPECT_FALSE (config->keyPemPass.has_value());
    // SSRC 1, the cname and payload type 111 are the values the next test finds in the uploaded
    // SDP; the RTP timestamp starts at startTimestamp.
    EXPECT_EQ (listener->rtpConfig->ssrc, 1u);
    EXPECT_EQ (listener->rtpConfig->cname, "OrvanePelko");
    EXPECT_EQ (listener->rtpConfig->payloadType, 111);
    EXPECT_EQ (listener->rtpConfig->clockRate, 48000u);
    EXPECT_EQ (listener->rtpConfig->timestamp, listener->rtpConfig->startTimestamp);
    // Stage 2 leaves the gathering time-out thread running.
    EXPECT_TRUE (listener->gatherTimeoutThread.joinable());

    for (const auto* line :
         {"WebRTC: addListener stage 2 starting for L1", "WebRTC: DTLS cert ready for L1",
          "WebRTC: creating PeerConnection for L1", "WebRTC: calling setLocalDescription(Offer) for L1",
          "WebRTC: setLocalDescription returned for L1"})
        EXPECT_EQ (log.countMessage (line), 1) << line;
    EXPECT_EQ (log.count ("WebRTC: gathering state after setLocalDescription = "), 1);
}

TEST_F (AdmissionTest, TheUploadedOfferIsStereoOpus111WithOneSsrc)
{
    manager->setSessionId (sessionId);
    // Sent back as bufferMs in the offer body.
    manager->jitterBufferMs = 250;
    admit ("L1");

    // Gathering host candidates completes within moments; the upload follows at once.
    ASSERT_TRUE (
        messageThread.runUntil ([&] { return requestCount ("POST", listenerPath ("L1") + "/offer") == 1; }));
    const auto body =
        nlohmann::json::parse (service.requestsTo ("POST", listenerPath ("L1") + "/offer")[0].body);
    const auto sdp = body.at ("offer").get<std::string>();

    for (const auto* line : {"a=mid:audio", "a=sendonly", "a=rtpmap:111 opus/48000/2",
                             "a=fmtp:111 stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;"
                             "useinbandfec=1;cbr=0;maxplaybackrate=48000",
                             "a=ssrc:1 cname:OrvanePelko", "a=ssrc:1 msid:stream1 audio1"})
        EXPECT_NE (sdp.find (line), std::string::npos) << line << "\n" << sdp;
    // No mono opus map survives the rewrite.
    EXPECT_EQ (sdp.find ("opus/48000/1"), std::string::npos);
    EXPECT_EQ (body.at ("bufferMs").get<int>(), 250);
    ASSERT_TRUE (body.at ("iceCandidates").is_array());
    EXPECT_FALSE (body.at ("iceCandidates").empty());
    for (const auto& candidate : body.at ("iceCandidates"))
        EXPECT_EQ (candidate.get<std::string>().rfind ("candidate:", 0), 0u) << candidate;
    EXPECT_EQ (log.count ("WebRTC: gathering complete for listener L1, uploading offer ("), 1);
}

TEST_F (AdmissionTest, ListenersStartAtIndependentTimestampsWithOneCertificate)
{
    manager->setSessionId (sessionId);
    const auto first = admit ("L1");
    const auto second = admit ("L2");
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);

    // Each listener draws its own start timestamp, while both share the one certificate, generated
    // only once.
    EXPECT_NE (first->rtpConfig->startTimestamp, second->rtpConfig->startTimestamp);
    EXPECT_EQ (first->peerConnection->config()->certificatePemFile,
               second->peerConnection->config()->certificatePemFile);
    EXPECT_EQ (log.countMessage ("WebRTC: DTLS certificate generated"), 1);
}

TEST_F (AdmissionTest, ARelayEntryWithoutAHostDoesNotBlockAdmission)
{
    // Handed to the peer connection, such an entry made its constructor throw for every listener.
    manager->addListenerStage2 ("L1", R"([{"urls":"turn::3478"}])");

    EXPECT_NE (manager->findListener ("L1"), nullptr);
    EXPECT_EQ (log.count ("[Orvane Pelko ERROR] WebRTC: PeerConnection ctor threw: "), 0);
    EXPECT_EQ (log.count ("calling setLocalDescription"), 1);
}

TEST_F (AdmissionTest, TheCertificateSurvivesStopAndServesTheNextSession)
{
    manager->setSessionId (sessionId);
    const auto certificate = manager->getCertificatePem();
    const auto key = manager->getPrivateKeyPem();
    ASSERT_FALSE (certificate.empty());
    ASSERT_FALSE (key.empty());

    // Stopping clears the session id but keeps the certificate and key, so the next session logs
    // no new generation.
    manager->stop();
    EXPECT_EQ (manager->getSessionId(), "");
    manager->setSessionId ("another-session");

    EXPECT_EQ (manager->getCertificatePem(), certificate);
    EXPECT_EQ (manager->getPrivateKeyPem(), key);
    EXPECT_EQ (log.countMessage ("WebRTC: DTLS certificate generated"), 1);
}

TEST_F (AdmissionTest, ABackgroundTaskThatThrowsIsLoggedAndStillJoined)
{
    manager->runInBackground ([] { throw std::runtime_error ("boom"); });
    manager->runInBackground ([] { throw 42; });
    // A non-standard exception is logged as "(unknown)", and a std::exception is logged as an
    // error with its what() text.
    ASSERT_TRUE (log.waitFor ("WebRTC: bg thread threw (unknown)"));
    ASSERT_TRUE (log.waitFor ("WebRTC: bg thread threw: boom"));
    EXPECT_EQ (log.countError ("WebRTC: bg thread threw: boom"), 1);

    // The pause lets both failed threads set their done flag. Starting a third task then joins
    // them, leaving a count of 1, and the release lets the gated task end.
    std::this_thread::sleep_for (20ms); // both set their done flag after logging
    std::promise<void> release;
    manager->runInBackground ([gate = release.get_future().share()] { gate.wait(); });
    EXPECT_EQ (manager->backgroundTaskCount(), 1u) << "finished threads are joined by the next start";
    release.set_value();
}

TEST_F (AdmissionTest, DestructionDuringATurnRequestReturnsPromptlyAndRunsNoStage2)
{
    std::promise<void> answerLater;
    // The reply is held for up to 10 s. Destruction must not wait for it: it must take under 3 s,
    // log a transport error and drop the fetch result. No stage 2 may run, even after runDue.
    service.route ("GET", turnTarget,
                   [held = answerLater.get_future().share()] (const RecordedRequest&)
                   {
                       held.wait_for (10s);
                       return Reply (200, noIceServers);
                   });
    manager->setSessionId (sessionId);
    manager->addListener ("L1");
    ASSERT_TRUE (service.waitForCount ("GET", turnTarget, 1));

    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    answerLater.set_value();

    EXPECT_LT (took, 3s);
    EXPECT_EQ (log.count ("[Orvane Pelko ERROR] WebRTC: httpGetBody transport error: "), 1);
    EXPECT_EQ (log.countMessage (juce::String::fromUTF8 (
                   "WebRTC: TURN fetch returned after WebRTCManager destroyed — dropping")),
               1);
    messageThread.runDue();
    EXPECT_EQ (log.count ("stage 2"), 0);
}
} // namespace
