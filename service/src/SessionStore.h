#pragma once

#include "Clock.h"
#include "Random.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::service
{
/** Bounds on what the store keeps, and how long things live without being heard from. */
struct StoreLimits
{
    /** Sessions held in memory at once; a new studio id beyond this is refused as a temporary overload. */
    std::size_t maxSessions = 10000;
    /** Listeners per session; the plug-in streams to 8. */
    std::size_t maxListenersPerSession = 8;
    /** A listener page that has not polled for this long (ms) is gone. */
    std::int64_t listenerTimeoutMs = 30'000;
    /** A plug-in that has not polled or called for this long (ms) no longer holds its studio id. The plug-in
        polls at least every 45 s (deep standby), plus up to 30 s of back-off and a 5 s request. */
    std::int64_t holderTimeoutMs = 120'000;

    // What one client address may take, so that a few addresses cannot fill the table or a session's seats.
    // Addresses count as in addressKeyOf(): an IPv4 address whole, an IPv6 address by its /64.

    /** Sessions an address has brought into the table (by a plug-in's request or a page's join) and that are
        still there. */
    std::size_t maxSessionsPerAddress = 64;
    /** Of those, sessions opened by a listener page that no plug-in has held since: a page joining a studio
        that is not streaming. */
    std::size_t maxHolderlessSessionsPerAddress = 16;
    /** Listener seats an address may hold in one session. */
    std::size_t maxListenersPerAddress = 4;
    /** Bytes of offers, answers and their candidates kept across all sessions. */
    std::size_t maxStoredSdpBytes = 512 * 1024 * 1024;
};

/** Why the store refused a request. */
enum class StoreError
{
    None,
    SessionInUse,       // another machine streams this studio id
    ServiceUnavailable, // the session cap or the budget of stored descriptions is reached
    StoreUnavailable,   // the shared store cannot be reached; the request may be repeated later
    AddressLimit,       // this client address already has its share of sessions
    MissingToken,       // a request that needs the session token came without one
    InvalidToken,       // the token does not belong to this session
    ListenerNotFound,   // no such listener (never joined, left, or expired)
    InvalidListenerKey, // the listener key does not match the listener
    NoAnswer,           // the listener has not answered the current offer
    NoOffer,            // an answer came while no offer is stored
    OfferSuperseded,    // an answer to an offer that has since been replaced
    SessionFull,        // the session already has its maximum of listeners (or of this address's)
};

/** The outcome of a store operation: the value, or the reason for a refusal. */
template <typename T> struct Outcome
{
    StoreError error = StoreError::None;
    T value{};

    bool ok() const { return error == StoreError::None; }
    static Outcome refused (StoreError e) { return Outcome{e, T{}}; }
};

/** The value of operations that only succeed or fail. */
struct Done
{
};

/** A session description with the ICE candidates that travel beside it. */
struct SdpBundle
{
    std::string sdp;
    std::vector<std::string> candidates;
};

/** One row of the plug-in's listener table. */
struct ListenerStatus
{
    std::string listenerId;
    bool hasOffer = false;
    bool hasAnswer = false;
    bool listening = false;
};

/** What the plug-in's poll sees: the listeners in the order they joined. */
struct ListenerTable
{
    bool paused = false;
    std::vector<ListenerStatus> listeners;
};

/** What the plug-in reports about its session besides pausing. */
struct SessionReport
{
    int bufferMs = 0;
    std::string pluginVersion;
    std::string daw;
};

/** Whether a plug-in is streaming the studio id, as a listener page shows it. */
enum class SessionState
{
    Live,
    Paused,
    Offline,
};

/** What a listener page learns at each poll. */
struct ListenerView
{
    SessionState state = SessionState::Offline;
    /** The playback buffer to aim for, ms (0: the browser's own choice). */
    int bufferMs = 0;
    /** Sequence number of the stored offer, 0 when there is none. A new number means a new negotiation. */
    std::uint64_t offerSeq = 0;
    /** The offer, while it waits for this listener's answer. */
    std::optional<SdpBundle> pendingOffer;
    /** Names the holder's session: it changes whenever a plug-in starts a new session of the studio id, so
        a page can tell a new session from the one it joined. 0 before any. */
    std::uint64_t sessionEpoch = 0;
};

/** A listener page's identity: the id everybody sees and the key only the page holds. */
struct JoinedListener
{
    std::string listenerId;
    std::string listenerKey;
};

/** The sessions and listeners of the service, wherever they are kept: in this process (SessionStore) or in a
    store that several instances of the service share (RedisStore). Every implementation keeps the same
    rules; the description of SessionStore below is the reference for all of them.

    address is the client address of the machine behind a request. When the store itself cannot be reached
    (a shared store that is down), operations refuse with StoreError::StoreUnavailable and the queries answer
    false; nothing throws. */
class Store
{
public:
    virtual ~Store() = default;

    virtual Outcome<std::string> issueControlToken (std::string_view studioId, std::string_view address) = 0;
    virtual Outcome<Done> reportSession (std::string_view studioId, std::string_view token,
                                         std::string_view address, const SessionReport& report) = 0;
    virtual Outcome<Done> setPaused (std::string_view studioId, std::string_view token,
                                     std::string_view address, bool paused) = 0;
    virtual Outcome<Done> endSession (std::string_view studioId, std::string_view token,
                                      std::string_view address) = 0;
    virtual Outcome<ListenerTable> listenerTable (std::string_view studioId, std::string_view token,
                                                  std::string_view address) = 0;
    virtual Outcome<Done> storeOffer (std::string_view studioId, std::string_view listenerId,
                                      std::string_view token, std::string_view address, SdpBundle offer,
                                      int bufferMs) = 0;
    virtual Outcome<SdpBundle> answerOf (std::string_view studioId, std::string_view listenerId,
                                         std::string_view token, std::string_view address) = 0;
    virtual Outcome<Done> dropListener (std::string_view studioId, std::string_view listenerId,
                                        std::string_view token, std::string_view address) = 0;
    virtual bool isHeldBy (std::string_view studioId, std::string_view address) const = 0;

    virtual Outcome<JoinedListener> join (std::string_view studioId, std::string_view address) = 0;
    virtual Outcome<ListenerView> visit (std::string_view studioId, std::string_view listenerId,
                                         std::string_view key) = 0;
    virtual Outcome<Done> storeAnswer (std::string_view studioId, std::string_view listenerId,
                                       std::string_view key, std::uint64_t offerSeq, SdpBundle answer) = 0;
    virtual Outcome<Done> setListening (std::string_view studioId, std::string_view listenerId,
                                        std::string_view key, bool listening) = 0;
    virtual Outcome<Done> leave (std::string_view studioId, std::string_view listenerId,
                                 std::string_view key) = 0;
    virtual bool isListener (std::string_view studioId, std::string_view listenerId,
                             std::string_view key) const = 0;

    virtual void removeExpired() = 0;
    virtual std::size_t sessionCount() const = 0;
    virtual std::size_t listenerCount() const = 0;
    /** Bytes of SDP and candidates held now, against StoreLimits::maxStoredSdpBytes. */
    virtual std::size_t storedSdpBytes() const = 0;
};

/** The service's sessions and listeners, in memory, behind one mutex.

    A session is named by a studio id and exists from the first time anybody uses that id. Only the studio's
    own machines reach the plug-in's side (the caller checks the studio key first); among them, the one
    that streams ("the holder") is recognised by its session token, or by its client address while it has
    none. A holder that stays silent for holderTimeoutMs lets go of the id, and another machine of the
    studio may take it over. Listener pages authenticate with the key they got when they joined.

    Every operation reads the injected clock; removeExpired() drops what has timed out, and the operations
    themselves ignore anything that has, so results do not depend on when the sweep last ran. */
class SessionStore final : public Store
{
public:
    SessionStore (const Clock& clock, RandomSource& random, StoreLimits limits);

    //---------------------------------------------------------------------------------------------------------
    // The plug-in's side; address is the client address that identifies its machine.

    /** Starts a new streaming session for the machine at address and returns its token. Listeners keep
        their places but lose their offers and answers, so the new session announces them again. */
    Outcome<std::string> issueControlToken (std::string_view studioId, std::string_view address) override;

    /** Records the buffer, version and host the plug-in reports. token is empty when no header came. */
    Outcome<Done> reportSession (std::string_view studioId, std::string_view token, std::string_view address,
                                 const SessionReport& report) override;

    /** Records standby (paused) or its end. */
    Outcome<Done> setPaused (std::string_view studioId, std::string_view token, std::string_view address,
                             bool paused) override;

    /** Ends the session: the holder lets go, and every listener loses its offer and answer and waits for the
        next session of the same studio id. */
    Outcome<Done> endSession (std::string_view studioId, std::string_view token,
                              std::string_view address) override;

    // The requests below come from a plug-in that has proven the studio's key. token is the session token
    // it presents (empty when it has none): with one, the holder is recognised by it wherever it comes
    // from; without, by its address.

    /** The listener table; creates the session and makes the caller its holder when nobody holds it. */
    Outcome<ListenerTable> listenerTable (std::string_view studioId, std::string_view token,
                                          std::string_view address) override;

    /** Stores the offer for a listener; any earlier offer and answer are replaced. */
    Outcome<Done> storeOffer (std::string_view studioId, std::string_view listenerId, std::string_view token,
                              std::string_view address, SdpBundle offer, int bufferMs) override;

    /** The listener's answer to the current offer. */
    Outcome<SdpBundle> answerOf (std::string_view studioId, std::string_view listenerId,
                                 std::string_view token, std::string_view address) override;

    /** Removes a listener the plug-in has given up on; its page notices and joins again. */
    Outcome<Done> dropListener (std::string_view studioId, std::string_view listenerId,
                                std::string_view token, std::string_view address) override;

    /** True when a live holder at address streams the studio id. */
    bool isHeldBy (std::string_view studioId, std::string_view address) const override;

    //---------------------------------------------------------------------------------------------------------
    // The listener page's side.

    /** Adds a listener to the session, creating the session when needed. address is the page's client
        address, which counts against the per-address limits. */
    Outcome<JoinedListener> join (std::string_view studioId, std::string_view address) override;

    /** The listener's view of its session; also its heartbeat. */
    Outcome<ListenerView> visit (std::string_view studioId, std::string_view listenerId,
                                 std::string_view key) override;

    /** Stores the listener's answer to the offer numbered offerSeq. */
    Outcome<Done> storeAnswer (std::string_view studioId, std::string_view listenerId, std::string_view key,
                               std::uint64_t offerSeq, SdpBundle answer) override;

    /** Records whether the page is playing the stream. */
    Outcome<Done> setListening (std::string_view studioId, std::string_view listenerId, std::string_view key,
                                bool listening) override;

    /** Removes the listener at its page's request. */
    Outcome<Done> leave (std::string_view studioId, std::string_view listenerId,
                         std::string_view key) override;

    /** True when key is the key of a live listener of the session. */
    bool isListener (std::string_view studioId, std::string_view listenerId,
                     std::string_view key) const override;

    //---------------------------------------------------------------------------------------------------------
    // Upkeep.

    /** Drops listeners that stopped polling and sessions left with neither a live holder nor listeners. */
    void removeExpired() override;

    std::size_t sessionCount() const override;
    std::size_t listenerCount() const override;
    /** Bytes of SDP and candidates held now, against StoreLimits::maxStoredSdpBytes. */
    std::size_t storedSdpBytes() const override;

    /** The bytes a description costs the stored-SDP budget. */
    static std::size_t sizeOf (const SdpBundle& bundle);

private:
    /** Bytes charged to the store's SDP budget for as long as the object lives; moves carry the charge. */
    class SdpCharge
    {
    public:
        SdpCharge() = default;
        SdpCharge (std::size_t& total, std::size_t bytes);
        SdpCharge (SdpCharge&& other) noexcept;
        SdpCharge& operator= (SdpCharge&& other) noexcept;
        ~SdpCharge() { release(); }

        std::size_t bytes() const { return charged; }
        void release();

    private:
        std::size_t* total = nullptr;
        std::size_t charged = 0;
    };

    struct Listener
    {
        std::string id;
        std::string key;
        std::string addressKey; // of the page that joined
        std::int64_t lastSeenMs = 0;
        std::uint64_t offerSeq = 0; // 0: no offer
        SdpBundle offer;
        SdpCharge offerCharge;
        int offerBufferMs = 0;
        std::optional<SdpBundle> answer;
        SdpCharge answerCharge;
        bool listening = false;

        void forgetNegotiation();
        std::size_t negotiationBytes() const { return offerCharge.bytes() + answerCharge.bytes(); }
    };

    struct Holder
    {
        std::string address;
        std::string token; // empty until the machine obtains or presents one
        std::int64_t lastSeenMs = 0;
    };

    struct Session
    {
        std::optional<Holder> holder;
        bool paused = false;
        SessionReport report;
        std::vector<Listener> listeners; // in joining order
        std::uint64_t epoch = 0;         // of the latest holder's session
        std::string origin;              // addressKeyOf() the address that brought it into the table
        bool openedByPage = false;       // opened by a page's join, and no plug-in has held it since
    };

    using Sessions = std::unordered_map<std::string, Session>;

    bool holderIsLive (const Session& session, std::int64_t now) const;
    void pruneListeners (Session& session, std::int64_t now) const;
    void removeExpiredLocked (std::int64_t now);
    Session* findSession (std::string_view studioId);
    const Session* findSession (std::string_view studioId) const;
    /** The session of the studio id; a new one is charged to address, as opened by a page or a plug-in. */
    Outcome<Session*> findOrCreateSession (std::string_view studioId, std::string_view address, bool byPage,
                                           std::int64_t now);
    /** Runs removeExpiredLocked() unless it ran within the last second: a refusal at a cap must stay cheap.
     */
    void sweepIfDue (std::int64_t now);
    void eraseSession (Sessions::iterator it);
    /** True when the budget leaves room for bytes more once freed bytes are given back. */
    bool sdpBudgetAllows (std::size_t bytes, std::size_t freed) const;
    StoreError claimForPlugin (Session& session, std::string_view token, std::string_view address,
                               std::int64_t now);
    /** Makes a new holder; whatever the session had negotiated before is void. */
    void installHolder (Session& session, std::string_view address, std::string_view token, std::int64_t now);
    StoreError checkToken (Session& session, std::string_view token, std::string_view address,
                           std::int64_t now);
    StoreError checkTokenless (Session& session, std::string_view address, std::int64_t now);
    /** The session of a plug-in request that carries the control token (or, from a plug-in streaming without
        one, none), created when needed. */
    Outcome<Session*> sessionOfTokenHolder (std::string_view studioId, std::string_view token,
                                            std::string_view address, std::int64_t now);
    /** A listener of a session this machine may stream, for the plug-in's per-listener requests. */
    Outcome<std::pair<Session*, Listener*>> listenerForPlugin (std::string_view studioId,
                                                               std::string_view listenerId,
                                                               std::string_view token,
                                                               std::string_view address, std::int64_t now);
    static void resetNegotiations (Session& session);
    static Listener* findListener (Session& session, std::string_view listenerId);
    Outcome<Listener*> authenticateListener (std::string_view studioId, std::string_view listenerId,
                                             std::string_view key, std::int64_t now);

    const Clock& clock;
    RandomSource& random;
    const StoreLimits limits;

    mutable std::mutex mutex;
    std::size_t sdpBytes = 0; // guarded by mutex; declared before the sessions whose charges it holds
    Sessions sessions;        // guarded by mutex
    /** Per addressKeyOf(): sessions it brought into the table, and of those the ones opened by pages and
        never held. Guarded by mutex; entries at 0 are removed. */
    std::unordered_map<std::string, std::size_t> sessionsByOrigin;
    std::unordered_map<std::string, std::size_t> pageSessionsByOrigin;
    std::int64_t lastSweepMs = std::numeric_limits<std::int64_t>::min() / 2; // guarded by mutex
    std::uint64_t nextOfferSeq = 1;                                          // guarded by mutex
    std::uint64_t nextEpoch = 1;                                             // guarded by mutex
};
} // namespace orvane::service
