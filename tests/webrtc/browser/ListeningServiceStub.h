#pragma once

#include "harness/ScriptedServer.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/** The listening service's side of one session, as much as the plug-in talks to, on loopback: the listener
    table that the poll reads, offer uploads, answers, listener deletions and TURN credentials. Browsers are
    brought in by the test, which carries each offer to its page and the page's answer back here. */
class ListeningServiceStub
{
public:
    struct Offer
    {
        std::string sdp;
        std::vector<std::string> candidates;
        int bufferMs = 0;
    };

    /** turnBody: what GET /turn-credentials answers for the session. */
    ListeningServiceStub (std::string sessionId, std::string turnBody);

    std::string baseUrl() const { return server.baseUrl(); }

    /** A browser opened the listen link: the listener appears in the table without an offer. */
    void addListener (const std::string& listenerId);

    std::optional<Offer> offerFor (const std::string& listenerId) const;

    /** The browser answered; the next poll reports it. */
    void setAnswer (const std::string& listenerId, const std::string& sdp,
                    const std::vector<std::string>& candidates);

    /** Whether the plug-in deleted the listener. */
    bool wasDeleted (const std::string& listenerId) const;

    std::size_t turnRequests() const;

private:
    struct Listener
    {
        std::optional<Offer> offer;
        std::optional<nlohmann::json> answer;
        bool deleted = false;
    };

    Reply table() const;
    std::string listenerPath (const std::string& listenerId) const;

    const std::string sessionPath;
    const std::string turnBody;
    mutable std::mutex mutex; // guards listeners
    std::map<std::string, Listener> listeners;
    ScriptedServer server;
};
