// Relayed connections through coturn, started by the test on 127.0.0.1 inside the test's own network
// namespace (see CMakeLists.txt).

#include "BrowserHarness.hpp"
#include "TestCertificates.hpp"
#include "tlstunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace
{

using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;

// These are the standard TURN and TURN-over-TLS ports. The test's coturn listens on both, on
// loopback only.
constexpr std::uint16_t TurnPort = 3478;
constexpr std::uint16_t TurnTlsPort = 5349;
// This is the single long-term-credential user that coturn is started with through `--user`. The
// wrong-credentials test replaces only the password.
constexpr const char* TurnUser = "orvane";
constexpr const char* TurnPassword = "relay-test-secret";

// Tries a TCP connect to the loopback port and reports whether it succeeded. The socket is closed
// either way, so repeated polling does not pile up descriptors.
bool acceptsConnections (std::uint16_t port)
{
    const int sock = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    const bool ok = connect (sock, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    close (sock);
    return ok;
}

/** coturn with one static long-term-credential user, relaying between loopback addresses. */
class Coturn
{
public:
    // Writes a fresh localhost certificate and key into the temporary directory for the TLS
    // listener, then starts turnserver on loopback with relaying between loopback peers allowed.
    // It waits until both ports accept TCP connections. The wait fails with coturn's log if the
    // process exits or 10 seconds pass, polling every 20 ms.
    Coturn()
    {
        const auto pem = rtc::test::makeServerCertificate ("localhost");
        std::ofstream (mDirectory.path() / "cert.pem") << pem.certificate;
        std::ofstream (mDirectory.path() / "key.pem") << pem.key;
        mProcess = std::make_unique<rtc::test::ChildProcess> (
            std::vector<std::string>{"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string (TurnPort),
                                     "--tls-listening-port=" + std::to_string (TurnTlsPort),
                                     "--cert=" + (mDirectory.path() / "cert.pem").string(),
                                     "--pkey=" + (mDirectory.path() / "key.pem").string(),
                                     "--allow-loopback-peers", "--lt-cred-mech", "--fingerprint",
                                     "--realm=orvane.test",
                                     std::string ("--user=") + TurnUser + ":" + TurnPassword,
                                     "--userdb=" + (mDirectory.path() / "turndb").string(),
                                     "--pidfile=" + (mDirectory.path() / "turnserver.pid").string(),
                                     "--no-cli", "--no-dtls", "--simple-log", "--log-file=stdout"},
            mDirectory.path() / "turnserver.log");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (! acceptsConnections (TurnPort) || ! acceptsConnections (TurnTlsPort))
        {
            if (std::chrono::steady_clock::now() > deadline || ! mProcess->running())
                throw std::runtime_error ("coturn did not start:\n" + log());
            std::this_thread::sleep_for (20ms);
        }
    }

    std::string log() const { return rtc::test::readFile (mDirectory.path() / "turnserver.log"); }
    // Returns the path of the certificate file rather than its PEM text; the tests pass this path
    // to `addTrustedTurnCertificatesForTesting`.
    std::string certificate() const { return (mDirectory.path() / "cert.pem").string(); }

private:
    // Declared before `mProcess`, so the directory exists when the constructor runs. Because
    // members are destroyed in reverse order of declaration, the process object is destroyed
    // before the directory.
    rtc::test::TemporaryDirectory mDirectory;
    std::unique_ptr<rtc::test::ChildProcess> mProcess;
};

// Restricts ICE to relay candidates through the one given server, and uses the shared
// manager-style certificate for DTLS.
rtc::Configuration relayOnly (rtc::IceServer server)
{
    rtc::Configuration config;
    config.iceServers.push_back (std::move (server));
    config.iceTransportPolicy = rtc::TransportPolicy::Relay;
    config.certificatePemFile = rtc::test::managerStyleCertificate().certificate;
    config.keyPemFile = rtc::test::managerStyleCertificate().key;
    return config;
}

struct RelayCase
{
    const char* name;
    const char* host;
    // Chooses both the transport to the relay and, through `TurnTlsPort` or `TurnPort`, the port
    // the tests connect to.
    rtc::IceServer::RelayType type;
};

class RelayGathering : public testing::TestWithParam<RelayCase>
{
};

TEST_P (RelayGathering, RelayOnlyPolicyYieldsOnlyRelayCandidates)
{
    Coturn coturn;
    const auto& relay = GetParam();
    rtc::test::StreamingPeer peer (relayOnly (
        rtc::IceServer (relay.host, relay.type == rtc::IceServer::RelayType::TurnTls ? TurnTlsPort : TurnPort,
                        TurnUser, TurnPassword, relay.type)));
    ASSERT_TRUE (peer.offer (10s));
    const auto candidates = peer.localCandidates();
    ASSERT_FALSE (candidates.empty()) << coturn.log();
    for (const auto& text : candidates)
    {
        EXPECT_NE (text.find (" typ relay"), std::string::npos) << text;
        const rtc::Candidate candidate (text);
        EXPECT_EQ (candidate.type(), rtc::Candidate::Type::Relayed);
        EXPECT_EQ (candidate.address(), "127.0.0.1") << "coturn relays from --relay-ip";
        EXPECT_EQ (candidate.transportType(), rtc::Candidate::TransportType::Udp);
    }
}

INSTANTIATE_TEST_SUITE_P (Transports, RelayGathering,
                          testing::Values (RelayCase{"Udp", "127.0.0.1", rtc::IceServer::RelayType::TurnUdp},
                                           RelayCase{"Tcp", "127.0.0.1", rtc::IceServer::RelayType::TurnTcp},
                                           RelayCase{"UdpByHostName", "localhost",
                                                     rtc::IceServer::RelayType::TurnUdp}),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (RelayOverTls, RelayCandidatesThroughATrustedServerNamedInItsCertificate)
{
    Coturn coturn;
    // Each `Coturn` generates a new certificate, so it is trusted here before the peer connects.
    // The server is named "localhost", matching the certificate's subjectAltName.
    rtc::impl::addTrustedTurnCertificatesForTesting (coturn.certificate());
    auto config = relayOnly (rtc::IceServer ("localhost", TurnTlsPort, TurnUser, TurnPassword,
                                             rtc::IceServer::RelayType::TurnTls));
    rtc::test::StreamingPeer tlsPeer (config);
    ASSERT_TRUE (tlsPeer.offer (15s));
    const auto candidates = tlsPeer.localCandidates();
    ASSERT_FALSE (candidates.empty()) << coturn.log();
    for (const auto& text : candidates)
        EXPECT_NE (text.find (" typ relay"), std::string::npos) << text;
    // A match on "TLS" in coturn's log shows the connection really went over the TLS listener.
    EXPECT_NE (coturn.log().find ("TLS"), std::string::npos) << "the relay should have seen a TLS client";
}

TEST (RelayOverTls, NoRelayWhenTheCertificateDoesNotNameTheServer)
{
    Coturn coturn;
    rtc::impl::addTrustedTurnCertificatesForTesting (coturn.certificate());
    rtc::test::StreamingPeer peer (relayOnly (rtc::IceServer (
        "127.0.0.1", TurnTlsPort, TurnUser, TurnPassword, rtc::IceServer::RelayType::TurnTls)));
    ASSERT_TRUE (peer.offer (10s)) << "a relay that fails verification must not hold up gathering";
    EXPECT_TRUE (peer.localCandidates().empty()) << "the certificate names localhost, not 127.0.0.1";
}

TEST (RelayOverTls, NoRelayWhenTheCertificateIsNotTrusted)
{
    Coturn coturn;
    // This test's coturn has a freshly made certificate that is never added to the trusted set, so
    // no relay candidate may appear.
    rtc::test::StreamingPeer peer (relayOnly (rtc::IceServer (
        "localhost", TurnTlsPort, TurnUser, TurnPassword, rtc::IceServer::RelayType::TurnTls)));
    ASSERT_TRUE (peer.offer (15s));
    EXPECT_TRUE (peer.localCandidates().empty());
}

TEST (RelayGathering, WrongCredentialsYieldNoRelayCandidateButGatheringStillCompletes)
{
    Coturn coturn;
    rtc::test::StreamingPeer peer (relayOnly (
        rtc::IceServer ("127.0.0.1", TurnPort, TurnUser, "wrong", rtc::IceServer::RelayType::TurnUdp)));
    ASSERT_TRUE (peer.offer (15s));
    EXPECT_TRUE (peer.localCandidates().empty());
}

TEST (RelayGathering, AllPolicyWithStunAndTurnKeepsHostCandidatesToo)
{
    Coturn coturn;
    auto config = relayOnly (rtc::IceServer ("127.0.0.1", TurnPort, TurnUser, TurnPassword));
    // Widens the policy back to All and adds a STUN server on coturn's port. Host candidates must
    // then appear alongside at least one relay candidate.
    config.iceTransportPolicy = rtc::TransportPolicy::All;
    config.iceServers.emplace_back ("stun:127.0.0.1:" + std::to_string (TurnPort));
    rtc::test::StreamingPeer peer (config);
    ASSERT_TRUE (peer.offer (10s));
    const auto candidates = peer.localCandidates();
    // Counts the candidate strings that contain the given type marker.
    const auto count = [&] (const char* type)
    {
        return std::count_if (candidates.begin(), candidates.end(),
                              [&] (const std::string& c) { return c.find (type) != std::string::npos; });
    };
    EXPECT_GE (count (" typ host"), 2);
    EXPECT_GE (count (" typ relay"), 1);
}

class RelayedStream : public testing::TestWithParam<RelayCase>
{
};

TEST_P (RelayedStream, ChromiumHearsTheTonesThroughCoturn)
{
    Coturn coturn;
    // Trust is added in every case, though only the TLS case uses it.
    rtc::impl::addTrustedTurnCertificatesForTesting (coturn.certificate());
    const auto& relay = GetParam();
    // The TLS case connects by "localhost" so that its name matches the certificate.
    const auto port = relay.type == rtc::IceServer::RelayType::TurnTls ? TurnTlsPort : TurnPort;
    rtc::test::StreamingPeer peer (
        relayOnly (rtc::IceServer (relay.host, port, TurnUser, TurnPassword, relay.type)));
    ASSERT_TRUE (peer.offer (10s));
    for (const auto& candidate : peer.localCandidates())
        ASSERT_NE (candidate.find (" typ relay"), std::string::npos) << candidate;

    rtc::test::PageServer server (RTC_TEST_PAGE_DIR);
    auto offer = peer.offerJson();
    offer["candidatesInside"] = false;
    offer["toneTimeoutMs"] = 8000;
    offer["statsAfterMs"] = 3000;
    // The browser is also forced to relay, always through coturn's plain UDP port, so both ends of
    // the selected pair must be relay candidates.
    offer["iceTransportPolicy"] = "relay";
    offer["iceServers"] = nlohmann::json::array ({{{"urls", "turn:127.0.0.1:" + std::to_string (TurnPort)},
                                                   {"username", TurnUser},
                                                   {"credential", TurnPassword}}});
    server.setOffer (offer);
    rtc::test::Chromium browser (server.url(), false);
    // Gathers the page's log lines and coturn's log to print with any failing assertion.
    const auto diagnostics = [&]
    {
        std::ostringstream out;
        for (const auto& line : server.log())
            out << "page: " << line << "\n";
        return out.str() + "coturn:\n" + coturn.log();
    };

    const auto answer = server.waitFor ("/answer", 20s);
    ASSERT_TRUE (answer) << diagnostics();
    ASSERT_NO_THROW (peer.applyAnswer (*answer));
    ASSERT_TRUE (peer.waitForState (State::Connected, 15s)) << diagnostics();
    peer.startStreaming();

    const auto tones = server.waitFor ("/tones", 15s);
    ASSERT_TRUE (tones) << diagnostics();
    EXPECT_TRUE (tones->at ("ok").get<bool>())
        << "THE TONES DID NOT ARRIVE THROUGH THE RELAY: " << tones->dump();
    const auto stats = server.waitFor ("/stats", 15s);
    // Streaming is stopped before the stats assertion, so it ends even when the stats never
    // arrive.
    peer.stopStreaming();
    ASSERT_TRUE (stats) << diagnostics();
    EXPECT_EQ (stats->at ("inbound").at ("packetsLost").get<int>(), 0) << stats->dump (2);
    EXPECT_EQ (stats->at ("pair").at ("local").get<std::string>(), "relay") << stats->dump (2);
    EXPECT_EQ (stats->at ("pair").at ("remote").get<std::string>(), "relay") << stats->dump (2);

    rtc::Candidate local;
    rtc::Candidate remote;
    // Checks on our own side too that the selected local candidate is relayed.
    ASSERT_TRUE (peer.peerConnection().getSelectedCandidatePair (&local, &remote));
    EXPECT_EQ (local.type(), rtc::Candidate::Type::Relayed) << local.candidate();
}

INSTANTIATE_TEST_SUITE_P (OurRelayTransport, RelayedStream,
                          testing::Values (RelayCase{"Udp", "127.0.0.1", rtc::IceServer::RelayType::TurnUdp},
                                           RelayCase{"Tls", "localhost", rtc::IceServer::RelayType::TurnTls}),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
