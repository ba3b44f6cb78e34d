#pragma once

#include "harness/Curl.h"
#include "harness/LogCapture.h"
#include "harness/MessageLoop.h"
#include "harness/ScriptedServer.h"
#include "signalling/SignalingClient.h"
#include "support/ManualMessageThread.h"
#include "webrtc/WebRTCManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

/** A WebRTC manager in virtual time: its message thread is a queue the test runs, its clock a manual one,
    and its signalling client talks to a scripted listening service on loopback. Peer connections are real
    and gather host candidates, so the executables using this run inside a network namespace. */
struct ManagerTest : ::testing::Test
{
    static inline const juce::String sessionId = "5e551011-aaaa-4bbb-8ccc-0123456789ab";
    static inline const std::string sessionPath = "/session/5e551011-aaaa-4bbb-8ccc-0123456789ab";
    static inline const std::string turnTarget =
        "/turn-credentials?sessionId=5e551011-aaaa-4bbb-8ccc-0123456789ab";

    /** Credentials whose only server has no port: parsed, but no ICE server at all, so gathering finds the
        host candidates and completes at once, and nothing is ever sent to a STUN server. */
    static inline const std::string noIceServers = R"([{"urls":"turn:no-port.invalid"}])";

    LogCapture log;
    MessageLoop messages;
    ManualClock clock;
    ManualMessageThread messageThread{clock};
    ScriptedServer service;
    EncodedPacketQueue packets; // outlives the manager, whose send loop may still be reading it
    std::unique_ptr<SignalingClient> signalling;
    std::unique_ptr<WebRTCManager> manager;

    std::vector<WebRTCState> notifiedStates;
    std::vector<juce::String> connectedListeners;

    ManagerTest()
    {
        initialiseCurlOnce();
        service.route ("GET", turnTarget, {Reply (200, noIceServers)});
        service.route ("GET", "/turn-credentials", {Reply (200, noIceServers)});
        signalling = std::make_unique<SignalingClient> (juce::String (service.baseUrl()));
        makeManager();
    }

    ~ManagerTest() override
    {
        manager.reset();
        signalling.reset();
    }

    void makeManager (WebRTCManager::FrameSender sendFrame = {}, int dtlsKeyBits = 0)
    {
        manager.reset();
        WebRTCManager::Options options;
        options.clock = &clock;
        options.messageThread = &messageThread;
        options.stunHost = "127.0.0.1";
        options.sendFrame = std::move (sendFrame);
        options.dtlsKeyBits = dtlsKeyBits;
        manager = std::make_unique<WebRTCManager> (*signalling, options);
        manager->active = true; // streaming, as the owner sets it before a session starts
        manager->onConnectionStateChanged = [this] (WebRTCState state) { notifiedStates.push_back (state); };
        manager->onListenerConnected = [this] (const juce::String& id) { connectedListeners.push_back (id); };
    }

    static std::string listenerPath (const juce::String& listenerId)
    {
        return sessionPath + "/listener/" + listenerId.toStdString();
    }

    /** Lets the service accept the listener's offer and its deletion. */
    void acceptAtService (const juce::String& listenerId)
    {
        service.route ("POST", listenerPath (listenerId) + "/offer", {Reply (200, "{}")});
        service.route ("DELETE", listenerPath (listenerId), {Reply (200, "{}")});
    }

    /** Runs stage 2 for the listener directly, with host candidates only. */
    std::shared_ptr<ListenerPeer> admit (const juce::String& listenerId)
    {
        acceptAtService (listenerId);
        manager->addListenerStage2 (listenerId, noIceServers);
        return manager->findListener (listenerId);
    }

    /** What the listener's peer connection would report. */
    void report (const juce::String& listenerId, rtc::PeerConnection::State state)
    {
        manager->handlePeerStateChange (manager->findListener (listenerId), state);
    }

    /** Requests of one method and target at the service so far. */
    std::size_t requestCount (const std::string& method, const std::string& target) const
    {
        return service.requestsTo (method, target).size();
    }
};
