#include "webrtc/IceServers.h"
#include "harness/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using Relay = rtc::IceServer::RelayType;

const rtc::IceServer fallback (iceservers::stunFallbackUrl ("127.0.0.1"));

struct UrlCase
{
    const char* name;
    const char* urls;
    bool adds;
    rtc::IceServer::Type type = rtc::IceServer::Type::Turn;
    const char* host = "";
    std::uint16_t port = 0;
    Relay relay = Relay::TurnUdp;
};

class IceServerUrl : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P (IceServerUrl, MakesTheExpectedEntry)
{
    const auto& url = GetParam();
    std::vector<rtc::IceServer> list;
    iceservers::parseIceServerUrl (url.urls, "user", "secret", list);

    if (! url.adds)
    {
        EXPECT_TRUE (list.empty());
        return;
    }
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].type, url.type);
    EXPECT_EQ (list[0].hostname, url.host);
    EXPECT_EQ (list[0].port, url.port);
    if (url.type == rtc::IceServer::Type::Turn)
    {
        EXPECT_EQ (list[0].relayType, url.relay);
        EXPECT_EQ (list[0].username, "user");
        EXPECT_EQ (list[0].password, "secret");
    }
}

INSTANTIATE_TEST_SUITE_P (
    Urls, IceServerUrl,
    ::testing::Values (UrlCase{"TurnsWithTcpQueryIsTls", "turns:relay.example.invalid:443?transport=tcp",
                               true, rtc::IceServer::Type::Turn, "relay.example.invalid", 443,
                               Relay::TurnTls},
                       UrlCase{"TurnWithTcpQuery", "turn:relay.example.invalid:3478?transport=tcp", true,
                               rtc::IceServer::Type::Turn, "relay.example.invalid", 3478, Relay::TurnTcp},
                       UrlCase{"TurnWithUdpQuery", "turn:relay.example.invalid:3478?transport=udp", true,
                               rtc::IceServer::Type::Turn, "relay.example.invalid", 3478, Relay::TurnUdp},
                       UrlCase{"PlainTurnIsUdp", "turn:relay.example.invalid:3478", true,
                               rtc::IceServer::Type::Turn, "relay.example.invalid", 3478, Relay::TurnUdp},
                       UrlCase{"StunFromTheWholeText", "stun:stun.example.invalid:3478", true,
                               rtc::IceServer::Type::Stun, "stun.example.invalid", 3478},
                       UrlCase{"PortWithLeadingSpaceAndTrailingText", "turn:relay.example.invalid: 3479xyz",
                               true, rtc::IceServer::Type::Turn, "relay.example.invalid", 3479,
                               Relay::TurnUdp},
                       UrlCase{"PortBeyond16BitsWraps", "turn:relay.example.invalid:68014", true,
                               rtc::IceServer::Type::Turn, "relay.example.invalid", 2478, Relay::TurnUdp},
                       UrlCase{"MissingPortAddsNothing", "turn:relay.example.invalid", false},
                       UrlCase{"PortCutByTheQueryAddsNothing", "turn:relay.example.invalid?x=1:3478", false},
                       UrlCase{"EmptyRestAddsNothing", "turn:", false},
                       // Entries a peer connection cannot use would make every admission fail.
                       UrlCase{"EmptyHostAddsNothing", "turn::3478", false},
                       UrlCase{"PortZeroAddsNothing", "turn:relay.example.invalid:0", false},
                       UrlCase{"PortWrappingToZeroAddsNothing", "turn:relay.example.invalid:65536", false},
                       UrlCase{"UnknownSchemeAddsNothing", "https://relay.example.invalid:443", false},
                       UrlCase{"SchemeIsCaseSensitive", "TURN:relay.example.invalid:3478", false}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (IceServerUrlErrors, PortsThatAreNotNumbersThrowWithTheQuotedMessages)
{
    std::vector<rtc::IceServer> list;
    try
    {
        iceservers::parseIceServerUrl ("turn:relay.example.invalid:abc", "", "", list);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ (e.what(), "invalid stoi argument");
    }
    try
    {
        iceservers::parseIceServerUrl ("turn:relay.example.invalid:99999999999", "", "", list);
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ (e.what(), "stoi argument out of range");
    }
    EXPECT_TRUE (list.empty());
}

TEST (IceServerUrlErrors, PortConversionFollowsStoi)
{
    EXPECT_EQ (iceservers::parsePortNumber ("3478"), 3478);
    EXPECT_EQ (iceservers::parsePortNumber ("  +42z"), 42);
    EXPECT_EQ (iceservers::parsePortNumber ("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ (iceservers::parsePortNumber ("2147483647"), std::numeric_limits<int>::max());
    EXPECT_THROW (iceservers::parsePortNumber ("2147483648"), std::out_of_range);
    EXPECT_THROW (iceservers::parsePortNumber ("-"), std::invalid_argument);
    EXPECT_THROW (iceservers::parsePortNumber (""), std::invalid_argument);
}

struct BodyCase
{
    const char* name;
    const char* body;
    std::vector<std::string> entries; // "stun host:port" or "turn host:port"
    std::vector<const char*> lines;
    std::vector<const char*> absent;
};

std::string describe (const rtc::IceServer& server)
{
    return std::string (server.type == rtc::IceServer::Type::Stun ? "stun " : "turn ") + server.hostname +
           ":" + std::to_string (server.port);
}

class IceServerList : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P (IceServerList, IsBuiltFromTheCredentials)
{
    const auto& body = GetParam();
    LogCapture log;
    const auto list = iceservers::buildFromTurnBody (body.body, fallback);

    std::vector<std::string> described;
    for (const auto& server : list)
        described.push_back (describe (server));
    EXPECT_EQ (described, body.entries);
    for (const auto* line : body.lines)
        EXPECT_EQ (log.count (line), 1) << line;
    for (const auto* line : body.absent)
        EXPECT_EQ (log.count (line), 0) << line;
}

INSTANTIATE_TEST_SUITE_P (
    Bodies, IceServerList,
    ::testing::Values (
        BodyCase{"EmptyBodyFallsBackToStun",
                 "",
                 {"stun 127.0.0.1:19302"},
                 {"[Orvane Pelko] WebRTC: no TURN servers, using STUN fallback"},
                 {"fetched", "parse failed"}},
        BodyCase{
            "EmptyArrayFallsBackToStun",
            "[]",
            {"stun 127.0.0.1:19302"},
            {"[Orvane Pelko] WebRTC: fetched 0 ICE servers", "WebRTC: no TURN servers, using STUN fallback"},
            {}},
        BodyCase{"ObjectIsNotAnArray",
                 R"({"urls":"turn:relay.example.invalid:3478"})",
                 {"stun 127.0.0.1:19302"},
                 {"[Orvane Pelko ERROR] WebRTC: TURN JSON parse failed or not an array",
                  "WebRTC: no TURN servers, using STUN fallback"},
                 {"fetched"}},
        BodyCase{"TextThatIsNotJson",
                 "<html>503</html>",
                 {"stun 127.0.0.1:19302"},
                 {"WebRTC: TURN JSON parse failed or not an array"},
                 {}},
        BodyCase{"AllSchemesInOrder",
                 R"([{"urls":"turns:relay.example.invalid:443?transport=tcp","username":"u","credential":"p"},
                     {"urls":"turn:relay.example.invalid:3478?transport=tcp","username":"u","credential":"p"},
                     {"urls":"turn:relay.example.invalid:3478","username":"u","credential":"p"},
                     {"urls":"stun:stun.example.invalid:3478"}])",
                 {"turn relay.example.invalid:443", "turn relay.example.invalid:3478",
                  "turn relay.example.invalid:3478", "stun stun.example.invalid:3478"},
                 {"WebRTC: fetched 4 ICE servers"},
                 {"STUN fallback"}},
        BodyCase{"UnreadablePortIsSkippedAndTheNextStillCounts",
                 R"([{"urls":"turn:relay.example.invalid:abc"},
                     {"urls":"turn:relay2.example.invalid:3478","username":"u","credential":"p"}])",
                 {"turn relay2.example.invalid:3478"},
                 {"[Orvane Pelko ERROR] WebRTC: ICE server 'turn:relay.example.invalid:abc': invalid stoi "
                  "argument",
                  "WebRTC: fetched 1 ICE servers"},
                 {"STUN fallback"}},
        BodyCase{"OnlyAnEntryWithoutPortLeavesTheListEmpty",
                 R"([{"urls":"turn:relay.example.invalid"}])",
                 {},
                 {"WebRTC: fetched 0 ICE servers"},
                 {"STUN fallback", "ERROR"}},
        BodyCase{"ElementsWithoutUrlsAreSkipped",
                 R"([{"urls":""},{"username":"u"},7])",
                 {"stun 127.0.0.1:19302"},
                 {"WebRTC: fetched 0 ICE servers", "WebRTC: no TURN servers, using STUN fallback"},
                 {}}),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (IceServerList, TurnEntriesCarryTheCredentialsAndRelayTypes)
{
    const auto list = iceservers::buildFromTurnBody (
        R"([{"urls":"turns:relay.example.invalid:443?transport=tcp","username":"alice","credential":"pw1"},
            {"urls":"turn:relay.example.invalid:3478?transport=tcp","username":"bob","credential":"pw2"},
            {"urls":"turn:relay.example.invalid:3478"}])",
        fallback);
    ASSERT_EQ (list.size(), 3u);
    EXPECT_EQ (list[0].relayType, Relay::TurnTls);
    EXPECT_EQ (list[0].username, "alice");
    EXPECT_EQ (list[0].password, "pw1");
    EXPECT_EQ (list[1].relayType, Relay::TurnTcp);
    EXPECT_EQ (list[1].username, "bob");
    EXPECT_EQ (list[2].relayType, Relay::TurnUdp);
    EXPECT_EQ (list[2].username, "");
    EXPECT_EQ (list[2].password, "");
}
} // namespace
