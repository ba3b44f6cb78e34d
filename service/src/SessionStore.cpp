/*
 * Keeps, in this process's memory, one session per studio id: at most one holder (the plug-in
 * streaming it, known by its address and, when it has one, a token) and a list of listeners, each
 * with an id, a key and one offer/answer negotiation. Every public method takes the mutex and
 * reads the monotonic clock once, then works through private helpers that expect the lock to be
 * held. Expiry is lazy: listeners silent for listenerTimeoutMs are pruned whenever their session
 * is touched, and a session with no listeners and no live holder is erased by removeExpired, by
 * leave or endSession, or by a sweep run at most once a second when a limit is reached.
 * sessionsByOrigin and pageSessionsByOrigin count sessions per origin and change only in
 * findOrCreateSession, installHolder and eraseSession; sdpBytes totals the stored offers and
 * answers through SdpCharge objects.
 */
#include "SessionStore.h"

#include "Ids.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orvane::service
{
namespace
{
// Byte counts passed to randomHex, each half of the matching character length from Ids.h.
constexpr std::size_t listenerIdBytes = listenerIdLength / 2;
constexpr std::size_t secretBytes = secretLength / 2;
} // namespace

// Adds its bytes to the total as soon as it is made and keeps the total's address, so the total
// must outlive every charge made against it.
SessionStore::SdpCharge::SdpCharge (std::size_t& totalToCharge, std::size_t bytes)
    : total (&totalToCharge), charged (bytes)
{
    *total += charged;
}

// The moved-from charge is left pointing at nothing and charging 0, so the bytes are taken off the
// total only once.
SessionStore::SdpCharge::SdpCharge (SdpCharge&& other) noexcept
    : total (std::exchange (other.total, nullptr)), charged (std::exchange (other.charged, 0))
{
}

SessionStore::SdpCharge& SessionStore::SdpCharge::operator= (SdpCharge&& other) noexcept
{
    // The charge's own bytes are released before it takes over the other's; without the
    // self-check, moving a charge into itself would release its bytes and then lose the pointer.
    if (this != &other)
    {
        release();
        total = std::exchange (other.total, nullptr);
        charged = std::exchange (other.charged, 0);
    }
    return *this;
}

// Once released, the charge points at nothing, so a second call subtracts nothing.
void SessionStore::SdpCharge::release()
{
    if (total != nullptr)
        *total -= charged;
    total = nullptr;
    charged = 0;
}

// offerSeq 0 is the "no offer" mark that listenerTable, visit and storeAnswer test. Releasing both
// charges takes the offer's and the answer's bytes off sdpBytes.
void SessionStore::Listener::forgetNegotiation()
{
    offerSeq = 0;
    offer = {};
    offerCharge.release();
    offerBufferMs = 0;
    answer.reset();
    answerCharge.release();
    listening = false;
}

// Counts the SDP text and every candidate string: an SDP of 1200 bytes with candidates of 80 and
// 90 bytes counts as 1370.
std::size_t SessionStore::sizeOf (const SdpBundle& bundle)
{
    std::size_t bytes = bundle.sdp.size();
    for (const auto& candidate : bundle.candidates)
        bytes += candidate.size();
    return bytes;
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
    auto found = findOrCreateSession (studioId, address, false, now);
    if (! found.ok())
        return Outcome<std::string>::refused (found.error);

    Session& session = *found.value;
    // A live holder at the same address may take a new token, which replaces its old one; a holder
    // that is no longer live is replaced by any address.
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
    // May create the session and claim it for this caller, with the same rules as the other
    // token-checked calls.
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
    // Unlike the other plug-in calls, this one never creates a session.
    Session* session = findSession (studioId);
    if (session == nullptr)
        return {}; // nothing left to end: the DELETE may be a retry, or arrive after expiry
    // Without a token the address rules of checkTokenless apply; either check may first make the
    // caller the holder, which is then let go just below.
    const auto error =
        token.empty() ? checkTokenless (*session, address, now) : checkToken (*session, token, address, now);
    if (error != StoreError::None)
        return Outcome<Done>::refused (error);

    // The holder is removed and every negotiation dropped, which releases their SDP bytes. The
    // session itself is erased only when no unexpired listener remains, so waiting listener pages
    // keep their seats under the same id.
    session->holder.reset();
    session->paused = false;
    session->report = {};
    resetNegotiations (*session);
    pruneListeners (*session, now);
    if (session->listeners.empty())
        eraseSession (sessions.find (std::string (studioId)));
    return {};
}

Outcome<ListenerTable> SessionStore::listenerTable (std::string_view studioId, std::string_view token,
                                                    std::string_view address)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto found = findOrCreateSession (studioId, address, false, now);
    if (! found.ok())
        return Outcome<ListenerTable>::refused (found.error);
    Session& session = *found.value;
    // The token is optional here: claimForPlugin accepts a matching token or, failing that, the
    // address rules.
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
    const auto bytes = sizeOf (offer);
    // The listener's current negotiation bytes count as freed, since forgetNegotiation releases
    // them just below. When the budget refuses, the old offer and answer are kept untouched.
    if (! sdpBudgetAllows (bytes, listener->negotiationBytes()))
        return Outcome<Done>::refused (StoreError::ServiceUnavailable);
    listener->forgetNegotiation();
    // nextOfferSeq is shared by the whole store, so a new offer always gets a larger number than
    // any earlier one; storeAnswer compares it with the answer's number to refuse answers to older
    // offers.
    listener->offerSeq = nextOfferSeq++;
    listener->offer = std::move (offer);
    listener->offerCharge = SdpCharge (sdpBytes, bytes);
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
    // The answer is returned as a copy and stays stored.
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
    // The pointer difference turns the listener pointer back into a vector position. It is valid
    // because findListener produced the pointer from this same vector and nothing has changed the
    // vector since.
    session->listeners.erase (session->listeners.begin() + (listener - session->listeners.data()));
    return {};
}

// Only the address is compared, with no token, and only while the holder is live.
bool SessionStore::isHeldBy (std::string_view studioId, std::string_view address) const
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    const Session* session = findSession (studioId);
    return session != nullptr && holderIsLive (*session, now) && session->holder->address == address;
}

//==============================================================================================================
// The listener page's side

Outcome<JoinedListener> SessionStore::join (std::string_view studioId, std::string_view address)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    // Opened by a page, the session also counts against the origin's holderless limit until a
    // plug-in holds it.
    auto found = findOrCreateSession (studioId, address, true, now);
    if (! found.ok())
        return Outcome<JoinedListener>::refused (found.error);
    Session& session = *found.value;
    pruneListeners (session, now);
    // Seats are counted after pruning, so expired listeners do not fill the session.
    if (session.listeners.size() >= limits.maxListenersPerSession)
        return Outcome<JoinedListener>::refused (StoreError::SessionFull);
    // One address may not take every seat: a stranger with the link could otherwise keep the studio's
    // listeners out by joining and polling now and then.
    auto addressKey = addressKeyOf (address);
    const auto seatsOfAddress =
        std::count_if (session.listeners.begin(), session.listeners.end(),
                       [&] (const Listener& l) { return l.addressKey == addressKey; });
    if (static_cast<std::size_t> (seatsOfAddress) >= limits.maxListenersPerAddress)
        return Outcome<JoinedListener>::refused (StoreError::SessionFull);

    Listener listener;
    // A new id is drawn until none of the session's listeners has it, which keeps ids unique
    // within a session.
    do
        listener.id = randomHex (random, listenerIdBytes);
    while (findListener (session, listener.id) != nullptr);
    listener.key = randomHex (random, secretBytes);
    listener.addressKey = std::move (addressKey);
    listener.lastSeenMs = now;
    // The id and key are copied out before the listener is moved into the vector.
    JoinedListener joined{listener.id, listener.key};
    session.listeners.push_back (std::move (listener));
    return {StoreError::None, std::move (joined)};
}

Outcome<ListenerView> SessionStore::visit (std::string_view studioId, std::string_view listenerId,
                                           std::string_view key)
{
    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    // Authentication prunes first, so a listener that went silent too long is refused as not
    // found. Each visit also renews lastSeenMs, which keeps the seat.
    auto found = authenticateListener (studioId, listenerId, key, now);
    if (! found.ok())
        return Outcome<ListenerView>::refused (found.error);
    Listener& listener = *found.value;
    listener.lastSeenMs = now;

    // Cannot be null: authenticateListener has just found the listener inside this session, and
    // nothing has erased it since.
    const Session& session = *findSession (studioId);
    ListenerView view;
    // Without a live holder the state keeps ListenerView's default.
    if (holderIsLive (session, now))
        view.state = session.paused ? SessionState::Paused : SessionState::Live;
    // Once there is an offer, its buffer wins; before that, the holder's last report supplies it.
    view.bufferMs = listener.offerSeq != 0 ? listener.offerBufferMs : session.report.bufferMs;
    view.offerSeq = listener.offerSeq;
    view.sessionEpoch = session.epoch;
    // The offer is shown only while it is unanswered; after the answer the page gets the sequence
    // number without the SDP.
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
    // Example: the page read offer 7, then the plug-in stored a new offer, numbered 9 or higher;
    // the answer to 7 is then refused as OfferSuperseded.
    if (listener.offerSeq == 0)
        return Outcome<Done>::refused (StoreError::NoOffer);
    if (listener.offerSeq != offerSeq)
        return Outcome<Done>::refused (StoreError::OfferSuperseded);
    const auto bytes = sizeOf (answer);
    // Only the old answer's bytes count as freed; the offer stays stored and charged.
    if (! sdpBudgetAllows (bytes, listener.answerCharge.bytes()))
        return Outcome<Done>::refused (StoreError::ServiceUnavailable);
    listener.answerCharge.release();
    listener.answer = std::move (answer);
    listener.answerCharge = SdpCharge (sdpBytes, bytes);
    // A new answer starts out not listening, until the page reports through setListening.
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
    // Like visit, this call also renews the seat.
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

    // find cannot fail here, since authenticateListener found the session.
    auto sessionIt = sessions.find (std::string (studioId));
    Session& session = sessionIt->second;
    std::erase_if (session.listeners, [&] (const Listener& l) { return l.id == listenerId; });
    // A session that still has a live holder stays, so the plug-in keeps its id when the last
    // listener leaves.
    if (session.listeners.empty() && ! holderIsLive (session, now))
        eraseSession (sessionIt);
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
    // Checks the same things as authenticateListener (id, not expired, key) without pruning or
    // renewing, so this const call changes nothing.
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

std::size_t SessionStore::storedSdpBytes() const
{
    std::scoped_lock lock (mutex);
    return sdpBytes;
}

// Counts only unexpired listeners without pruning them, since the method is const.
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
    // The test is strict: with a timeout of 120000 ms, a holder last seen at 1000 is no longer
    // live at 121000.
    return session.holder.has_value() && now - session.holder->lastSeenMs < limits.holderTimeoutMs;
}

// Removes listeners at or past the timeout, the counterpart of the strict "<" in isListener and
// listenerCount.
void SessionStore::pruneListeners (Session& session, std::int64_t now) const
{
    std::erase_if (session.listeners,
                   [&] (const Listener& l) { return now - l.lastSeenMs >= limits.listenerTimeoutMs; });
}

void SessionStore::removeExpiredLocked (std::int64_t now)
{
    // The sweep time is recorded first, so sweepIfDue waits a full second from this pass.
    lastSweepMs = now;
    for (auto it = sessions.begin(); it != sessions.end();)
    {
        // The next position is taken before eraseSession, which invalidates only the erased
        // element's iterator.
        auto next = std::next (it);
        pruneListeners (it->second, now);
        if (it->second.listeners.empty() && ! holderIsLive (it->second, now))
            eraseSession (it);
        it = next;
    }
}

void SessionStore::sweepIfDue (std::int64_t now)
{
    // Limits full sweeps to one per 1000 ms however many requests reach a limit.
    if (now - lastSweepMs >= 1000)
        removeExpiredLocked (now);
}

namespace
{
// Removes the key when its count reaches zero, so the map holds only origins that still have
// sessions; a key that is absent is ignored.
void uncount (std::unordered_map<std::string, std::size_t>& counts, const std::string& key)
{
    auto it = counts.find (key);
    if (it != counts.end() && --it->second == 0)
        counts.erase (it);
}

// Reads without inserting, unlike operator[].
std::size_t countOf (const std::unordered_map<std::string, std::size_t>& counts, const std::string& key)
{
    auto it = counts.find (key);
    return it == counts.end() ? 0 : it->second;
}
} // namespace

void SessionStore::eraseSession (Sessions::iterator it)
{
    // The counts are taken back before the erase, while the session's origin can still be read.
    // openedByPage tells whether the session is still counted as holderless, since installHolder
    // clears it.
    uncount (sessionsByOrigin, it->second.origin);
    if (it->second.openedByPage)
        uncount (pageSessionsByOrigin, it->second.origin);
    sessions.erase (it);
}

bool SessionStore::sdpBudgetAllows (std::size_t bytes, std::size_t freed) const
{
    // The freed bytes are subtracted before the new ones are added. Example: with a limit of 1000,
    // a total of 900 and an old answer of 200, a new answer of 250 gives 950 and is allowed.
    return sdpBytes - freed + bytes <= limits.maxStoredSdpBytes;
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
                                                                   std::string_view address, bool byPage,
                                                                   std::int64_t now)
{
    // An existing session is returned whatever the limits, which apply only to creating one.
    if (Session* session = findSession (studioId))
        return {StoreError::None, session};

    auto origin = addressKeyOf (address);
    const auto atLimit = [&]
    {
        return countOf (sessionsByOrigin, origin) >= limits.maxSessionsPerAddress ||
               (byPage && countOf (pageSessionsByOrigin, origin) >= limits.maxHolderlessSessionsPerAddress);
    };
    // Expired sessions may still be counted until the next sweep; sweeping at most once a second keeps a
    // stream of refused attempts from costing a pass over the whole table each.
    if (atLimit() || sessions.size() >= limits.maxSessions)
        sweepIfDue (now);
    // The origin's limit is checked before the table's, so an origin over its own limit gets
    // AddressLimit even when the table is full as well.
    if (atLimit())
        return Outcome<Session*>::refused (StoreError::AddressLimit);
    if (sessions.size() >= limits.maxSessions)
        return Outcome<Session*>::refused (StoreError::ServiceUnavailable);

    // operator[] inserts a default session, which gets its origin and counts only here.
    Session& session = sessions[std::string (studioId)];
    ++sessionsByOrigin[origin];
    if (byPage)
        ++pageSessionsByOrigin[origin];
    session.origin = std::move (origin);
    session.openedByPage = byPage;
    return {StoreError::None, &session};
}

// Settles who holds the session. With tokens on both sides, a match renews the holder and takes
// its new address; a mismatch is SessionInUse while the holder is live, and otherwise a new holder
// without a token takes over. Without tokens on both sides, a live holder is renewed only from its
// own address, and a stale holder at the same address is renewed without a new epoch, so its
// negotiations survive. Only a new holder starts a new epoch and drops the negotiations.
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
    // Each new holder gets a fresh epoch, which visit passes on as sessionEpoch, and resetting the
    // negotiations releases their SDP bytes.
    session.holder = Holder{std::string (address), std::string (token), now};
    if (session.openedByPage)
    {
        // A plug-in of the studio holds it now: it no longer counts as a stranger's empty session.
        uncount (pageSessionsByOrigin, session.origin);
        session.openedByPage = false;
    }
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
    // A live holder without a token may adopt one, but only from its own address. A wrong token is
    // InvalidToken at the holder's address and SessionInUse from elsewhere.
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

    // A stale holder without a token that comes back from its own address adopts the token; since
    // installHolder is not called, the epoch and negotiations stay.
    if (session.holder && session.holder->address == address && session.holder->token.empty())
    {
        // The machine that polled without a token after a silence now presents one.
        session.holder->token = std::string (token);
        session.holder->lastSeenMs = now;
        return StoreError::None;
    }
    // Without a live holder any token is accepted, and its sender becomes the new holder.
    installHolder (session, address, token, now);
    return StoreError::None;
}

Outcome<SessionStore::Session*> SessionStore::sessionOfTokenHolder (std::string_view studioId,
                                                                    std::string_view token,
                                                                    std::string_view address,
                                                                    std::int64_t now)
{
    // Creates the session when it is missing, so these calls count against the same limits as
    // getting a token.
    auto found = findOrCreateSession (studioId, address, false, now);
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
    // A missing session reads as ListenerNotFound, and no session is created.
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

// Searches the list in order. The pointer returned points into the vector, so any insertion or
// erase in the list invalidates it.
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
    // Pruning first makes an expired listener read as not found rather than as a wrong key.
    // lastSeenMs is not renewed here; the callers renew it.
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
