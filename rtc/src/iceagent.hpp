#pragma once

#include "rtc/candidate.hpp"
#include "rtc/configuration.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <sys/socket.h>
#include <thread>

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;
typedef struct _GCancellable GCancellable;
typedef struct _GSocket GSocket;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GPollFD GPollFD;

namespace rtc::impl
{

class TlsTunnel;

/** The ICE agent of one peer connection (RFC 8445), a full agent in the controlling role on libnice, with
    one stream of one component (RTP and RTCP multiplexed, BUNDLE). libnice runs on a GLib main loop of its
    own, on this object's thread (the "ICE thread"): every libnice call except sending is made there, so all
    of its signals, received datagrams and timers arrive on that one thread too. */
class IceAgent
{
public:
    enum class State
    {
        New,
        Checking,
        Connected,
        Failed
    };

    struct Settings
    {
        std::vector<IceServer> iceServers;
        bool relayOnly = false;
        bool enableIceTcp = false;
        std::uint16_t portRangeBegin = 0;
        std::uint16_t portRangeEnd = 0;
        std::optional<std::string> bindAddress;
        /** libnice's own RFC 7675 consent checks on the selected pair. Off: libnice sends each check once,
            every 4 to 6 s, and fails the agent 10 s after the last answer, so that two checks lost in a row
            (about one in a hundred at 5 % loss each way) end a healthy connection. The peer connection
            judges the peer's liveness itself instead, by everything it sends (PeerLiveness). */
        bool consentFreshness = false;
        /** The offerer controls (RFC 8445 section 6.1.1); the library's own tests also run answering agents.
         */
        bool controlling = true;
    };

    /** Called on the ICE thread. */
    struct Callbacks
    {
        std::function<void (const std::string& candidate)> onLocalCandidate;
        std::function<void()> onGatheringDone;
        std::function<void (State state)> onStateChange;
        std::function<void (const std::byte* data, std::size_t size)> onDatagram;
        /** A datagram from the peer reached the selected pair's socket: its ICE checks and answers (which
            libnice handles itself and never hands on) as much as its data. The peer's sign of life. */
        std::function<void()> onPeerTraffic;
    };

    /** Starts the ICE thread and creates the agent. Throws std::invalid_argument for unusable settings
        (bind address, port range) and std::runtime_error when libnice fails. */
    IceAgent (Settings settings, Callbacks callbacks);

    /** Stops the ICE thread (after shutdown(), if it was not requested yet) and frees the agent. Must not be
        called on the ICE thread. */
    ~IceAgent();

    IceAgent (const IceAgent&) = delete;
    IceAgent& operator= (const IceAgent&) = delete;

    std::string localUfrag() const;
    std::string localPwd() const;

    /** Replaces the generated ICE credentials before gathering. */
    void setLocalCredentials (std::string ufrag, std::string pwd);

    /** Resolves the servers' host names and starts gathering; the extra servers join the configured ones. */
    void gatherCandidates (std::vector<IceServer> extraServers);

    void setRemoteCredentials (std::string ufrag, std::string pwd);

    /** Adds a remote candidate. Returns false (adding nothing) for candidates the agent cannot use: host
        names (mDNS), transports other than UDP (unless ICE-TCP is on), components other than 1. */
    bool addRemoteCandidate (const Candidate& candidate);

    /** The peer has sent all its candidates ("a=end-of-candidates"). */
    void setRemoteGatheringDone();

    /** Sends one datagram on the selected pair; from any thread. */
    bool send (const std::byte* data, std::size_t size);

    /** Runs `task` on the ICE thread, after the tasks posted before it. Dropped once shutdown began. */
    void post (std::function<void()> task);

    /** Releases TURN allocations, then stops the ICE thread's loop; returns at once. */
    void shutdown();

    /** Shuts down and waits for the ICE thread to end. Not on the ICE thread. */
    void join();

    bool isIceThread() const { return std::this_thread::get_id() == mThread.get_id(); }

    /** Local and remote candidates of the selected pair, once connected. */
    bool selectedPair (std::string& local, std::string& remote) const;

    GMainContext* context() const { return mContext; }

private:
    struct TaskQueue;

    void runOnIceThreadAndWait (const std::function<void()>& task);
    void createAgent();
    void startGathering (std::vector<IceServer> servers);
    void addLocalAddress (const std::string& address);
    void configureServersAndGather();
    void resolveNext();
    void onResolved (const std::string& host, const std::string& address);

    static void onNewCandidate (NiceAgent* agent, void* candidate, void* self);
    static void onGatheringDone (NiceAgent* agent, unsigned stream, void* self);
    static void onComponentState (NiceAgent* agent, unsigned stream, unsigned component, unsigned state,
                                  void* self);
    static void onSelectedPair (NiceAgent* agent, unsigned stream, unsigned component, void* local,
                                void* remote, void* self);
    /** Media from now on goes straight to this socket (a descriptor the agent owns from now on) and address
        (length bytes); -1 ends it. */
    void setDirectRoute (int socket, const sockaddr_storage* destination = nullptr, unsigned length = 0);
    static void onReceive (NiceAgent* agent, unsigned stream, unsigned component, unsigned size, char* data,
                           void* self);
    static int pollAndWatch (GPollFD* fds, unsigned count, int timeout);
    void watchSelectedPair (GSocket* directSocket, const sockaddr_storage& peer);
    void notePeerTraffic (const GPollFD* fds, unsigned count) const;

    Settings mSettings;
    Callbacks mCallbacks;
    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    NiceAgent* mAgent = nullptr;
    unsigned mStream = 0;
    std::thread mThread;
    std::shared_ptr<TaskQueue> mTasks;
    std::atomic<bool> mShutdownRequested{false};
    GCancellable* mCancellable = nullptr;

    std::vector<std::unique_ptr<TlsTunnel>> mTlsTunnels; // made on the ICE thread, freed after it ends

    // ICE-thread state
    std::vector<IceServer> mPendingServers;
    std::vector<std::pair<IceServer, std::string>> mResolvedServers; // server and its numeric address
    std::size_t mResolveIndex = 0;
    bool mGatheringStarted = false;
    bool mHostsOnLoopbackOnly = false; // no other interface: loopback host candidates are the real ones
    State mState = State::New;

    // The selected pair as the ICE thread's poll watches it for the peer's traffic: the local socket and,
    // for a direct UDP pair, the peer's address (a relayed or TCP pair hears the peer only through the
    // relay or the stream, so anything arriving there counts).
    std::vector<int> mWatchedFds;
    sockaddr_storage mWatchedPeer{};
    bool mWatchAnySource = false;

    // The selected pair's UDP socket and the peer's address, when the pair is plain UDP (no relay, no
    // ICE-TCP framing): media then goes straight to the socket with one sendto(), skipping libnice's
    // per-packet locking and lookups and GIO's per-call type checks and address conversion. A send runs
    // once per 20 ms on cold caches, where every library layer it passes through costs several times its
    // hot price. Written on the ICE thread, read by senders.
    std::mutex mDirectRouteMutex; // guards the three below, and is held while sending on them
    int mDirectSocket = -1;       // our own duplicate of libnice's socket: never closed or reused under us
    sockaddr_storage mDirectDestination{};
    unsigned mDirectDestinationLength = 0;

    mutable std::mutex mCredentialsMutex; // guards the two below
    std::string mLocalUfrag;
    std::string mLocalPwd;
};

const char* toString (IceAgent::State state);

} // namespace rtc::impl
