/*
 * Wraps a libnice agent that runs on a thread and GLib main context of its own, and bridges it to
 * callers on other threads. Public calls post closures to a TaskQueue, which an idle source drains
 * on that context; construction waits for its result. libnice signals come back on the ICE thread
 * and are turned into Callbacks. Gathering first resolves the STUN and TURN hosts asynchronously,
 * one at a time, then configures the agent and gathers. Once a plain UDP pair is selected, send
 * writes to a duplicate of libnice's socket, and a custom poll function reports the peer's
 * traffic. shutdown releases TURN allocations before the loop ends.
 */
#include "iceagent.hpp"

#include "logger.hpp"
#include "niceutil.hpp"
#include "tlstunnel.hpp"

#include <gio/gio.h>
#include <nice/agent.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace rtc::impl
{
namespace
{

// libnice numbers components from 1; this agent's single stream has only this one component.
constexpr unsigned RtpComponent = 1;

// How long the shutdown waits for TURN servers to confirm that the allocations are gone.
constexpr unsigned ShutdownGraceMs = 1500;

// The agent whose loop runs on this thread, for the context's poll function, which has no user data.
thread_local const IceAgent* pollingAgent = nullptr;

// Compares only family, port and address, so IPv6 flow info and scope id are ignored. Families
// other than IPv4 and IPv6 never match.
bool sameAddress (const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
    {
        const auto& x = reinterpret_cast<const sockaddr_in&> (a);
        const auto& y = reinterpret_cast<const sockaddr_in&> (b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6)
    {
        const auto& x = reinterpret_cast<const sockaddr_in6&> (a);
        const auto& y = reinterpret_cast<const sockaddr_in6&> (b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp (&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

/** The sender of the datagram waiting on a UDP socket, left in place for libnice to read. */
bool nextSender (int fd, sockaddr_storage& sender)
{
    std::byte first{};
    socklen_t length = sizeof sender;
    // Peeks one byte, so the datagram stays queued for libnice. MSG_DONTWAIT keeps the poll hook
    // from blocking when the queue is already empty, and any error gives false.
    return ::recvfrom (fd, &first, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*> (&sender),
                       &length) >= 0;
}

} // namespace

const char* toString (IceAgent::State state)
{
    switch (state)
    {
    case IceAgent::State::New:
        return "New";
    case IceAgent::State::Checking:
        return "Checking";
    case IceAgent::State::Connected:
        return "Connected";
    case IceAgent::State::Failed:
        return "Failed";
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------------------------------------
// Tasks posted to the ICE thread. The idle source that drains it holds a plain pointer: sources are
// dispatched only by the ICE thread's loop, which ends before the agent (and with it the queue) goes, and one
// still attached then is dropped with the context without touching the queue. (A pointer allocated per post
// and handed over through the source would reach the ICE thread through GLib's own locks alone, which
// ThreadSanitizer cannot see.)

struct IceAgent::TaskQueue
{
    // Guards both fields below and the task deque.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    // True while a drain source is attached and has not yet run, so a burst of posts attaches only
    // one source.
    bool drainScheduled = false;
    // Cleared by shutdown; posts after that are dropped.
    bool accepting = true;

    // Called by GLib on the ICE thread with the TaskQueue pointer registered in post.
    static int drain (void* data)
    {
        auto& queue = *static_cast<TaskQueue*> (data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock (queue.mutex);
            // Swapping under the lock lets the batch run unlocked, so a task may post again.
            // drainScheduled is already false then, so such a post attaches a fresh source.
            batch.swap (queue.tasks);
            queue.drainScheduled = false;
        }
        for (auto& task : batch)
            task();
        // One-shot source; the next post attaches a new one.
        return G_SOURCE_REMOVE;
    }
};

void IceAgent::post (std::function<void()> task)
{
    bool schedule = false;
    {
        std::lock_guard lock (mTasks->mutex);
        if (! mTasks->accepting)
            return;
        mTasks->tasks.push_back (std::move (task));
        schedule = ! mTasks->drainScheduled;
        mTasks->drainScheduled = true;
    }
    if (! schedule)
        return;
    // An attached source (never g_main_context_invoke, which may run the task right here when no thread
    // owns the context) keeps every task on the ICE thread.
    GSource* source = g_idle_source_new();
    // Runs at default priority rather than idle priority, so busy network sources cannot hold
    // tasks back.
    g_source_set_priority (source, G_PRIORITY_DEFAULT);
    g_source_set_callback (source, &TaskQueue::drain, mTasks.get(), nullptr);
    g_source_attach (source, mContext);
    g_source_unref (source);
}

// Runs task on the ICE thread and blocks the caller until it has finished.
void IceAgent::runOnIceThreadAndWait (const std::function<void()>& task)
{
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference is sound here because this frame waits on the future until the task
    // has run.
    post (
        [&]
        {
            try
            {
                task();
                done.set_value();
            }
            catch (...)
            {
                done.set_exception (std::current_exception());
            }
        });
    // Rethrows on the caller's thread any exception the task threw.
    finished.get();
}

// ---------------------------------------------------------------------------------------------------------
// Life cycle

IceAgent::IceAgent (Settings settings, Callbacks callbacks)
    : mSettings (std::move (settings)), mCallbacks (std::move (callbacks)),
      mTasks (std::make_shared<TaskQueue>())
{
    // Both limits at 0 means no range (see createAgent); otherwise begin must not exceed end.
    if (mSettings.portRangeBegin > mSettings.portRangeEnd)
        throw std::invalid_argument ("Invalid local port range");
    if (mSettings.bindAddress && ! isNumericAddress (*mSettings.bindAddress))
        throw std::invalid_argument ("Bind address is not a numeric IP address");

    mContext = g_main_context_new();
    // Every poll of this context goes through pollAndWatch, which notes the peer's traffic.
    g_main_context_set_poll_func (mContext, &IceAgent::pollAndWatch);
    mLoop = g_main_loop_new (mContext, FALSE);
    mCancellable = g_cancellable_new();
    mThread = std::thread (
        [this]
        {
            pthread_setname_np (pthread_self(), "rtc-ice");
            pollingAgent = this;
            // Makes the context the thread default, so asynchronous GIO operations started on this
            // thread, such as the DNS lookups, complete here.
            g_main_context_push_thread_default (mContext);
            g_main_loop_run (mLoop);
            g_main_context_pop_thread_default (mContext);
        });
    try
    {
        // createAgent runs on the ICE thread, and any exception it throws is rethrown here.
        runOnIceThreadAndWait ([this] { createAgent(); });
    }
    catch (...)
    {
        // The thread is already running the loop, so it is stopped and joined before the GLib
        // objects it uses are released.
        g_main_loop_quit (mLoop);
        mThread.join();
        g_object_unref (mCancellable);
        g_main_loop_unref (mLoop);
        g_main_context_unref (mContext);
        throw;
    }
}

IceAgent::~IceAgent()
{
    // After the join no libnice callback can run while the members below are released.
    join();
    // Closes the duplicate socket of the direct route, if any.
    setDirectRoute (-1);
    mTlsTunnels.clear(); // only now: the TURN allocations were released through them
    if (mAgent)
    {
        // Removes only this object's handlers before dropping its reference, so no signal reaches
        // it if the agent lives on.
        g_signal_handlers_disconnect_by_data (mAgent, this);
        g_object_unref (mAgent);
    }
    g_object_unref (mCancellable);
    g_main_loop_unref (mLoop);
    g_main_context_unref (mContext);
}

void IceAgent::createAgent()
{
    routeLibniceLog();
    // Trickle ICE is always enabled; consent freshness follows the settings.
    const auto options =
        static_cast<NiceAgentOption> (NICE_AGENT_OPTION_ICE_TRICKLE |
                                      (mSettings.consentFreshness ? NICE_AGENT_OPTION_CONSENT_FRESHNESS : 0));
    mAgent = nice_agent_new_full (mContext, NICE_COMPATIBILITY_RFC5245, options);
    if (! mAgent)
        throw std::runtime_error ("Cannot create the ICE agent");
    // No UPnP: it would multicast discovery requests on every local network.
    g_object_set (mAgent, "controlling-mode", mSettings.controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp",
                  mSettings.enableIceTcp ? TRUE : FALSE, "force-relay", mSettings.relayOnly ? TRUE : FALSE,
                  nullptr);

    g_signal_connect (mAgent, "new-candidate-full", G_CALLBACK (&IceAgent::onNewCandidate), this);
    g_signal_connect (mAgent, "candidate-gathering-done", G_CALLBACK (&IceAgent::onGatheringDone), this);
    g_signal_connect (mAgent, "component-state-changed", G_CALLBACK (&IceAgent::onComponentState), this);
    g_signal_connect (mAgent, "new-selected-pair-full", G_CALLBACK (&IceAgent::onSelectedPair), this);

    // A configured bind address replaces the enumeration of local addresses.
    const auto addresses =
        mSettings.bindAddress ? std::vector<std::string>{*mSettings.bindAddress} : localAddresses();
    for (const auto& text : addresses)
    {
        addLocalAddress (text);
        // Becomes true when any added address is loopback. onNewCandidate then stops hiding
        // loopback host candidates, and configureServersAndGather adds no extra loopback address.
        mHostsOnLoopbackOnly = mHostsOnLoopbackOnly || isLoopback (text);
    }

    // A single stream; the id is 0 on failure.
    mStream = nice_agent_add_stream (mAgent, 1);
    if (mStream == 0)
        throw std::runtime_error ("Cannot add the ICE stream");
    nice_agent_set_stream_name (mAgent, mStream, "audio");
    // With both limits at 0 libnice picks the ports itself.
    if (mSettings.portRangeBegin != 0 || mSettings.portRangeEnd != 0)
        nice_agent_set_port_range (mAgent, mStream, RtpComponent, mSettings.portRangeBegin,
                                   mSettings.portRangeEnd);
    // Datagrams on the component are delivered to onReceive on the ICE context.
    nice_agent_attach_recv (mAgent, mStream, RtpComponent, mContext,
                            reinterpret_cast<NiceAgentRecvFunc> (&IceAgent::onReceive), this);

    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (! nice_agent_get_local_credentials (mAgent, mStream, &ufrag, &pwd))
        throw std::runtime_error ("Cannot read the local ICE credentials");
    // One lock covers both copies, so localUfrag and localPwd never mix values from two different
    // credential pairs.
    std::lock_guard lock (mCredentialsMutex);
    mLocalUfrag = ufrag;
    mLocalPwd = pwd;
    g_free (ufrag);
    g_free (pwd);
}

void IceAgent::join()
{
    shutdown();
    if (mThread.joinable())
        mThread.join();
}

void IceAgent::shutdown()
{
    // exchange makes the body run once; later calls, including the one from join, return at once.
    if (mShutdownRequested.exchange (true))
        return;
    // Cancels pending DNS lookups, whose callbacks then return without touching the agent.
    g_cancellable_cancel (mCancellable);
    post (
        [this]
        {
            // Direct sends stop before the agent starts closing.
            setDirectRoute (-1);
            if (! mAgent)
            {
                // The agent was never created, so there is nothing to release and the loop can end
                // now.
                g_main_loop_quit (mLoop);
                return;
            }
            // Ends the TURN allocations politely; the loop stops when the servers have answered, or after a
            // grace period when they do not.
            nice_agent_close_async (
                mAgent,
                [] (GObject*, GAsyncResult*, gpointer loop)
                { g_main_loop_quit (static_cast<GMainLoop*> (loop)); },
                mLoop);
            // The grace timer and the close callback both quit the loop, and whichever fires first
            // ends it.
            GSource* fallback = g_timeout_source_new (ShutdownGraceMs);
            g_source_set_callback (
                fallback,
                [] (gpointer loop) -> gboolean
                {
                    g_main_loop_quit (static_cast<GMainLoop*> (loop));
                    return G_SOURCE_REMOVE;
                },
                mLoop, nullptr);
            g_source_attach (fallback, mContext);
            g_source_unref (fallback);
        });
    // Closing the queue only after the shutdown task is queued keeps that task while refusing
    // every later one.
    std::lock_guard lock (mTasks->mutex);
    mTasks->accepting = false;
}

// ---------------------------------------------------------------------------------------------------------
// Credentials and candidates

std::string IceAgent::localUfrag() const
{
    std::lock_guard lock (mCredentialsMutex);
    return mLocalUfrag;
}

std::string IceAgent::localPwd() const
{
    std::lock_guard lock (mCredentialsMutex);
    return mLocalPwd;
}

void IceAgent::setLocalCredentials (std::string ufrag, std::string pwd)
{
    {
        std::lock_guard lock (mCredentialsMutex);
        // Stored at once, so localUfrag and localPwd return the new values before the ICE thread
        // applies them.
        mLocalUfrag = ufrag;
        mLocalPwd = pwd;
    }
    post ([this, ufrag = std::move (ufrag), pwd = std::move (pwd)]
          { nice_agent_set_local_credentials (mAgent, mStream, ufrag.c_str(), pwd.c_str()); });
}

void IceAgent::gatherCandidates (std::vector<IceServer> extraServers)
{
    // Configured servers come first, then the extra ones for this call.
    auto servers = mSettings.iceServers;
    servers.insert (servers.end(), extraServers.begin(), extraServers.end());
    post ([this, servers = std::move (servers)]() mutable { startGathering (std::move (servers)); });
}

void IceAgent::startGathering (std::vector<IceServer> servers)
{
    // Only the first call gathers; server lists passed later are ignored.
    if (mGatheringStarted)
        return;
    mGatheringStarted = true;
    mPendingServers = std::move (servers);
    mResolveIndex = 0;
    resolveNext();
}

void IceAgent::resolveNext()
{
    // Servers are resolved one at a time: numeric hosts are handled in this loop, and a name
    // lookup returns from it and resumes it from its callback. onResolved advances mResolveIndex,
    // which is why continue moves to the next server.
    while (mResolveIndex < mPendingServers.size())
    {
        const auto& server = mPendingServers[mResolveIndex];
        if (isNumericAddress (server.hostname))
        {
            onResolved (server.hostname, server.hostname);
            continue;
        }
        // Asynchronous, so that a slow DNS server never holds up the ICE thread (or close()).
        g_resolver_lookup_by_name_async (
            g_resolver_get_default(), server.hostname.c_str(), mCancellable,
            [] (GObject* resolver, GAsyncResult* result, gpointer data)
            {
                GError* error = nullptr;
                GList* addresses = g_resolver_lookup_by_name_finish (G_RESOLVER (resolver), result, &error);
                if (error && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                {
                    g_error_free (error);
                    return; // the agent is shutting down
                }
                auto* self = static_cast<IceAgent*> (data);
                std::string address;
                for (GList* item = addresses; item; item = item->next)
                {
                    auto* inet = G_INET_ADDRESS (item->data);
                    gchar* text = g_inet_address_to_string (inet);
                    const bool ipv4 = g_inet_address_get_family (inet) == G_SOCKET_FAMILY_IPV4;
                    // Keeps the first address, replaced by the first IPv4 one if there is one. For
                    // the list [v6a, v4b, v4c] the result is v4b.
                    if (address.empty() || ipv4)
                        address = text;
                    g_free (text);
                    if (ipv4)
                        break;
                }
                // mResolveIndex still points at this server, because only onResolved advances it.
                const auto host = self->mPendingServers[self->mResolveIndex].hostname;
                if (error)
                {
                    RTC_LOG (Warning) << "Cannot resolve ICE server " << host << ": " << error->message;
                    g_error_free (error);
                }
                g_resolver_free_addresses (addresses);
                // A failed lookup leaves address empty, and onResolved then skips the server.
                self->onResolved (host, address);
                self->resolveNext();
            },
            this);
        return;
    }
    // Reached when every server has been handled, including when the list was empty.
    configureServersAndGather();
}

void IceAgent::onResolved (const std::string& host, const std::string& address)
{
    // Pairs the server with its numeric address for configureServersAndGather.
    if (! address.empty())
        mResolvedServers.emplace_back (mPendingServers[mResolveIndex], address);
    else
        RTC_LOG (Warning) << "Skipping ICE server " << host << ": no address";
    ++mResolveIndex;
}

void IceAgent::addLocalAddress (const std::string& text)
{
    NiceAddress address;
    nice_address_init (&address);
    // Text that libnice cannot parse is ignored.
    if (nice_address_set_from_string (&address, text.c_str()))
        nice_agent_add_local_address (mAgent, &address);
}

void IceAgent::configureServersAndGather()
{
    bool haveStun = false;
    // A loopback socket is already present when a host address is loopback or when a bind address
    // is given; in the latter case no loopback address is added.
    bool loopbackAdded = mHostsOnLoopbackOnly || mSettings.bindAddress.has_value();
    for (const auto& [server, address] : mResolvedServers)
    {
        // libnice pins each host socket to its interface, so a server on this machine's loopback (as in
        // tests, or a relay running beside the plug-in) is reachable only from a loopback socket. The host
        // candidates of that socket are kept to ourselves.
        if (isLoopback (address) && ! loopbackAdded)
        {
            // The family follows the server's address: no colon means IPv4.
            addLocalAddress (address.find (':') == std::string::npos ? "127.0.0.1" : "::1");
            loopbackAdded = true;
        }

        // libnice takes a single STUN server, so later ones are skipped.
        if (server.type == IceServer::Type::Stun)
        {
            if (haveStun)
            {
                RTC_LOG (Info) << "Only the first STUN server is used; skipping " << server.hostname;
                continue;
            }
            haveStun = true;
            g_object_set (mAgent, "stun-server", address.c_str(), "stun-server-port", unsigned (server.port),
                          nullptr);
            continue;
        }
        auto relayAddress = address;
        auto relayPort = server.port;
        auto relayType = niceRelayType (server.relayType);
        if (server.relayType == IceServer::RelayType::TurnTls)
        {
            try
            {
                // A TURN-over-TLS server is reached through a local tunnel. If the tunnel cannot
                // be set up, the constructor throws and the server is skipped.
                mTlsTunnels.push_back (std::make_unique<TlsTunnel> (server.hostname, address, server.port));
            }
            catch (const std::exception& e)
            {
                RTC_LOG (Warning) << "Skipping TURN server " << server.hostname << ": " << e.what();
                continue;
            }
            // libnice then sees a plain TURN-over-TCP server at the tunnel's local port.
            relayAddress = "127.0.0.1";
            relayPort = mTlsTunnels.back()->localPort();
            relayType = NICE_RELAY_TYPE_TURN_TCP;
        }
        if (! nice_agent_set_relay_info (mAgent, mStream, RtpComponent, relayAddress.c_str(), relayPort,
                                         server.username.c_str(), server.password.c_str(), relayType))
            RTC_LOG (Warning) << "TURN server " << server.hostname << " rejected by the ICE agent";
    }
    // The agent now holds the server settings, and gathering never starts a second time.
    mPendingServers.clear();
    mResolvedServers.clear();

    // When gathering cannot start, gathering done is reported at once.
    if (! nice_agent_gather_candidates (mAgent, mStream))
    {
        RTC_LOG (Error) << "ICE candidate gathering could not start (no usable local address or port)";
        if (mCallbacks.onGatheringDone)
            mCallbacks.onGatheringDone();
    }
}

void IceAgent::setRemoteCredentials (std::string ufrag, std::string pwd)
{
    post (
        [this, ufrag = std::move (ufrag), pwd = std::move (pwd)]
        {
            if (! nice_agent_set_remote_credentials (mAgent, mStream, ufrag.c_str(), pwd.c_str()))
                RTC_LOG (Warning) << "The ICE agent refused the remote credentials";
        });
}

bool IceAgent::addRemoteCandidate (const Candidate& candidate)
{
    // Only the RTP component is accepted; candidates for any other component are refused.
    if (candidate.component() != RtpComponent)
        return false;
    const auto transport = candidate.transportType();
    NiceCandidateTransport niceTransport = NICE_CANDIDATE_TRANSPORT_UDP;
    if (transport == Candidate::TransportType::TcpActive)
        niceTransport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
    else if (transport == Candidate::TransportType::TcpPassive)
        niceTransport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
    else if (transport == Candidate::TransportType::TcpSo)
        niceTransport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
    else if (transport != Candidate::TransportType::Udp)
        return false;
    // TCP candidates are refused unless ICE-TCP is enabled in the settings.
    if (niceTransport != NICE_CANDIDATE_TRANSPORT_UDP && ! mSettings.enableIceTcp)
        return false;
    // Candidates whose address is not yet resolved are refused, so address() and port() below hold
    // values.
    if (! candidate.isResolved())
        return false;

    // Host is the default for every type not listed below.
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    switch (candidate.type())
    {
    case Candidate::Type::ServerReflexive:
        type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
        break;
    case Candidate::Type::PeerReflexive:
        type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
        break;
    case Candidate::Type::Relayed:
        type = NICE_CANDIDATE_TYPE_RELAYED;
        break;
    default:
        break;
    }

    NiceCandidate* nice = nice_candidate_new (type);
    nice->transport = niceTransport;
    nice->component_id = RtpComponent;
    nice->priority = candidate.priority();
    // g_strlcpy cuts a longer foundation to the buffer's size.
    g_strlcpy (nice->foundation, candidate.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (! nice_address_set_from_string (&nice->addr, candidate.address()->c_str()))
    {
        nice_candidate_free (nice);
        return false;
    }
    nice_address_set_port (&nice->addr, *candidate.port());
    // Only a numeric related address is used; its port defaults to 0.
    if (const auto related = candidate.relatedAddress(); related && isNumericAddress (*related))
    {
        nice_address_set_from_string (&nice->base_addr, related->c_str());
        nice_address_set_port (&nice->base_addr, candidate.relatedPort().value_or (0));
    }

    // The copyable lambda shares ownership, so the candidate is freed when the last copy goes,
    // even if the task is dropped after shutdown.
    std::shared_ptr<NiceCandidate> owned (nice, nice_candidate_free);
    post (
        [this, owned]
        {
            owned->stream_id = mStream;
            GSList* list = g_slist_append (nullptr, owned.get());
            if (nice_agent_set_remote_candidates (mAgent, mStream, RtpComponent, list) < 1)
                RTC_LOG (Info) << "The ICE agent did not take a remote candidate";
            g_slist_free (list);
        });
    return true;
}

void IceAgent::setRemoteGatheringDone()
{
    post ([this] { nice_agent_peer_candidate_gathering_done (mAgent, mStream); });
}

bool IceAgent::send (const std::byte* data, std::size_t size)
{
    // Empty datagrams and those above 65535 bytes are refused, and so is every send before the
    // agent exists.
    if (! mAgent || size == 0 || size > 65535)
        return false;
    {
        std::lock_guard lock (mDirectRouteMutex);
        if (mDirectSocket >= 0)
        {
            ssize_t sent = 0;
            // Retried only when a signal interrupts the call.
            do
                sent = ::sendto (mDirectSocket, data, size, MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*> (&mDirectDestination),
                                 static_cast<socklen_t> (mDirectDestinationLength));
            while (sent < 0 && errno == EINTR);
            if (sent == static_cast<ssize_t> (size))
                return true;
            // A full socket buffer loses the datagram like the network would; anything else hands the
            // packet to libnice, which knows more.
            if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
        }
    }
    // Returns true only when libnice takes every byte.
    return nice_agent_send (mAgent, mStream, RtpComponent, static_cast<guint> (size),
                            reinterpret_cast<const gchar*> (data)) == static_cast<gint> (size);
}

void IceAgent::setDirectRoute (int socket, const sockaddr_storage* destination, unsigned length)
{
    int oldSocket = -1;
    {
        std::lock_guard lock (mDirectRouteMutex);
        // The old descriptor is closed after the lock is released. By then send can no longer pick
        // it up, since it reads mDirectSocket under the same lock.
        oldSocket = std::exchange (mDirectSocket, socket);
        // A negative socket clears the route's destination.
        mDirectDestination = socket >= 0 && destination ? *destination : sockaddr_storage{};
        mDirectDestinationLength = socket >= 0 && destination ? length : 0;
    }
    if (oldSocket >= 0)
        ::close (oldSocket);
}

void IceAgent::onSelectedPair (NiceAgent* agent, unsigned stream, unsigned component, void* local,
                               void* remote, void* data)
{
    auto* self = static_cast<IceAgent*> (data);
    const auto& localCandidate = *static_cast<NiceCandidate*> (local);
    const auto& remoteCandidate = *static_cast<NiceCandidate*> (remote);
    RTC_LOG (Info) << "ICE selected pair " << addressText (localCandidate.addr) << ':'
                   << nice_address_get_port (&localCandidate.addr) << " ("
                   << candidateTypeName (localCandidate.type) << ") -> " << addressText (remoteCandidate.addr)
                   << ':' << nice_address_get_port (&remoteCandidate.addr) << " ("
                   << candidateTypeName (remoteCandidate.type) << ')';
    int socket = -1;
    sockaddr_storage destination{};
    GSocket* selected = nullptr;
    // A direct route is set up only for a non-relayed UDP pair. Relayed and TCP traffic stays with
    // libnice, which frames it.
    if (localCandidate.type != NICE_CANDIDATE_TYPE_RELAYED &&
        localCandidate.transport == NICE_CANDIDATE_TRANSPORT_UDP &&
        remoteCandidate.transport == NICE_CANDIDATE_TRANSPORT_UDP)
    {
        nice_address_copy_to_sockaddr (&remoteCandidate.addr, reinterpret_cast<sockaddr*> (&destination));
        // A destination of any other family gives no route.
        const bool usable = destination.ss_family == AF_INET || destination.ss_family == AF_INET6;
        selected = nice_agent_get_selected_socket (agent, stream, component);
        // A duplicate of our own, so that libnice closing its socket can never leave us sending on a
        // descriptor number that something else has opened since.
        if (selected && usable && g_socket_get_fd (selected) >= 0)
            socket = ::fcntl (g_socket_get_fd (selected), F_DUPFD_CLOEXEC, 0);
        // Without a usable destination the socket is dropped, so watching falls back to all the
        // component's sockets and any sender.
        if (selected && ! usable)
        {
            g_object_unref (selected);
            selected = nullptr;
        }
    }
    // The poll watches libnice's own descriptor, where the peer's datagrams arrive.
    self->watchSelectedPair (selected, destination);
    if (selected)
        g_object_unref (selected);
    // The address length follows the destination's family.
    const auto length = destination.ss_family == AF_INET6 ? sizeof (sockaddr_in6) : sizeof (sockaddr_in);
    // A socket of -1, as for relayed or TCP pairs, clears any earlier route.
    self->setDirectRoute (socket, &destination, static_cast<unsigned> (length));
}

void IceAgent::watchSelectedPair (GSocket* directSocket, const sockaddr_storage& peer)
{
    // The watch fields are written here and read in notePeerTraffic, both on the ICE thread, so
    // they take no lock.
    mWatchedFds.clear();
    // Without a direct socket the sender cannot be compared, so any readable watched socket counts
    // as the peer's traffic.
    mWatchAnySource = directSocket == nullptr;
    mWatchedPeer = peer;
    if (directSocket)
    {
        mWatchedFds.push_back (g_socket_get_fd (directSocket));
        return;
    }
    // Relayed or TCP: the peer's datagrams arrive wrapped, on one of the component's sockets.
    if (GPtrArray* sockets = nice_agent_get_sockets (mAgent, mStream, RtpComponent))
    {
        for (guint i = 0; i < sockets->len; ++i)
            mWatchedFds.push_back (g_socket_get_fd (static_cast<GSocket*> (g_ptr_array_index (sockets, i))));
        g_ptr_array_unref (sockets);
    }
}

int IceAgent::pollAndWatch (GPollFD* fds, unsigned count, int timeout)
{
    // pollingAgent is set only on the ICE thread, so polls on other threads just poll.
    const auto ready = g_poll (fds, count, timeout);
    if (ready > 0 && pollingAgent)
        pollingAgent->notePeerTraffic (fds, count);
    return ready;
}

void IceAgent::notePeerTraffic (const GPollFD* fds, unsigned count) const
{
    if (mWatchedFds.empty() || ! mCallbacks.onPeerTraffic)
        return;
    for (unsigned i = 0; i < count; ++i)
    {
        // Only readable descriptors that belong to the watched set are considered.
        if ((fds[i].revents & G_IO_IN) == 0 ||
            std::find (mWatchedFds.begin(), mWatchedFds.end(), fds[i].fd) == mWatchedFds.end())
            continue;
        sockaddr_storage sender{};
        // Compares the sender of the queued datagram with the selected peer's address.
        if (mWatchAnySource || (nextSender (fds[i].fd, sender) && sameAddress (sender, mWatchedPeer)))
        {
            mCallbacks.onPeerTraffic();
            // Reported at most once per poll.
            return;
        }
    }
}

// Returns false before a pair is selected or before the agent exists; on success both strings are
// overwritten.
bool IceAgent::selectedPair (std::string& local, std::string& remote) const
{
    NiceCandidate* localCandidate = nullptr;
    NiceCandidate* remoteCandidate = nullptr;
    if (! mAgent ||
        ! nice_agent_get_selected_pair (mAgent, mStream, RtpComponent, &localCandidate, &remoteCandidate))
        return false;
    local = formatCandidate (*localCandidate);
    remote = formatCandidate (*remoteCandidate);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// libnice signals, all on the ICE thread

void IceAgent::onNewCandidate (NiceAgent*, void* candidate, void* data)
{
    auto* self = static_cast<IceAgent*> (data);
    const auto& nice = *static_cast<NiceCandidate*> (candidate);
    // With relayOnly, only relayed candidates are announced.
    if (self->mSettings.relayOnly && nice.type != NICE_CANDIDATE_TYPE_RELAYED)
        return;
    // Loopback host candidates stay private unless loopback is among the added host addresses.
    if (nice.type == NICE_CANDIDATE_TYPE_HOST && ! self->mHostsOnLoopbackOnly &&
        isLoopback (addressText (nice.addr)))
        return;
    const auto text = formatCandidate (nice);
    RTC_LOG (Debug) << "Local ICE candidate: " << text;
    if (self->mCallbacks.onLocalCandidate)
        self->mCallbacks.onLocalCandidate (text);
}

void IceAgent::onGatheringDone (NiceAgent*, unsigned, void* data)
{
    auto* self = static_cast<IceAgent*> (data);
    RTC_LOG (Debug) << "ICE gathering done";
    if (self->mCallbacks.onGatheringDone)
        self->mCallbacks.onGatheringDone();
}

void IceAgent::onComponentState (NiceAgent*, unsigned, unsigned, unsigned state, void* data)
{
    auto* self = static_cast<IceAgent*> (data);
    RTC_LOG (Debug) << "ICE component state "
                    << nice_component_state_to_string (static_cast<NiceComponentState> (state));
    // Connecting moves New to Checking only, so a later Connecting signal after Connected or
    // Failed keeps the current state.
    State next = self->mState;
    switch (static_cast<NiceComponentState> (state))
    {
    case NICE_COMPONENT_STATE_CONNECTING:
        if (self->mState == State::New)
            next = State::Checking;
        break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
        next = State::Connected;
        break;
    case NICE_COMPONENT_STATE_FAILED:
        next = State::Failed;
        self->setDirectRoute (-1); // consent is gone: nothing more may be sent
        break;
    default:
        break;
    }
    // Unchanged states are not reported.
    if (next == self->mState)
        return;
    self->mState = next;
    RTC_LOG (Info) << "ICE state " << toString (next);
    if (self->mCallbacks.onStateChange)
        self->mCallbacks.onStateChange (next);
}

void IceAgent::onReceive (NiceAgent*, unsigned, unsigned, unsigned size, char* data, void* self)
{
    auto* agent = static_cast<IceAgent*> (self);
    // Empty datagrams are not forwarded.
    if (agent->mCallbacks.onDatagram && size > 0)
        agent->mCallbacks.onDatagram (reinterpret_cast<const std::byte*> (data), size);
}

} // namespace rtc::impl
