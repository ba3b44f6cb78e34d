/*
 * Table tests for IceServer: each URL in the parsed list must come out as the given type, host,
 * port, relay transport and credentials. The parts constructor must yield a TURN server, and each
 * malformed URL must make the URL constructor throw std::invalid_argument.
 */
#include "rtc/configuration.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{

using rtc::IceServer;

// One expected parse result for a URL string; relayType is compared only for TURN rows.
struct UrlCase
{
    const char* url;
    IceServer::Type type;
    const char* hostname;
    std::uint16_t port;
    IceServer::RelayType relayType;
    const char* username;
    const char* password;
};

class IceServerUrl : public testing::TestWithParam<UrlCase>
{
};

TEST_P (IceServerUrl, IsParsed)
{
    const auto& expected = GetParam();
    const IceServer server (std::string (expected.url));
    EXPECT_EQ (server.type, expected.type);
    EXPECT_EQ (server.hostname, expected.hostname);
    EXPECT_EQ (server.port, expected.port);
    // STUN rows carry TurnUdp only to fill the field, so the parser's relay type is not checked
    // for them.
    if (expected.type == IceServer::Type::Turn)
    {
        EXPECT_EQ (server.relayType, expected.relayType);
    }
    EXPECT_EQ (server.username, expected.username);
    EXPECT_EQ (server.password, expected.password);
}

// The rows fix the parser's defaults: port 3478 for stun: and turn: without a port, 5349 for
// turns:, and TurnTls for every turns: URL even with ?transport=tcp. Brackets are stripped from an
// IPv6 host, and percent escapes in the user info are decoded, so p%40ss becomes p@ss.
INSTANTIATE_TEST_SUITE_P (
    Rfc7064And7065, IceServerUrl,
    testing::Values (UrlCase{"stun:stun.example.invalid:19302", IceServer::Type::Stun, "stun.example.invalid",
                             19302, IceServer::RelayType::TurnUdp, "", ""},
                     UrlCase{"stun:127.0.0.1", IceServer::Type::Stun, "127.0.0.1", 3478,
                             IceServer::RelayType::TurnUdp, "", ""},
                     UrlCase{"turn:relay.example.invalid:3478", IceServer::Type::Turn,
                             "relay.example.invalid", 3478, IceServer::RelayType::TurnUdp, "", ""},
                     UrlCase{"turn:relay.example.invalid:3478?transport=tcp", IceServer::Type::Turn,
                             "relay.example.invalid", 3478, IceServer::RelayType::TurnTcp, "", ""},
                     UrlCase{"turn:relay.example.invalid?transport=udp", IceServer::Type::Turn,
                             "relay.example.invalid", 3478, IceServer::RelayType::TurnUdp, "", ""},
                     UrlCase{"turns:relay.example.invalid", IceServer::Type::Turn, "relay.example.invalid",
                             5349, IceServer::RelayType::TurnTls, "", ""},
                     UrlCase{"turns:relay.example.invalid:443?transport=tcp", IceServer::Type::Turn,
                             "relay.example.invalid", 443, IceServer::RelayType::TurnTls, "", ""},
                     UrlCase{"turn:user:p%40ss@[::1]:3478", IceServer::Type::Turn, "::1", 3478,
                             IceServer::RelayType::TurnUdp, "user", "p@ss"}));

// The parts constructor takes host, port, username, password and relay type, and must set the type
// to Turn by itself.
TEST (IceServer, TurnServerFromItsParts)
{
    const IceServer server ("127.0.0.1", 3478, "user", "secret", IceServer::RelayType::TurnTcp);
    EXPECT_EQ (server.type, IceServer::Type::Turn);
    EXPECT_EQ (server.hostname, "127.0.0.1");
    EXPECT_EQ (server.port, 3478);
    EXPECT_EQ (server.username, "user");
    EXPECT_EQ (server.password, "secret");
    EXPECT_EQ (server.relayType, IceServer::RelayType::TurnTcp);
}

class MalformedIceServerUrl : public testing::TestWithParam<const char*>
{
};

TEST_P (MalformedIceServerUrl, IsRejectedWithInvalidArgument)
{
    EXPECT_THROW (IceServer (std::string (GetParam())), std::invalid_argument);
}

// Rejected forms: empty text, no scheme, an unknown scheme, an empty host, ports 0, 70000 and
// 12ab, an unknown transport, an unclosed or trailed IPv6 bracket, and a truncated percent escape.
INSTANTIATE_TEST_SUITE_P (Inputs, MalformedIceServerUrl,
                          testing::Values ("", "relay.example.invalid:3478", "http://relay.example.invalid",
                                           "stun:", "turn::3478", "turn:host:0", "turn:host:70000",
                                           "turn:host:12ab", "turn:host:3478?transport=sctp", "turn:[::1",
                                           "turn:[::1]x", "turn:u%4@host"));

} // namespace
