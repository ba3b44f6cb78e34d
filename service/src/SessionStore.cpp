#include "SessionStore.h"

#include "Ids.h"

#include <algorithm>

namespace orvane::service
{
namespace
{
constexpr std::size_t listenerIdBytes = listenerIdLength / 2;
constexpr std::size_t secretBytes = secretLength / 2;
} // namespace

void SessionStore::Listener::forgetNegotiation()
{
    offerSeq = 0;
    offer = {};
    offerBufferMs = 0;
    answer.reset();
    listening = false;
}

SessionStore::SessionStore (const Clock& clockToUse, RandomSource& randomToUse, StoreLimits limitsToUse)
    : clock (clockToUse), random (randomToUse), limits (limitsToUse)
{
}

//==============================================================================================================
// The plug-in's side

Outcome<std::string> SessionStore::issueControlToken (std::string_view studioId, std::string_view address)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = findOrCreateSession (studioId, now);
    if (! found.ok())
        return Outcome<std::string>::refused (found.error);

    Session& session = *found.value;
    if (holderIsLive (session, now) && session.holder->address != address)
        return Outcome<std::string>::refused (StoreError::SessionInUse);

    // A new token starts a new session of the plug-in: its poll starts with empty memory of who it announced,
    // and a listener that already shows an offer would never be announced again.
    const auto token = randomHex (random, secretBytes);
    installHolder (session, address, token, now);
    session.report = {};
    return {StoreError::None, token};
}

Outcome<Done> SessionStore::reportSession (std::string_view studioId, std::string_view token,
                                           std::string_view address, const SessionReport& report)
{
    std::scoped_lock lock (mutex);
    auto found = sessionOfTokenHolder (studioId, token, address, clock.monotonicMillis());
    if (! found.ok())
        return Outcome<Done>::refused (found.error);
    found.value->report = report;
    return {};
}

Outcome<Done> SessionStore::setPaused (std::string_view studioId, std::string_view token,
                                       std::string_view address, bool paused)
{
    std::scoped_lock lock (mutex);
    auto found = sessionOfTokenHolder (studioId, token, address, clock.monotonicMillis());
    if (! found.ok())
        return Outcome<Done>::refused (found.error);
    found.value->paused = paused;
    return {};
}

Outcome<Done> SessionStore::endSession (std::string_view studioId, std::string_view token,
                                        std::string_view address)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    Session* session = findSession (studioId);
    if (session == nullptr)
        return {}; // nothing left to end: the DELETE may be a retry, or arrive after expiry
    const auto error =
        token.empty() ? checkTokenless (*session, address, now) : checkToken (*session, token, address, now);
    if (error != StoreError::None)
        return Outcome<Done>::refused (error);

    session->holder.reset();
    session->paused = false;
    session->report = {};
    resetNegotiations (*session);
    pruneListeners (*session, now);
    if (session->listeners.empty())
        sessions.erase (std::string (studioId));
    return {};
}

Outcome<ListenerTable> SessionStore::listenerTable (std::string_view studioId, std::string_view token,
                                                    std::string_view address)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = findOrCreateSession (studioId, now);
    if (! found.ok())
        return Outcome<ListenerTable>::refused (found.error);
    Session& session = *found.value;
    if (auto error = claimForPlugin (session, token, address, now); error != StoreError::None)
        return Outcome<ListenerTable>::refused (error);

    pruneListeners (session, now);
    ListenerTable table;
    table.paused = session.paused;
    table.listeners.reserve (session.listeners.size());
    for (const Listener& listener : session.listeners)
        table.listeners.push_back ({listener.id, listener.offerSeq != 0, listener.answer.has_value(),
                                    listener.answer.has_value() && listener.listening});
    return {StoreError::None, std::move (table)};
}

Outcome<Done> SessionStore::storeOffer (std::string_view studioId, std::string_view listenerId,
                                        std::string_view token, std::string_view address, SdpBundle offer,
                                        int bufferMs)
{
    std::scoped_lock lock (mutex);
    auto found = listenerForPlugin (studioId, listenerId, token, address, clock.monotonicMillis());
    if (! found.ok())
        return Outcome<Done>::refused (found.error);
    Listener* listener = found.value.second;
    listener->forgetNegotiation();
    listener->offerSeq = nextOfferSeq++;
    listener->offer = std::move (offer);
    listener->offerBufferMs = bufferMs;
    return {};
}

Outcome<SdpBundle> SessionStore::answerOf (std::string_view studioId, std::string_view listenerId,
                                           std::string_view token, std::string_view address)
{
    std::scoped_lock lock (mutex);
    auto found = listenerForPlugin (studioId, listenerId, token, address, clock.monotonicMillis());
    if (! found.ok())
        return Outcome<SdpBundle>::refused (found.error);
    const Listener* listener = found.value.second;
    if (! listener->answer)
        return Outcome<SdpBundle>::refused (StoreError::NoAnswer);
    return {StoreError::None, *listener->answer};
}

Outcome<Done> SessionStore::dropListener (std::string_view studioId, std::string_view listenerId,
                                          std::string_view token, std::string_view address)
{
    std::scoped_lock lock (mutex);
    auto found = listenerForPlugin (studioId, listenerId, token, address, clock.monotonicMillis());
    if (! found.ok())
        return Outcome<Done>::refused (found.error);
    auto& [session, listener] = found.value;
    session->listeners.erase (session->listeners.begin() + (listener - session->listeners.data()));
    return {};
}

bool SessionStore::isHeldBy (std::string_view studioId, std::string_view address) const
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    const Session* session = findSession (studioId);
    return session != nullptr && holderIsLive (*session, now) && session->holder->address == address;
}

//==============================================================================================================
// The listener page's side

Outcome<JoinedListener> SessionStore::join (std::string_view studioId, std::string_view)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = findOrCreateSession (studioId, now);
    if (! found.ok())
        return Outcome<JoinedListener>::refused (found.error);
    Session& session = *found.value;
    pruneListeners (session, now);
    if (session.listeners.size() >= limits.maxListenersPerSession)
        return Outcome<JoinedListener>::refused (StoreError::SessionFull);

    Listener listener;
    do
        listener.id = randomHex (random, listenerIdBytes);
    while (findListener (session, listener.id) != nullptr);
    listener.key = randomHex (random, secretBytes);
    listener.lastSeenMs = now;
    session.listeners.push_back (listener);
    return {StoreError::None, JoinedListener{listener.id, listener.key}};
}

Outcome<ListenerView> SessionStore::visit (std::string_view studioId, std::string_view listenerId,
                                           std::string_view key)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = authenticateListener (studioId, listenerId, key, now);
    if (! found.ok())
        return Outcome<ListenerView>::refused (found.error);
    Listener& listener = *found.value;
    listener.lastSeenMs = now;

    const Session& session = *findSession (studioId);
    ListenerView view;
    if (holderIsLive (session, now))
        view.state = session.paused ? SessionState::Paused : SessionState::Live;
    view.bufferMs = listener.offerSeq != 0 ? listener.offerBufferMs : session.report.bufferMs;
    view.offerSeq = listener.offerSeq;
    view.sessionEpoch = session.epoch;
    if (listener.offerSeq != 0 && ! listener.answer)
        view.pendingOffer = listener.offer;
    return {StoreError::None, std::move (view)};
}

Outcome<Done> SessionStore::storeAnswer (std::string_view studioId, std::string_view listenerId,
                                         std::string_view key, std::uint64_t offerSeq, SdpBundle answer)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = authenticateListener (studioId, listenerId, key, now);
    if (! found.ok())
        return Outcome<Done>::refused (found.error);
    Listener& listener = *found.value;
    listener.lastSeenMs = now;
    if (listener.offerSeq == 0)
        return Outcome<Done>::refused (StoreError::NoOffer);
    if (listener.offerSeq != offerSeq)
        return Outcome<Done>::refused (StoreError::OfferSuperseded);
    listener.answer = std::move (answer);
    listener.listening = false;
    return {};
}

Outcome<Done> SessionStore::setListening (std::string_view studioId, std::string_view listenerId,
                                          std::string_view key, bool listening)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = authenticateListener (studioId, listenerId, key, now);
    if (! found.ok())
        return Outcome<Done>::refused (found.error);
    found.value->lastSeenMs = now;
    found.value->listening = listening;
    return {};
}

Outcome<Done> SessionStore::leave (std::string_view studioId, std::string_view listenerId,
                                   std::string_view key)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = authenticateListener (studioId, listenerId, key, now);
    if (! found.ok())
        return Outcome<Done>::refused (found.error);

    auto sessionIt = sessions.find (std::string (studioId));
    Session& session = sessionIt->second;
    std::erase_if (session.listeners, [&] (const Listener& l) { return l.id == listenerId; });
    if (session.listeners.empty() && ! holderIsLive (session, now))
        sessions.erase (sessionIt);
    return {};
}

bool SessionStore::isListener (std::string_view studioId, std::string_view listenerId,
                               std::string_view key) const
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    const Session* session = findSession (studioId);
    if (session == nullptr)
        return false;
    return std::any_of (session->listeners.begin(), session->listeners.end(),
                        [&] (const Listener& l) {
                            return l.id == listenerId && now - l.lastSeenMs < limits.listenerTimeoutMs &&
                                   secretsEqual (l.key, key);
                        });
}

//==============================================================================================================
// Upkeep

void SessionStore::removeExpired()
{
    std::scoped_lock lock (mutex);
    removeExpiredLocked (clock.monotonicMillis());
}

std::size_t SessionStore::sessionCount() const
{
    std::scoped_lock lock (mutex);
    return sessions.size();
}

std::size_t SessionStore::listenerCount() const
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    std::size_t count = 0;
    for (const auto& [id, session] : sessions)
        count += static_cast<std::size_t> (std::count_if (
            session.listeners.begin(), session.listeners.end(),
            [&] (const Listener& l) { return now - l.lastSeenMs < limits.listenerTimeoutMs; }));
    return count;
}

//==============================================================================================================
// Helpers; the mutex is held.

bool SessionStore::holderIsLive (const Session& session, std::int64_t now) const
{
    return session.holder.has_value() && now - session.holder->lastSeenMs < limits.holderTimeoutMs;
}

void SessionStore::pruneListeners (Session& session, std::int64_t now) const
{
    std::erase_if (session.listeners,
                   [&] (const Listener& l) { return now - l.lastSeenMs >= limits.listenerTimeoutMs; });
}

void SessionStore::removeExpiredLocked (std::int64_t now)
{
    for (auto it = sessions.begin(); it != sessions.end();)
    {
        pruneListeners (it->second, now);
        if (it->second.listeners.empty() && ! holderIsLive (it->second, now))
            it = sessions.erase (it);
        else
            ++it;
    }
}

SessionStore::Session* SessionStore::findSession (std::string_view studioId)
{
    auto it = sessions.find (std::string (studioId));
    return it == sessions.end() ? nullptr : &it->second;
}

const SessionStore::Session* SessionStore::findSession (std::string_view studioId) const
{
    auto it = sessions.find (std::string (studioId));
    return it == sessions.end() ? nullptr : &it->second;
}

Outcome<SessionStore::Session*> SessionStore::findOrCreateSession (std::string_view studioId,
                                                                   std::int64_t now)
{
    if (Session* session = findSession (studioId))
        return {StoreError::None, session};
    if (sessions.size() >= limits.maxSessions)
        removeExpiredLocked (now);
    if (sessions.size() >= limits.maxSessions)
        return Outcome<Session*>::refused (StoreError::ServiceUnavailable);
    return {StoreError::None, &sessions[std::string (studioId)]};
}

StoreError SessionStore::claimForPlugin (Session& session, std::string_view token, std::string_view address,
                                         std::int64_t now)
{
    if (session.holder && ! token.empty() && ! session.holder->token.empty())
    {
        // The session token names the holder's session wherever its requests come from, so a streaming
        // machine whose address changes (a laptop changing networks, rotating IPv6 addresses) keeps it.
        Holder& holder = *session.holder;
        if (secretsEqual (holder.token, token))
        {
            holder.address = std::string (address);
            holder.lastSeenMs = now;
            return StoreError::None;
        }
        if (holderIsLive (session, now))
            return StoreError::SessionInUse;
        installHolder (session, address, {}, now);
        return StoreError::None;
    }
    if (holderIsLive (session, now))
    {
        if (session.holder->address != address)
            return StoreError::SessionInUse;
        session.holder->lastSeenMs = now;
        return StoreError::None;
    }
    if (session.holder && session.holder->address == address)
    {
        // The same machine coming back after a silence (a network outage, a long back-off).
        session.holder->lastSeenMs = now;
        return StoreError::None;
    }
    // Nobody streams the id: this machine of the studio takes it.
    installHolder (session, address, {}, now);
    return StoreError::None;
}

void SessionStore::installHolder (Session& session, std::string_view address, std::string_view token,
                                  std::int64_t now)
{
    session.holder = Holder{std::string (address), std::string (token), now};
    session.paused = false;
    session.epoch = nextEpoch++;
    resetNegotiations (session);
}

StoreError SessionStore::checkTokenless (Session& session, std::string_view address, std::int64_t now)
{
    // A plug-in whose token request failed streams on without one, and is known by its address as its polls
    // are. Once a live holder has a token, only that token speaks for the session.
    if (holderIsLive (session, now) && ! session.holder->token.empty())
        return StoreError::MissingToken;
    return claimForPlugin (session, {}, address, now);
}

StoreError SessionStore::checkToken (Session& session, std::string_view token, std::string_view address,
                                     std::int64_t now)
{
    if (holderIsLive (session, now))
    {
        Holder& holder = *session.holder;
        if (holder.token.empty())
        {
            // The holder claimed the id by polling without a token (its token request failed, or the service
            // restarted and forgot it): its machine may now present one.
            if (holder.address != address)
                return StoreError::SessionInUse;
            holder.token = std::string (token);
        }
        else if (! secretsEqual (holder.token, token))
        {
            return holder.address == address ? StoreError::InvalidToken : StoreError::SessionInUse;
        }
        // The token proves the holder even when its address has changed (a laptop moving networks).
        holder.address = std::string (address);
        holder.lastSeenMs = now;
        return StoreError::None;
    }

    if (session.holder && session.holder->address == address && session.holder->token.empty())
    {
        // The machine that polled without a token after a silence now presents one.
        session.holder->token = std::string (token);
        session.holder->lastSeenMs = now;
        return StoreError::None;
    }
    installHolder (session, address, token, now);
    return StoreError::None;
}

Outcome<SessionStore::Session*> SessionStore::sessionOfTokenHolder (std::string_view studioId,
                                                                    std::string_view token,
                                                                    std::string_view address,
                                                                    std::int64_t now)
{
    auto found = findOrCreateSession (studioId, now);
    if (! found.ok())
        return found;
    const auto error = token.empty() ? checkTokenless (*found.value, address, now)
                                     : checkToken (*found.value, token, address, now);
    if (error != StoreError::None)
        return Outcome<Session*>::refused (error);
    return found;
}

Outcome<std::pair<SessionStore::Session*, SessionStore::Listener*>>
SessionStore::listenerForPlugin (std::string_view studioId, std::string_view listenerId,
                                 std::string_view token, std::string_view address, std::int64_t now)
{
    using Found = Outcome<std::pair<Session*, Listener*>>;
    Session* session = findSession (studioId);
    if (session == nullptr)
        return Found::refused (StoreError::ListenerNotFound);
    if (auto error = claimForPlugin (*session, token, address, now); error != StoreError::None)
        return Found::refused (error);
    pruneListeners (*session, now);
    Listener* listener = findListener (*session, listenerId);
    if (listener == nullptr)
        return Found::refused (StoreError::ListenerNotFound);
    return {StoreError::None, {session, listener}};
}

void SessionStore::resetNegotiations (Session& session)
{
    for (Listener& listener : session.listeners)
        listener.forgetNegotiation();
}

SessionStore::Listener* SessionStore::findListener (Session& session, std::string_view listenerId)
{
    auto it = std::find_if (session.listeners.begin(), session.listeners.end(),
                            [&] (const Listener& l) { return l.id == listenerId; });
    return it == session.listeners.end() ? nullptr : &*it;
}

Outcome<SessionStore::Listener*> SessionStore::authenticateListener (std::string_view studioId,
                                                                     std::string_view listenerId,
                                                                     std::string_view key, std::int64_t now)
{
    Session* session = findSession (studioId);
    if (session == nullptr)
        return Outcome<Listener*>::refused (StoreError::ListenerNotFound);
    pruneListeners (*session, now);
    Listener* listener = findListener (*session, listenerId);
    if (listener == nullptr)
        return Outcome<Listener*>::refused (StoreError::ListenerNotFound);
    if (! secretsEqual (listener->key, key))
        return Outcome<Listener*>::refused (StoreError::InvalidListenerKey);
    return {StoreError::None, listener};
}
} // namespace orvane::service
