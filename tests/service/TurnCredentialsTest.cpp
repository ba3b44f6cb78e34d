/*
 * Checks that TurnCredentialIssuer gives every TURN URL the username "expiry:name", where expiry
 * is the issue time plus the lifetime in seconds, and a password derived from that username and
 * the shared secret. STUN URLs come last and carry no credentials, and no servers give no entries.
 */
#include "TurnCredentials.h"

#include <gtest/gtest.h>

using namespace orvane::service;

TEST (TurnCredentials, FollowTheTurnRestScheme)
{
    // The expected password was computed independently: Base64(HMAC-SHA1("north-wind", "1700086400:studio")).
    TurnCredentialIssuer issuer ({"turn:turn.example.invalid:3478"}, {}, "north-wind", 86400);
    // The issue time is in milliseconds: 1'700'000'000'123 is truncated to 1'700'000'000 s, and
    // adding 86400 gives 1700086400.
    const auto entries = issuer.issue ("studio", 1'700'000'000'123);
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0].urls, "turn:turn.example.invalid:3478");
    EXPECT_EQ (entries[0].username, "1700086400:studio");
    EXPECT_EQ (entries[0].credential, "KnopHnk35VFcv+I3oc+70FgsBue=");
}

TEST (TurnCredentials, GiveEveryTurnUrlTheSameCredentialsAndStunUrlsNone)
{
    TurnCredentialIssuer issuer ({"turn:h.invalid:3478", "turns:h.invalid:5349?transport=tcp"},
                                 {"stun:h.invalid:3478"}, "s", 600);
    // Issuing at time 0 with a lifetime of 600 gives the username "600:listener".
    const auto entries = issuer.issue ("listener", 0);
    ASSERT_EQ (entries.size(), 3u);
    EXPECT_EQ (entries[0].username, "600:listener");
    EXPECT_EQ (entries[1].username, entries[0].username);
    EXPECT_EQ (entries[1].credential, entries[0].credential);
    EXPECT_EQ (entries[2].urls, "stun:h.invalid:3478");
    EXPECT_TRUE (entries[2].username.empty());
    EXPECT_TRUE (entries[2].credential.empty());
}

TEST (TurnCredentials, AreEmptyWithoutServers)
{
    TurnCredentialIssuer issuer ({}, {}, "", 600);
    EXPECT_TRUE (issuer.issue ("studio", 0).empty());
}

TEST (TurnCredentials, PasswordOfAnEmptySecret)
{
    EXPECT_EQ (TurnCredentialIssuer::passwordFor ("", "x"), "YkCdERYrpTxawQIs5tP2VnQei9i=");
}
