// The client address behind a proxy: X-Forwarded-For is believed only from the proxies named in the
// configuration, and read from the right.

#include "ClientAddress.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

using namespace orvane::service;
using namespace orvane::service::testing;

TEST (ClientAddress, IsTheRightMostAddressThatNoTrustedProxyWrote)
{
    // The list holds one IPv6 proxy, so rows can show that addresses are compared in one canonical
    // form: the peer "2001:db8:0::1" still counts as the proxy "2001:db8::1".
    const std::vector<std::string> proxies{"10.0.0.1", "10.0.0.2", "2001:db8::1"};
    struct Case
    {
        const char* name;
        const char* peer;
        // nullopt is a request without the header at all, which differs from the empty-string row,
        // though both expect the peer.
        std::optional<std::string> forwarded;
        const char* expected;
    };
    // Any entry that does not read as an address where the header is read makes the result fall
    // back to the peer, as the garbage and newline rows show. Entries left of the chosen client
    // are never parsed.
    const Case cases[] = {
        {"no header", "10.0.0.1", std::nullopt, "10.0.0.1"},
        {"a stranger's header is ignored", "198.51.100.7", "203.0.113.9", "198.51.100.7"},
        {"the proxy names the client", "10.0.0.1", "203.0.113.9", "203.0.113.9"},
        {"what the client wrote further left is ignored", "10.0.0.1", "1.2.3.4, 203.0.113.9", "203.0.113.9"},
        {"two proxies in a row", "10.0.0.1", "203.0.113.9, 10.0.0.2", "203.0.113.9"},
        {"header lines joined", "10.0.0.1", "6.6.6.6,203.0.113.9,10.0.0.2", "203.0.113.9"},
        {"spaces and a port", "10.0.0.1", " 203.0.113.9:4711 ", "203.0.113.9"},
        {"IPv6 written another way", "2001:db8:0::1", "2001:DB8:0:0::42", "2001:db8::42"},
        {"IPv6 with brackets and port", "10.0.0.1", "[2001:db8::42]:443", "2001:db8::42"},
        {"mapped IPv4 is IPv4", "::ffff:10.0.0.1", "::ffff:203.0.113.9", "203.0.113.9"},
        {"garbage where the proxy wrote: the proxy itself", "10.0.0.1", "not-an-address", "10.0.0.1"},
        {"garbage left of the client is never read", "10.0.0.1", "<script>, 203.0.113.9", "203.0.113.9"},
        {"only proxies: the left-most", "10.0.0.1", "10.0.0.2", "10.0.0.2"},
        {"empty header", "10.0.0.1", "", "10.0.0.1"},
        {"newline injection", "10.0.0.1", "203.0.113.9\r\nX: y", "10.0.0.1"},
    };
    for (const auto& c : cases)
    {
        // Adds the row's name to any failure, so the row that failed can be told apart inside the
        // loop.
        SCOPED_TRACE (c.name);
        EXPECT_EQ (resolveClientAddress (c.peer, c.forwarded, proxies), c.expected);
    }
    // With no trusted proxies the header is never read, even from a peer that is a proxy in the
    // rows above.
    EXPECT_EQ (resolveClientAddress ("10.0.0.1", std::string ("203.0.113.9"), {}), "10.0.0.1")
        << "without trusted proxies the header means nothing";
}

TEST (ClientAddress, TheServiceSeesTheForwardedAddressOnlyFromATrustedProxy)
{
    TempFolder data;
    auto config = testConfig (data.path());
    config.trustedProxies = {"127.0.0.1"};
    LocalService service (config);
    auto& sessions = service.server->api().sessions();

    const auto viaProxy = service.client ("127.0.0.1")
                              .withHeaders ({studioKeyHeader(), "X-Forwarded-For: 6.6.6.6, 198.51.100.7"});
    ASSERT_EQ (viaProxy.get ("/session/" + std::string (studioA)).status, 200);
    EXPECT_TRUE (sessions.isHeldBy (studioA, "198.51.100.7"));

    const auto stranger =
        service.client ("127.0.0.2").withHeaders ({studioKeyHeader(), "X-Forwarded-For: 198.51.100.8"});
    ASSERT_EQ (stranger.get ("/session/" + std::string (studioB)).status, 200);
    EXPECT_TRUE (sessions.isHeldBy (studioB, "127.0.0.2")) << "a stranger cannot choose its address";
    EXPECT_FALSE (sessions.isHeldBy (studioB, "198.51.100.8"));
}
