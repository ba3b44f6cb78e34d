// The plain pages the plug-in's links lead to when the listening service stands in for the maker's web site:
// the product page with the announced version and download, and the support page.

#include "InfoPages.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

using namespace orvane::service;
using namespace orvane::service::testing;

namespace
{
// Fixture that builds a LocalService from the test configuration with a chosen version reply, and
// a client the service hands out for 127.0.0.3. start must run before page or any use of service
// or browser, since both are null until then.
struct InfoPages : ::testing::Test
{
    TempFolder data;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<HttpsClient> browser;

    // The version goes into the configuration before the service is built, so every page shows it
    // from the first request.
    void start (const VersionReply& version)
    {
        auto config = testConfig (data.path());
        config.version = version;
        service = std::make_unique<LocalService> (config);
        browser = std::make_unique<HttpsClient> (service->client ("127.0.0.3"));
    }

    // Checks what every info page shares: status 200, UTF-8 HTML and a content security policy
    // whose default source is 'none'. Failures name the path, and the reply is returned either way
    // so the caller can still check its body.
    HttpReply page (const std::string& path)
    {
        auto reply = browser->get (path);
        EXPECT_EQ (reply.status, 200) << path;
        EXPECT_EQ (reply.header ("content-type"), "text/html; charset=utf-8") << path;
        EXPECT_NE (reply.header ("content-security-policy").find ("default-src 'none'"), std::string::npos);
        return reply;
    }
};

// Substring test behind every body check; an empty part is always found.
bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}
} // namespace

// Each case pairs an input with its exact output. The characters <, >, &, " and ' become entities,
// an existing entity is escaped again (&amp; becomes &amp;amp;), and non-ASCII bytes and the empty
// string pass through unchanged.
TEST (InfoPageText, EscapesEverythingThatCouldLeaveTheText)
{
    struct Case
    {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"1.0.22", "1.0.22"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"&amp;", "&amp;amp;"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ (escapeHtml (c.text), c.escaped) << c.text;
}

// The default VersionReply yields version 1.0.21 and no download anchor, while the support link is
// a relative path.
TEST_F (InfoPages, TheProductPageNamesTheProductAndTheCurrentVersion)
{
    start (VersionReply{});
    const auto reply = page ("/pelko");
    EXPECT_TRUE (contains (reply.body, "<title>Orvane Pelko</title>")) << reply.body;
    EXPECT_TRUE (contains (reply.body, "<strong id=\"version\">1.0.21</strong>")) << reply.body;
    EXPECT_FALSE (contains (reply.body, "id=\"download\"")) << "no download without a configured address";
    EXPECT_TRUE (contains (reply.body, "href=\"/pelko/support\""));
}

TEST_F (InfoPages, TheProductPageLinksTheDownloadAndEscapesTheOperatorsTexts)
{
    // The fields are, in order, version, required flag, message and download address, as the JSON
    // at the end of the next test shows. Each text holds markup so the checks can see it escaped,
    // and true makes the page add "(required update)".
    start (
        {"1.0.22<i>", true, "Fixes <b>the link</b> & more", "https://files.example.invalid/get?a=1&b=<x>"});
    const auto reply = page ("/pelko");
    EXPECT_TRUE (contains (reply.body, "<strong id=\"version\">1.0.22&lt;i&gt;</strong> (required update)"))
        << reply.body;
    EXPECT_TRUE (contains (reply.body, "<p id=\"message\">Fixes &lt;b&gt;the link&lt;/b&gt; &amp; more</p>"))
        << reply.body;
    EXPECT_TRUE (contains (
        reply.body, "<a id=\"download\" href=\"https://files.example.invalid/get?a=1&amp;b=&lt;x&gt;\""))
        << reply.body;
    // No raw <b> or <i> may appear anywhere in the body, so none of the configured markup reaches
    // the page unescaped.
    EXPECT_FALSE (contains (reply.body, "<b>"));
    EXPECT_FALSE (contains (reply.body, "<i>"));
}

TEST_F (InfoPages, TheProductPageFollowsAReloadedVersion)
{
    start (VersionReply{});
    // Replaces the reply on the running server; both the HTML page and the JSON /version answer
    // must follow it without a restart.
    service->server->api().setVersionReply ({"1.0.30", false, "", "https://files.example.invalid/1.0.30"});
    const auto reply = page ("/pelko");
    EXPECT_TRUE (contains (reply.body, ">1.0.30</strong>")) << reply.body;
    EXPECT_TRUE (contains (reply.body, "href=\"https://files.example.invalid/1.0.30\"")) << reply.body;
    // Compared byte for byte, so key order and the empty message are part of the expectation.
    EXPECT_EQ (
        browser->get ("/version").body,
        R"({"latestVersion":"1.0.30","required":false,"message":"","downloadUrl":"https://files.example.invalid/1.0.30"})");
}

TEST_F (InfoPages, TheSupportPageExplainsTheDiagnosticReport)
{
    start (VersionReply{});
    const auto reply = page ("/pelko/support");
    EXPECT_TRUE (contains (reply.body, "<title>Orvane Pelko support</title>")) << reply.body;
    EXPECT_TRUE (contains (reply.body, "diagnostic report")) << reply.body;
    EXPECT_TRUE (contains (reply.body, "href=\"/pelko\""));
}

// POST to either page gives 405 and deeper paths give 404. HEAD on the product page is answered
// with 200, like GET.
TEST_F (InfoPages, AnswerOnlyGetAndNothingBelowThem)
{
    start (VersionReply{});
    EXPECT_EQ (browser->post ("/pelko", "").status, 405);
    EXPECT_EQ (browser->post ("/pelko/support", "").status, 405);
    EXPECT_EQ (browser->get ("/pelko/other").status, 404);
    EXPECT_EQ (browser->get ("/pelko/support/x").status, 404);
    EXPECT_EQ (browser->request ("HEAD", "/pelko", nullptr).status, 200);
}
