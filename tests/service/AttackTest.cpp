// The listening service against strangers who know a listen link: every row is an attack and the refusal it
// must get, over HTTPS on an injected clock. Also the studio's own machines, which must keep working.

#include "Log.h"
#include "RedisTestServer.h"
#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;

namespace
{
// Drives a LocalService on the memory store and on Redis with the requests a stranger who holds
// only a listen link could send, and checks that each gets its status and error word while the
// studio's own clients keep working. Each Attack test builds a fresh fixture: a service, a studio
// client that carries the studio key, and a listener page client at another address. Its helpers
// join a listener, read the page state and fire every holder request at once. Time moves only
// through service.clock, so silence windows and rate-limit refills are exact. Other tests send raw
// bytes, probe TLS with OpenSSL, share a log budget, cap diagnostics and restart the real binary.
std::string sessionPath (const std::string& studio = studioA)
{
    return "/session/" + studio;
}

std::string offerBody()
{
    // The valid offer used as a baseline: one host candidate and a 200 ms buffer, posted by the
    // studio to one listener.
    return Json{{"offer", sampleSdp ("offer")},
                {"iceCandidates", Json::array ({"a=candidate:1 1 udp 2122260223 10.200.0.1 50000 typ host"})},
                {"bufferMs", 200}}
        .dump();
}

class Attack : public ::testing::TestWithParam<StoreKind>
{
protected:
    // Asks for a control token for studioA as the given client. A non-200 reply is recorded as a
    // failure, but the test goes on with the empty string that value() falls back to.
    std::string tokenFor (const HttpsClient& client)
    {
        const auto reply = client.post ("/session/control-token", Json{{"studioId", studioA}}.dump());
        EXPECT_EQ (reply.status, 200) << reply.body;
        return reply.json().value ("token", "");
    }

    // A joined listener's id, and the key its page sends as X-Listener-Key or in the leave body.
    struct Listener
    {
        std::string id, key;
    };

    // Joins studioA's listen page from the page client. A failed join yields an empty id and key
    // rather than stopping the test.
    Listener join()
    {
        const auto body = page.post ("/listen/" + std::string (studioA) + "/join", "{}").json();
        return {body.value ("listenerId", ""), body.value ("listenerKey", "")};
    }

    // The listener's page state as JSON. Tests read offerSeq and sessionEpoch from it.
    Json pageState (const Listener& listener)
    {
        return page
            .get ("/listen/" + std::string (studioA) + "/" + listener.id + "/state",
                  {"X-Listener-Key: " + listener.key})
            .json();
    }

    /** Every holder request a stranger could try, from the given client. */
    std::vector<std::pair<std::string, HttpReply>> holderRequests (const HttpsClient& client,
                                                                   const Listener& listener)
    {
        // Every route targets studioA and the real listener id, so a refusal turns on the
        // stranger's standing, not on an unknown target.
        const std::string base = sessionPath() + "/listener/" + listener.id;
        const std::string update = Json{{"studioId", studioA}, {"bufferMs", 100}}.dump();
        // The braced list sends every request while it is built, in the order written. The
        // session-wide pause, resume, update, token and delete come after the listener routes.
        return {
            {"poll", client.get (sessionPath())},
            {"offer", client.post (base + "/offer", offerBody())},
            {"answer read", client.get (base + "/answer")},
            {"listener removal", client.del (base)},
            {"pause", client.post (sessionPath() + "/pause", "")},
            {"resume", client.post (sessionPath() + "/resume", "")},
            {"update", client.post ("/session/update", update)},
            {"control token", client.post ("/session/control-token", Json{{"studioId", studioA}}.dump())},
            {"delete", client.del (sessionPath())},
        };
    }

    // Fires every holder request from the stranger and expects the same status and error word on
    // each. SCOPED_TRACE names the request in any failure.
    void expectAllRefused (const HttpsClient& stranger, const Listener& listener, long status,
                           const std::string& word)
    {
        for (const auto& [name, reply] : holderRequests (stranger, listener))
        {
            SCOPED_TRACE (name);
            EXPECT_EQ (reply.status, status) << reply.body;
            EXPECT_EQ (reply.error(), word);
        }
    }

    // Members are built in declaration order: the folder before the service that stores into it,
    // and the service before the clients it hands out.
    TempFolder data;
    LocalService service{onStore (testConfig (data.path()), GetParam())};
    // The studio client comes from one address with the studio key. The page client uses another
    // address and has no key.
    HttpsClient studio = service.client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    HttpsClient page = service.client ("127.0.0.3");
};
} // namespace

// Each row sets up a circumstance on a fresh service and lets a stranger try every holder request.
// It then checks that the listener was offered nothing new and that the studio still polls its id.
TEST_P (Attack, ALinkOnlyStrangerNeverControlsTheStudiosSession)
{
    using Circumstance =
        std::function<void (LocalService&, const HttpsClient& studio, const std::string& token,
                            const std::function<void()>& pagePolls)>;
    // A circumstance changes the session before the stranger acts. live leaves the session as it
    // is.
    const Circumstance live = [] (LocalService&, const HttpsClient&, const std::string&,
                                  const std::function<void()>&) {};
    // stopped ends the session with its own token. The rows still expect the id to be refused to
    // any other key.
    const Circumstance stopped =
        [] (LocalService&, const HttpsClient& studio, const std::string& token, const std::function<void()>&)
    { ASSERT_EQ (studio.del (sessionPath(), {"X-Session-Token: " + token}).status, 200); };
    // silentFor advances the clock in 25 s steps and polls the page after each, until at least ms
    // have passed. For 121 000 ms that is five steps, 125 s in all.
    const auto silentFor = [] (std::int64_t ms) -> Circumstance
    {
        // The studio is silent; its listener pages keep polling.
        return [ms] (LocalService& service, const HttpsClient&, const std::string&,
                     const std::function<void()>& pagePolls)
        {
            // For an hour, 3 600 000 / 25 000 gives exactly 144 steps.
            for (std::int64_t passed = 0; passed < ms; passed += 25'000)
            {
                service.clock.advanceMillis (25'000);
                pagePolls();
            }
        };
    };
    // One attack: the circumstance, the stranger's address and headers, and the status and error
    // word that every holder request must get.
    struct Row
    {
        const char* attack;
        Circumstance circumstance;
        std::string strangerAddress;
        HttpsClient::Headers strangerHeaders;
        long status;
        const char* word;
    };
    // Without a key the reply is 401 missing_studio_key. A well-formed key other than the studio's
    // gets 403 session_in_use, whether the session is live, stopped or long silent, and even from
    // the studio's own address. A malformed key gets 403 invalid_studio_key.
    const std::vector<Row> rows{
        {"while live, from the studio's own address, without a key",
         live,
         "127.0.0.1",
         {},
         401,
         "missing_studio_key"},
        {"while live, from the studio's own address, with a guessed key",
         live,
         "127.0.0.1",
         {studioKeyHeader (studioKeyB)},
         403,
         "session_in_use"},
        {"after Stop, without a key", stopped, "127.0.0.9", {}, 401, "missing_studio_key"},
        {"after Stop, with a key of its own",
         stopped,
         "127.0.0.9",
         {studioKeyHeader (studioKeyB)},
         403,
         "session_in_use"},
        {"after 120 s of silence, with a key of its own",
         silentFor (121'000),
         "127.0.0.9",
         {studioKeyHeader (studioKeyB)},
         403,
         "session_in_use"},
        {"after an hour of silence, from the studio's address",
         silentFor (3'600'000),
         "127.0.0.1",
         {studioKeyHeader (studioKeyB)},
         403,
         "session_in_use"},
        {"with a malformed key", live, "127.0.0.9", {"X-Studio-Key: ../../etc"}, 403, "invalid_studio_key"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.attack);
        // Each row on a fresh service, so that no row depends on another.
        TempFolder folder;
        LocalService fresh (onStore (testConfig (folder.path()), GetParam()));
        const auto studioClient = fresh.client ("127.0.0.1").withHeaders ({studioKeyHeader()});
        const auto pageClient = fresh.client ("127.0.0.3");
        // The studio takes the session and offers to the listener before the circumstance runs, so
        // the stranger faces a held id with a pending offer.
        const auto token = studioClient.post ("/session/control-token", Json{{"studioId", studioA}}.dump())
                               .json()
                               .value ("token", "");
        ASSERT_FALSE (token.empty());
        const auto joined = pageClient.post ("/listen/" + std::string (studioA) + "/join", "{}").json();
        const Listener listener{joined.value ("listenerId", ""), joined.value ("listenerKey", "")};
        ASSERT_EQ (studioClient
                       .post (sessionPath() + "/listener/" + listener.id + "/offer", offerBody(),
                              {"X-Session-Token: " + token})
                       .status,
                   200);
        // A local copy of the fixture's pageState, bound to this row's page client rather than the
        // fixture's.
        const auto pageState = [&]
        {
            return pageClient
                .get ("/listen/" + std::string (studioA) + "/" + listener.id + "/state",
                      {"X-Listener-Key: " + listener.key})
                .json();
        };
        // offerSeq before the circumstance and the attacks; a stranger's offer that got through
        // would move it.
        const auto offerSeq = pageState().value ("offerSeq", std::uint64_t{0});
        // The poll callback discards the state, since only the page's continued polling matters
        // here.
        row.circumstance (fresh, studioClient, token, [&] { pageState(); });

        const auto stranger = fresh.client (row.strangerAddress).withHeaders (row.strangerHeaders);
        expectAllRefused (stranger, listener, row.status, row.word);

        // The page is still joined and was offered nothing new; the studio still controls its id.
        const auto state = pageState();
        ASSERT_TRUE (state.contains ("offerSeq")) << state.dump();
        const auto seqAfter = state.value ("offerSeq", std::uint64_t{0});
        // Besides the unchanged value, 0 is accepted. Any other value would mean a new offer
        // reached the page.
        EXPECT_TRUE (seqAfter == offerSeq || seqAfter == 0) << state.dump();
        // The studio's keyed client must still poll with 200 after every row, after Stop and an
        // hour of silence included.
        EXPECT_EQ (studioClient.get (sessionPath()).status, 200);
    }
}

// The studio's key and session token must carry it through an address change, a stop followed by a
// start from another machine, and three days of silence.
TEST_P (Attack, TheStudiosOwnMachinesKeepWorking)
{
    const auto listener = join();
    const auto token = tokenFor (studio);
    // Read after the token is issued, and expected to be non-zero. It is compared below to tell
    // the same session from a new one.
    const auto epochOfFirst = pageState (listener).value ("sessionEpoch", std::uint64_t{0});
    EXPECT_NE (epochOfFirst, 0u);

    // The streaming machine's address changes: its session token carries it on.
    const auto moved =
        service.client ("127.0.0.5").withHeaders ({studioKeyHeader(), "X-Session-Token: " + token});
    EXPECT_EQ (moved.get (sessionPath()).status, 200);
    EXPECT_EQ (moved.post (sessionPath() + "/listener/" + listener.id + "/offer", offerBody()).status, 200);
    EXPECT_EQ (pageState (listener).value ("sessionEpoch", std::uint64_t{0}), epochOfFirst)
        << "the same session, so the page keeps its footing";

    // The studio stops; a second machine with the project (same key) streams the id next.
    ASSERT_EQ (moved.del (sessionPath()).status, 200);
    // This client has the key but no token. It gets a fresh token because the previous session was
    // deleted.
    const auto secondMachine = service.client ("127.0.0.6").withHeaders ({studioKeyHeader()});
    EXPECT_FALSE (tokenFor (secondMachine).empty());
    EXPECT_EQ (secondMachine.get (sessionPath()).status, 200);
    EXPECT_NE (pageState (listener).value ("sessionEpoch", std::uint64_t{0}), epochOfFirst)
        << "a new session of the studio is announced to the page";

    // After a long silence, the studio's key still claims its id.
    service.clock.advanceMillis (3 * 86'400'000LL);
    EXPECT_EQ (studio.get (sessionPath()).status, 200);
}

// A stranger's key binds fresh studio ids: 20 of 40 attempts pass in a burst. The next is refused
// until a minute of clock time frees one more.
TEST_P (Attack, AStrangerCannotBindManyStudioIds)
{
    const auto stranger = service.client ("127.0.0.9").withHeaders ({studioKeyHeader (studioKeyB)});
    // All 40 attempts run with no clock movement, so the count shows the burst size alone.
    int bound = 0;
    for (int i = 0; i < 40; ++i)
        if (stranger.get ("/session/stranger-" + std::to_string (1000 + i)).status == 200)
            ++bound;
    EXPECT_EQ (bound, 20) << "a burst of new studio ids, then one a minute";
    EXPECT_EQ (stranger.get ("/session/stranger-2000").error(), "service_temporarily_unavailable");
    service.clock.advanceMillis (60'000);
    EXPECT_EQ (stranger.get ("/session/stranger-2001").status, 200);
}

// One address may open 16 sessions by joining unknown ids. The 17th gets 429 with a Retry-After,
// while rejoining an existing one, other addresses and the studio still work.
TEST_P (Attack, OneAddressCannotFillTheSessionTable)
{
    const auto stranger = service.client ("127.0.0.9");
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ (stranger.post ("/listen/stranger-" + std::to_string (1000 + i) + "/join", "{}").status,
                   200)
            << i;
    const auto refused = stranger.post ("/listen/stranger-2000/join", "{}");
    EXPECT_EQ (refused.status, 429);
    EXPECT_EQ (refused.error(), "too_many_sessions");
    EXPECT_FALSE (refused.header ("retry-after").empty());
    EXPECT_EQ (stranger.post ("/listen/stranger-1000/join", "{}").status, 200)
        << "joining a session that exists opens nothing";

    // Everybody else is unaffected: a listener elsewhere, and the studio starting its session.
    EXPECT_EQ (page.post ("/listen/stranger-2000/join", "{}").status, 200);
    EXPECT_FALSE (tokenFor (studio).empty());
    // A listener id issued after the flood is still a full 32 characters.
    EXPECT_EQ (join().id.size(), 32u);
}

// One address gets four seats in a session, and the fifth join reports session_full. Four other
// addresses each still join the same session.
TEST_P (Attack, OneAddressCannotTakeEverySeat)
{
    const auto stranger = service.client ("127.0.0.9");
    const std::string joinPath = "/listen/" + std::string (studioA) + "/join";
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ (stranger.post (joinPath, "{}").status, 200) << i;
    EXPECT_EQ (stranger.post (joinPath, "{}").error(), "session_full");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (service.client ("127.0.0." + std::to_string (20 + i)).post (joinPath, "{}").status, 200)
            << "a listener at another address still finds a seat";
}

// Each malformed or oversized description is refused with 400 invalid_request from its rightful
// sender. Afterwards a valid answer still reaches the studio.
TEST_P (Attack, OversizedAndMalformedDescriptionsAreRefused)
{
    const auto listener = join();
    const auto token = tokenFor (studio);
    const auto plugin = studio.withHeaders ({"X-Session-Token: " + token});
    const std::string offerPath = sessionPath() + "/listener/" + listener.id + "/offer";
    ASSERT_EQ (plugin.post (offerPath, offerBody()).status, 200);
    // Answers must name the offerSeq they answer, so the rows differ only in what they carry.
    const auto offerSeq = pageState (listener).value ("offerSeq", std::uint64_t{0});
    const std::string answerPath = "/listen/" + std::string (studioA) + "/" + listener.id + "/answer";
    const auto answerBody = [&] (const std::string& sdp, const Json& candidates = Json::array()) {
        return Json{{"offerSeq", offerSeq}, {"answer", sdp}, {"candidates", candidates}}.dump();
    };
    const auto offerWith = [] (const std::string& sdp, const Json& candidates = Json::array()) {
        return Json{{"offer", sdp}, {"iceCandidates", candidates}, {"bufferMs", 200}}.dump();
    };
    // Each padding line is 214 bytes: 12 for the prefix, 200 filler and 2 for CRLF.
    const std::string padding = "a=x-padding:" + std::string (200, 'p') + "\r\n";
    std::string huge = sampleSdp ("answer");
    // Grows the answer until it passes 16 KiB by less than one padding line.
    while (huge.size() <= 16 * 1024)
        huge += padding;
    // Twenty-five candidates of 1000 characters, 25 000 bytes, while the SDP itself stays the
    // small sample.
    const Json manyLongCandidates = Json::array (
        {std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'),
         std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'),
         std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'),
         std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'),
         std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'),
         std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'), std::string (1000, 'c'),
         std::string (1000, 'c')});
    struct Row
    {
        const char* attack;
        std::string path;
        std::string body;
    };
    const std::vector<Row> rows{
        {"an answer over 16 KiB", answerPath, answerBody (huge)},
        {"an answer without an audio m-line", answerPath,
         answerBody ("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n")},
        {"an answer with control characters", answerPath,
         answerBody (sampleSdp ("answer") + "a=x:\x1b[31m\r\n")},
        {"an answer with 25 KB of candidates", answerPath,
         answerBody (sampleSdp ("answer"), manyLongCandidates)},
        {"an offer over 16 KiB", offerPath, offerWith (huge)},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.attack);
        // The offer row is posted by the studio with its token and the answer rows by the page
        // with its listener key, so each is refused for content, not for who sent it.
        const auto reply = row.path == offerPath
                               ? plugin.post (row.path, row.body)
                               : page.post (row.path, row.body, {"X-Listener-Key: " + listener.key});
        EXPECT_EQ (reply.status, 400) << reply.body;
        EXPECT_EQ (reply.error(), "invalid_request");
    }
    // The real answer still goes through, and the studio reads it.
    EXPECT_EQ (
        page.post (answerPath, answerBody (sampleSdp ("answer")), {"X-Listener-Key: " + listener.key}).status,
        200);
    // The studio reads back exactly the answer the page sent.
    EXPECT_EQ (
        plugin.get (sessionPath() + "/listener/" + listener.id + "/answer").json().value ("answer", ""),
        sampleSdp ("answer"));
}

// Joins declared as anything but JSON, an empty Content-Type included, get 415. A JSON type with a
// charset parameter is accepted.
TEST_P (Attack, AJoinThatIsNotJsonIsRefused)
{
    const std::string joinPath = "/listen/" + std::string (studioA) + "/join";
    for (const std::string type :
         {"Content-Type: text/plain", "Content-Type: application/x-www-form-urlencoded", "Content-Type:"})
    {
        const auto reply = page.post (joinPath, "{}", {type});
        EXPECT_EQ (reply.status, 415) << type;
        EXPECT_EQ (reply.error(), "unsupported_media_type") << type;
    }
    EXPECT_EQ (page.post (joinPath, "{}", {"Content-Type: application/json; charset=utf-8"}).status, 200);
}

// Each row goes out as raw bytes and must get its status, its error word in the JSON body and a
// closed connection, and none may add a session. A well-formed join afterwards is answered and its
// connection kept open.
TEST_P (Attack, RequestsThatWouldGrowTheServiceAreRefusedBeforeTheirBody)
{
    const std::string join =
        "POST /listen/" + std::string (studioA) + "/join HTTP/1.1\r\nHost: localhost\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    std::string chunks;
    // 64 chunks of 0x4000 bytes, 16 KiB each, make 1 MiB. No zero-length closing chunk follows, so
    // the body never ends.
    for (int i = 0; i < 64; ++i)
        chunks += "4000\r\n" + std::string (0x4000, '{') + "\r\n";
    // 22 bytes, matching the row's Content-Length. The explicit length keeps the embedded zero
    // bytes that a plain C string would cut off.
    const std::string gzipped (
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00", 22);
    std::string manyHeaders;
    // 100 short header lines, each far below any line limit, so only their count can be refused.
    for (int i = 0; i < 100; ++i)
        manyHeaders += "X-Padding-" + std::to_string (i) + ": 1\r\n";
    struct Row
    {
        const char* attack;
        std::string bytes;
        int status;
        const char* word;
    };
    // Oversized bodies are announced but sent only in part, so a 413 must come from the head
    // alone. The header rows test one long line, a head with no end and too many lines.
    const std::vector<Row> rows{
        {"a chunked body of 1 MiB (and more to come)",
         join + json + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 411, "length_required"},
        {"a body without Content-Length", join + json + "\r\n{}", 411, "length_required"},
        {"a gzip body", join + json + "Content-Encoding: gzip\r\nContent-Length: 22\r\n\r\n" + gzipped, 415,
         "unsupported_encoding"},
        {"a brotli body", join + json + "Content-Encoding: br\r\nContent-Length: 2\r\n\r\n{}", 415,
         "unsupported_encoding"},
        {"a 20 MB body announced",
         join + json + "Content-Length: 20000000\r\n\r\n" + std::string (65536, '{'), 413,
         "payload_too_large"},
        {"a 2 MB diagnostic report announced",
         "POST /support/diagnostic HTTP/1.1\r\nHost: localhost\r\n" + json +
             "Content-Length: 2000000\r\n\r\n{",
         413, "payload_too_large"},
        {"a 20 KB header line", "GET /version HTTP/1.1\r\nX-Long: " + std::string (20000, 'a') + "\r\n\r\n",
         431, "headers_too_large"},
        {"a head that never ends", "GET /version HTTP/1.1\r\n" + std::string (40000, 'a'), 431,
         "headers_too_large"},
        {"100 header lines", "GET /version HTTP/1.1\r\n" + manyHeaders + "\r\n", 431, "headers_too_large"},
        {"a space before the colon of Transfer-Encoding",
         join + json + "Transfer-Encoding : chunked\r\nContent-Length: 2\r\n\r\n{}", 400, "bad_request"},
        {"two different lengths", join + json + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
         "bad_request"},
        {"a multipart form",
         join + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 39\r\n\r\n--x\r\n" +
             "Content-Disposition: form-data\r\n\r\n",
         415, "unsupported_media_type"},
    };
    const int port = service.server->port();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.attack);
        // The reply gives the status, the raw text read and whether the connection was closed.
        const auto reply = rawExchange (port, row.bytes);
        EXPECT_EQ (reply.status(), row.status) << reply.text.substr (0, 300);
        EXPECT_NE (reply.text.find ("\"error\":\"" + std::string (row.word) + "\""), std::string::npos)
            << reply.text.substr (0, 300);
        EXPECT_TRUE (reply.closed) << "the connection is closed after the refusal";
    }
    // Read on the server object directly. A refused join that slipped through would raise the
    // count above 0.
    EXPECT_EQ (service.server->api().sessions().sessionCount(), 0u) << "no refused request joined";

    // A well-formed request on the same footing is answered, its connection kept.
    const auto good =
        rawExchange (port, join + json + "Content-Length: 2\r\n\r\n{}", std::chrono::milliseconds (500));
    EXPECT_EQ (good.status(), 200) << good.text;
    EXPECT_FALSE (good.closed);
}

// Twenty rounds post a body that the control-token endpoint refuses with 413, and /version must
// still answer afterwards.
TEST_P (Attack, ARefusalReachesAClientThatSendsItsWholeBodyFirst)
{
    // A client that writes its whole request before reading (curl does below 1 MiB) must read the refusal,
    // not a reset from a connection closed with its body unread.
    const std::string body (512 * 1024, ' ');
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE (round);
        const auto reply = studio.post ("/session/control-token", body);
        EXPECT_EQ (reply.status, 413) << reply.body;
        EXPECT_EQ (reply.error(), "payload_too_large");
    }
    EXPECT_EQ (studio.get ("/version").status, 200);
}

// Requests with a foreign Origin get 403 cross_site_request, and non-JSON bodies without one get
// 415, even with a valid key and token. The page's own Origin still works, its text/plain leave
// included.
TEST_P (Attack, AWebPageCannotDriveThePluginsEndpoints)
{
    const auto token = tokenFor (studio);
    // An origin other than the service's own.
    const std::string origin = "Origin: https://pages.example.invalid";
    struct Row
    {
        const char* attack;
        std::function<HttpReply()> attempt;
        long status;
        const char* word;
    };
    const std::vector<Row> rows{
        {"a text/plain control-token from a page's Origin",
         [&]
         {
             return studio.post ("/session/control-token", Json{{"studioId", studioA}}.dump(),
                                 {origin, "Content-Type: text/plain"});
         },
         403, "cross_site_request"},
        {"a text/plain control-token without Origin",
         [&]
         {
             return studio.post ("/session/control-token", Json{{"studioId", studioA}}.dump(),
                                 {"Content-Type: text/plain"});
         },
         415, "unsupported_media_type"},
        {"a form post ending the session",
         [&]
         {
             return studio.post (
                 sessionPath() + "/pause", "a=b",
                 {"Content-Type: application/x-www-form-urlencoded", "X-Session-Token: " + token});
         },
         415, "unsupported_media_type"},
        {"a JSON poll from a page's Origin",
         [&] {
             return studio.get (sessionPath(), {origin, "X-Session-Token: " + token});
         },
         403, "cross_site_request"},
        {"a diagnostic report from a page's Origin",
         [&] { return studio.post ("/support/diagnostic", "{}", {origin}); }, 403, "cross_site_request"},
    };
    for (const auto& row : rows)
    {
        const auto reply = row.attempt();
        EXPECT_EQ (reply.status, row.status) << row.attack << ": " << reply.body;
        EXPECT_EQ (reply.error(), row.word) << row.attack;
    }
    EXPECT_EQ (studio.get (sessionPath(), {"X-Session-Token: " + token}).status, 200)
        << "the session is untouched";

    // The page's own requests carry its Origin and still work, the leave beacon as text/plain included.
    const auto listener = join();
    // The page's own origin is the service's base URL.
    const std::string pageOrigin = "Origin: " + page.baseUrl();
    EXPECT_EQ (page.get ("/listen/" + std::string (studioA) + "/" + listener.id + "/state",
                         {pageOrigin, "X-Listener-Key: " + listener.key})
                   .status,
               200);
    // The key travels in the body, because this request sends no X-Listener-Key header.
    EXPECT_EQ (page.post ("/listen/" + std::string (studioA) + "/" + listener.id + "/leave",
                          Json{{"listenerKey", listener.key}}.dump(),
                          {pageOrigin, "Content-Type: text/plain"})
                   .status,
               200);
}

namespace
{
/** True when a TLS 1.2 handshake with only these cipher suites succeeds. */
bool handshakesWith (int port, const char* ciphers)
{
    // Plain TCP connect to loopback first. A refused connection counts as a failed handshake.
    const int socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (socket, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0)
    {
        ::close (socket);
        return false;
    }
    SSL_CTX* context = SSL_CTX_new (TLS_client_method());
    // Pinned to exactly TLS 1.2, because the cipher list below governs only 1.2 and earlier; a TLS
    // 1.3 handshake would ignore it.
    SSL_CTX_set_min_proto_version (context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version (context, TLS1_2_VERSION);
    // Security level 0 lets OpenSSL offer weak suites such as NULL, so their refusal must come
    // from the server.
    SSL_CTX_set_security_level (context, 0);
    // A cipher string this OpenSSL cannot use makes set_cipher_list fail, and then the && skips
    // the handshake and yields false.
    const bool accepted = SSL_CTX_set_cipher_list (context, ciphers) == 1 && [&]
    {
        SSL* ssl = SSL_new (context);
        SSL_set_fd (ssl, socket);
        const bool connected = SSL_connect (ssl) == 1;
        SSL_free (ssl);
        return connected;
    }();
    // Clears the thread's OpenSSL error queue left by a failed handshake, so later TLS calls in
    // the process do not see stale errors.
    ERR_clear_error();
    SSL_CTX_free (context);
    ::close (socket);
    return accepted;
}
} // namespace

// The TLS 1.2 probe accepts the two ECDHE-ECDSA AEAD suites and refuses CBC and NULL ones. HSTS is
// checked on a good reply, a 404, a refusal and a raw malformed request, and the listen page must
// deny the microphone and camera.
TEST_P (Attack, TlsOneTwoOffersOnlyEcdheWithAeadAndEveryReplyPinsHttps)
{
    const int port = service.server->port();
    EXPECT_TRUE (handshakesWith (port, "ECDHE-ECDSA-AES128-GCM-SHA256"));
    EXPECT_TRUE (handshakesWith (port, "ECDHE-ECDSA-CHACHA20-POLY1305"));
    EXPECT_FALSE (handshakesWith (port, "ECDHE-ECDSA-AES128-SHA256")) << "CBC";
    EXPECT_FALSE (handshakesWith (port, "ECDHE-ECDSA-AES256-SHA")) << "CBC with SHA-1";
    EXPECT_FALSE (handshakesWith (port, "ECDHE-ECDSA-NULL-SHA")) << "no encryption";

    // One year in seconds, 365 × 86 400.
    const std::string hsts = "max-age=31536000";
    EXPECT_EQ (page.get ("/version").header ("strict-transport-security"), hsts);
    EXPECT_EQ (page.get ("/no/such/thing").header ("strict-transport-security"), hsts);
    EXPECT_EQ (page.post ("/listen/" + std::string (studioA) + "/join", "{}", {"Content-Type: text/plain"})
                   .header ("strict-transport-security"),
               hsts);
    // The raw reply is searched for the header as written on the wire, its name capitalised.
    EXPECT_NE (rawExchange (port, "GET /version HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                   .text.find ("Strict-Transport-Security: " + hsts),
               std::string::npos);
    const auto listenPage = page.get ("/listen/" + std::string (studioA));
    EXPECT_NE (listenPage.header ("permissions-policy").find ("microphone=()"), std::string::npos);
    EXPECT_NE (listenPage.header ("permissions-policy").find ("camera=()"), std::string::npos);
}

// A burst of a thousand unauthenticated lines is cut to at most 110, with a notice of the drop.
// After 300 ms one more line still gets through.
TEST (AttackOnTheLog, LinesStrangersCauseShareOneBudget)
{
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i)
        logUnauthenticated ("studio 0f8e7d6c: key bound by 192.0.2.1");
    // At 10 a second, 300 ms refills about three lines, which leaves room for the next one.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    logUnauthenticated ("the next line");
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto lines = std::count (log.begin(), log.end(), '\n');
    EXPECT_LE (lines, 110) << "a burst of 100, then 10 a second";
    EXPECT_GE (lines, 2); // other tests in the same process may have spent some of the budget
    EXPECT_NE (log.find (" lines caused by unauthenticated requests were dropped)"), std::string::npos);
    EXPECT_NE (log.find ("the next line"), std::string::npos);
}

// Diagnostics have a bucket for each address and one global bucket. Here the global bucket of 8
// caps 20 reports from ten addresses, and a 3000-byte storage cap refuses the third report.
TEST (AttackOnDiagnostics, ManyAddressesShareOneBucketAndTheStorageHasACap)
{
    TempFolder folder;
    auto config = testConfig (folder.path());
    // Each address gets 1/60 a second with a burst of 5, so its two reports never hit its own
    // bucket.
    config.diagnosticRateLimit = {1.0 / 60.0, 5.0};
    // Globally 0.1 a second with a burst of 8. With no clock movement, 20 attempts leave exactly 8
    // stored.
    config.diagnosticGlobalRateLimit = {0.1, 8.0};
    LocalService service (config);
    // 1010 bytes: 1000 characters plus 10 for the surrounding JSON.
    const std::string report = Json{{"log", std::string (1000, 'x')}}.dump();
    int stored = 0;
    for (int address = 10; address < 20; ++address)
        for (int i = 0; i < 2; ++i)
            if (service.client ("127.0.0." + std::to_string (address))
                    .post ("/support/diagnostic", report)
                    .status == 200)
                ++stored;
    EXPECT_EQ (stored, 8) << "ten addresses, two reports each, one bucket of 8";
    const auto refused = service.client ("127.0.0.30").post ("/support/diagnostic", report);
    EXPECT_EQ (refused.status, 503);
    EXPECT_TRUE (refused.json().is_array()) << "the plug-in must not take a refusal for success";

    TempFolder small;
    auto capped = testConfig (small.path());
    capped.diagnosticStorage.maxFileBytes = 3000;
    LocalService cappedService (capped);
    const auto client = cappedService.client();
    EXPECT_EQ (client.post ("/support/diagnostic", report).status, 200);
    EXPECT_EQ (client.post ("/support/diagnostic", report).status, 200);
    // Two 1010-byte reports are stored; a third would pass 3000 bytes, so storage_full comes
    // before the file grows.
    const auto full = client.post ("/support/diagnostic", report);
    EXPECT_EQ (full.status, 503);
    EXPECT_EQ (full.error(), "storage_full");
    EXPECT_LE (std::filesystem::file_size (small.path() / "diagnostics.jsonl"), 3000u);
}

// Runs the real binary twice on one data folder. The studio binds its id, the service stops on
// SIGTERM, and after the restart a stranger's key still meets session_in_use.
TEST (AttackOnTheBinary, BindingsOutliveARestartOfTheService)
{
    using namespace std::chrono_literals;
    TempFolder folder;
    const auto& certificates = TestCertificates::get();
    const int port = testsupport::freeLoopbackPort();
    const std::vector<std::string> arguments{
        ORVANE_SERVICE_BINARY,          "--port", std::to_string (port),         "--cert",
        certificates.certFile.string(), "--key",  certificates.keyFile.string(), "--data-dir",
        folder.path().string()};
    const HttpsClient anyone ("https://localhost:" + std::to_string (port), certificates.caFile);
    const auto studioClient = anyone.withHeaders ({studioKeyHeader()});
    const auto stranger = anyone.withHeaders ({studioKeyHeader (studioKeyB)});
    // Up to 250 tries 20 ms apart, about 5 s, for the child to answer /version.
    const auto waitUntilServing = [&]
    {
        for (int i = 0; i < 250; ++i)
        {
            if (anyone.get ("/version").status == 200)
                return true;
            std::this_thread::sleep_for (20ms);
        }
        return false;
    };

    {
        // The first run lives in its own scope, so its ChildProcess object is destroyed before the
        // second run starts on the same port.
        testsupport::ChildProcess service (arguments);
        ASSERT_TRUE (waitUntilServing()) << service.output();
        ASSERT_EQ (studioClient.get (sessionPath()).status, 200);
        service.signal (SIGTERM);
        // Exit code 0 after SIGTERM. The second run then proves the binding was kept on disk.
        ASSERT_EQ (service.waitForExit (10s), 0);
        EXPECT_EQ (service.output().find (studioKeyA), std::string::npos) << "a studio key is never logged";
    }

    testsupport::ChildProcess service (arguments);
    ASSERT_TRUE (waitUntilServing()) << service.output();
    EXPECT_EQ (stranger.get (sessionPath()).error(), "session_in_use")
        << "the restarted service remembers whose the id is";
    EXPECT_EQ (studioClient.get (sessionPath()).status, 200);
}

// Every Attack test runs once on the memory store and once on Redis, each named by storeName.
INSTANTIATE_TEST_SUITE_P (Stores, Attack, ::testing::Values (StoreKind::Memory, StoreKind::Redis), storeName);
