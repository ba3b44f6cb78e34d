/*
 * Serves a fake listening service for one session on a ScriptedServer: a listener table, TURN
 * credentials, and for each listener an offer upload, an answer fetch and a deletion. All listener
 * entries sit in one map guarded by mutex, shared by the route handlers and by the test's calls
 * such as setAnswer, offerFor and wasDeleted. addListener must run before the service routes that
 * listener's offer, answer or DELETE requests.
 */
#include "browser/ListeningServiceStub.h"

ListeningServiceStub::ListeningServiceStub (std::string sessionId, std::string body)
    : sessionPath ("/session/" + sessionId), turnBody (std::move (body))
{
    // The table is built per request, so it always shows the current listeners.
    server.route ("GET", sessionPath, [this] (const RecordedRequest&) { return table(); });
    // The TURN route matches only this session's exact query and always returns the body given
    // here.
    server.route ("GET", "/turn-credentials?sessionId=" + sessionId, {Reply (200, turnBody)});
}

std::string ListeningServiceStub::listenerPath (const std::string& listenerId) const
{
    return sessionPath + "/listener/" + listenerId;
}

void ListeningServiceStub::addListener (const std::string& listenerId)
{
    {
        const std::lock_guard lock (mutex);
        // Resets any earlier state for this id, including a deleted mark.
        listeners[listenerId] = {};
    }
    server.route ("POST", listenerPath (listenerId) + "/offer",
                  [this, listenerId] (const RecordedRequest& request)
                  {
                      // Parsed without exceptions. Anything that is not a JSON object gets a 400,
                      // and missing offer, iceCandidates or bufferMs fields default to empty or 0.
                      const auto body = nlohmann::json::parse (request.body, nullptr, false);
                      if (! body.is_object())
                          return Reply (400, R"({"error":"bad_request"})");
                      Offer offer{body.value ("offer", std::string()),
                                  body.value ("iceCandidates", std::vector<std::string>()),
                                  body.value ("bufferMs", 0)};
                      const std::lock_guard lock (mutex);
                      listeners[listenerId].offer = std::move (offer);
                      return Reply (200, "{}");
                  });
    server.route ("GET", listenerPath (listenerId) + "/answer",
                  [this, listenerId] (const RecordedRequest&)
                  {
                      const std::lock_guard lock (mutex);
                      const auto& answer = listeners[listenerId].answer;
                      // Returns 404 until setAnswer has stored an answer for this listener.
                      return answer ? Reply (200, answer->dump()) : Reply (404, R"({"error":"no_answer"})");
                  });
    server.route ("DELETE", listenerPath (listenerId),
                  [this, listenerId] (const RecordedRequest&)
                  {
                      const std::lock_guard lock (mutex);
                      // The entry is only marked, not erased, so wasDeleted can still report it
                      // while table hides it.
                      listeners[listenerId].deleted = true;
                      return Reply (200, "{}");
                  });
}

Reply ListeningServiceStub::table() const
{
    auto table = nlohmann::json::object();
    const std::lock_guard lock (mutex);
    for (const auto& [id, listener] : listeners)
        if (! listener.deleted)
            table[id] = {{"hasOffer", listener.offer.has_value()},
                         {"hasAnswer", listener.answer.has_value()}};
    return Reply (200, nlohmann::json{{"listeners", table}}.dump());
}

std::optional<ListeningServiceStub::Offer>
ListeningServiceStub::offerFor (const std::string& listenerId) const
{
    const std::lock_guard lock (mutex);
    const auto found = listeners.find (listenerId);
    return found != listeners.end() ? found->second.offer : std::nullopt;
}

void ListeningServiceStub::setAnswer (const std::string& listenerId, const std::string& sdp,
                                      const std::vector<std::string>& candidates)
{
    const std::lock_guard lock (mutex);
    listeners[listenerId].answer = nlohmann::json{{"answer", sdp}, {"candidates", candidates}};
}

bool ListeningServiceStub::wasDeleted (const std::string& listenerId) const
{
    const std::lock_guard lock (mutex);
    const auto found = listeners.find (listenerId);
    return found != listeners.end() && found->second.deleted;
}

std::size_t ListeningServiceStub::turnRequests() const
{
    std::size_t count = 0;
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.target.rfind ("/turn-credentials", 0) == 0)
            ++count;
    return count;
}
