/*
 * Runs two DtlsTransport endpoints against each other without a network. Each endpoint's send
 * callback appends datagrams to the other's inbox, and pump() delivers them and fires due
 * retransmission timers until both sides have connected or failed. The tests call connect() for
 * both endpoints, then start(), then pump(). They cover matching SRTP keys, a fingerprint mismatch
 * on either side, a lost first flight, close_notify after a stray datagram, and
 * Certificate::fromPem with plain and encrypted keys.
 */
#include "TestCertificates.hpp"
#include "certificate.hpp"
#include "dtlstransport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using rtc::impl::Certificate;
using rtc::impl::DtlsTransport;
using rtc::impl::SrtpKeys;

/** One side of a DTLS association whose datagrams travel through in-memory queues. */
struct Endpoint
{
    // Fields below are written only by the callbacks set in connect(): keys by onConnected,
    // failure by onFailed, closedByPeer by onClosed.
    std::shared_ptr<Certificate> certificate;
    std::unique_ptr<DtlsTransport> dtls;
    std::deque<rtc::binary> inbox;
    std::optional<SrtpKeys> keys;
    std::string failure;
    bool closedByPeer = false;
    // Counts every send call, including the dropped ones.
    int sent = 0;
    int dropFirst = 0; // datagrams of ours to lose

    // True once the handshake has ended either way, with keys or with a failure reason.
    bool settled() const { return keys || ! failure.empty(); }
};

// The callbacks capture both Endpoints by reference, so both must outlive `dtls`; in the fixture
// they are members. `expected` is the fingerprint the peer's certificate must match, and isClient
// picks the handshake role.
void connect (Endpoint& self, Endpoint& peer, const rtc::CertificateFingerprint& expected, bool isClient)
{
    DtlsTransport::Callbacks callbacks;
    callbacks.send = [&self, &peer] (const std::byte* data, std::size_t size)
    {
        // The post-increment compares the old count. With dropFirst 1, the first call sees 0 < 1
        // and drops the datagram, while the second sees 1 < 1 and delivers it. Returning true
        // makes a dropped datagram look sent.
        if (self.sent++ < self.dropFirst)
            return true;
        peer.inbox.emplace_back (data, data + size);
        return true;
    };
    callbacks.onConnected = [&self] (const SrtpKeys& keys) { self.keys = keys; };
    callbacks.onFailed = [&self] (const std::string& reason) { self.failure = reason; };
    callbacks.onClosed = [&self] { self.closedByPeer = true; };
    self.dtls =
        std::make_unique<DtlsTransport> (self.certificate, expected, isClient, 1200, std::move (callbacks));
}

/** Delivers datagrams and fires retransmission timers until both sides have connected or failed. */
void pump (Endpoint& a, Endpoint& b, std::chrono::milliseconds limit = 5s)
{
    // Returns at the deadline even when unsettled, leaving the tests' assertions to report the
    // outcome.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        bool delivered = false;
        // Drains both inboxes completely. Handling a datagram can queue replies into the other
        // inbox, which are taken up in the next round.
        for (auto* endpoint : {&a, &b})
            while (! endpoint->inbox.empty())
            {
                auto datagram = std::move (endpoint->inbox.front());
                endpoint->inbox.pop_front();
                endpoint->dtls->handleDatagram (datagram.data(), datagram.size());
                delivered = true;
            }
        // Returns only when both sides have settled and nothing is still in flight, so final
        // alerts are delivered first.
        if (a.settled() && b.settled() && a.inbox.empty() && b.inbox.empty())
            return;
        // Timers are checked only in a round that delivered nothing, so retransmission runs only
        // when traffic has stopped.
        if (delivered)
            continue;
        for (auto* endpoint : {&a, &b})
            if (auto timeout = endpoint->dtls->nextTimeout(); timeout && *timeout == 0ms)
                endpoint->dtls->handleTimeout();
        std::this_thread::sleep_for (5ms);
    }
}

class DtlsHandshake : public testing::Test
{
protected:
    // The client loads the fixed PEM pair and the server generates a certificate, so both ways of
    // getting a certificate take part in each handshake.
    void SetUp() override
    {
        const auto& pem = rtc::test::managerStyleCertificate();
        client.certificate = Certificate::fromPem (pem.certificate, pem.key, std::nullopt);
        server.certificate = Certificate::generate();
    }

    Endpoint client;
    Endpoint server;
};

// Each side's local key must equal the other's remote key, and the two directions must differ.
TEST_F (DtlsHandshake, BothSidesDeriveMatchingSrtpKeysAndPreferGcm)
{
    connect (client, server, server.certificate->fingerprint(), true);
    connect (server, client, client.certificate->fingerprint(), false);
    client.dtls->start();
    server.dtls->start();
    pump (client, server);

    ASSERT_TRUE (client.keys) << client.failure;
    ASSERT_TRUE (server.keys) << server.failure;
    EXPECT_EQ (client.dtls->state(), DtlsTransport::State::Connected);
    EXPECT_EQ (client.keys->profile, rtc::impl::SrtpProfile::AeadAes128Gcm);
    EXPECT_EQ (client.keys->local.size(), 28u);
    EXPECT_EQ (client.keys->local, server.keys->remote);
    EXPECT_EQ (client.keys->remote, server.keys->local);
    EXPECT_NE (client.keys->local, client.keys->remote);
}

// The server is told to expect the fingerprint of a certificate the client does not hold. The pump
// is limited to 3 s because neither side will reach keys.
TEST_F (DtlsHandshake, ServerRejectsAClientWhoseCertificateIsNotTheAnnouncedOne)
{
    const auto impostor = Certificate::generate();
    connect (client, server, server.certificate->fingerprint(), true);
    connect (server, client, impostor->fingerprint(), false);
    client.dtls->start();
    server.dtls->start();
    pump (client, server, 3s);

    EXPECT_FALSE (server.keys);
    EXPECT_EQ (server.dtls->state(), DtlsTransport::State::Failed);
    EXPECT_NE (server.failure.find ("does not match"), std::string::npos) << server.failure;
    EXPECT_FALSE (client.keys) << "the client learns of the rejection through the alert";
}

// The mirror case: the client expects a fingerprint that the server's certificate does not have,
// and neither side may derive keys.
TEST_F (DtlsHandshake, ClientRejectsAServerWhoseCertificateIsNotTheAnnouncedOne)
{
    const auto impostor = Certificate::generate();
    connect (client, server, impostor->fingerprint(), true);
    connect (server, client, client.certificate->fingerprint(), false);
    client.dtls->start();
    server.dtls->start();
    pump (client, server, 3s);

    EXPECT_FALSE (client.keys);
    EXPECT_EQ (client.dtls->state(), DtlsTransport::State::Failed);
    EXPECT_NE (client.failure.find ("does not match"), std::string::npos) << client.failure;
    EXPECT_FALSE (server.keys);
}

// The client's first datagram is lost, so the handshake can only complete through a retransmission
// fired from pump()'s timer branch within 4 s.
TEST_F (DtlsHandshake, RetransmitsALostFirstFlight)
{
    client.dropFirst = 1;
    connect (client, server, server.certificate->fingerprint(), true);
    connect (server, client, client.certificate->fingerprint(), false);
    client.dtls->start();
    server.dtls->start();
    pump (client, server, 4s);
    ASSERT_TRUE (client.keys) << client.failure;
    EXPECT_TRUE (server.keys) << server.failure;
}

// The server is never started here, yet it still reaches keys, driven only by the client's
// datagrams.
TEST_F (DtlsHandshake, CloseNotifyReachesThePeerAndGarbageDoesNotHurt)
{
    connect (client, server, server.certificate->fingerprint(), true);
    connect (server, client, client.certificate->fingerprint(), false);
    client.dtls->start();
    pump (client, server);
    ASSERT_TRUE (server.keys);

    const rtc::binary garbage{std::byte{23}, std::byte{0xFE}, std::byte{0xFD}, std::byte{0}, std::byte{1},
                              std::byte{0},  std::byte{0},    std::byte{0},    std::byte{0}, std::byte{0},
                              std::byte{9},  std::byte{0},    std::byte{40},   std::byte{1}, std::byte{2}};
    // The datagram goes straight into the server, bypassing the inbox, and the connection must
    // stay Connected afterwards.
    server.dtls->handleDatagram (garbage.data(), garbage.size());
    EXPECT_EQ (server.dtls->state(), DtlsTransport::State::Connected)
        << "DTLS drops records it cannot authenticate";

    client.dtls->close();
    // Both sides are already settled, so pump() returns as soon as the close_notify has been
    // delivered and the inboxes are empty.
    pump (client, server, 200ms);
    EXPECT_TRUE (server.closedByPeer);
    EXPECT_EQ (server.dtls->state(), DtlsTransport::State::Closed);
}

// A matching pair loads. An encrypted key loads only with its password; a wrong or missing
// password throws. A key from another certificate, broken base64 and a path that does not exist
// each throw std::invalid_argument.
TEST (Certificate, LoadsPemTextAndAnEncryptedKeyAndRefusesMismatches)
{
    const auto& pem = rtc::test::managerStyleCertificate();
    const auto loaded = Certificate::fromPem (pem.certificate, pem.key, std::nullopt);
    EXPECT_TRUE (loaded->fingerprint().isValid());

    const auto encrypted = rtc::test::encryptKey (pem, "open sesame");
    EXPECT_NO_THROW (Certificate::fromPem (pem.certificate, encrypted, std::string ("open sesame")));
    EXPECT_THROW (Certificate::fromPem (pem.certificate, encrypted, std::string ("wrong")),
                  std::invalid_argument);
    EXPECT_THROW (Certificate::fromPem (pem.certificate, encrypted, std::nullopt), std::invalid_argument);

    const auto other = rtc::test::makeEcCertificate();
    EXPECT_THROW (Certificate::fromPem (pem.certificate, other.key, std::nullopt), std::invalid_argument);
    EXPECT_THROW (
        Certificate::fromPem ("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", pem.key,
                              std::nullopt),
        std::invalid_argument);
    EXPECT_THROW (Certificate::fromPem ("/nonexistent/certificate.pem", pem.key, std::nullopt),
                  std::invalid_argument);
}

} // namespace
