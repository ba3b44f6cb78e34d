/*
 * Starts headless Chromium or Firefox on a test page, behind an optional launcher prefix, and
 * reads the page's console messages out of the browser's output. A ChildProcess runs the browser
 * and keeps only the lines that the per-browser extractor turns into message text. Chromium trusts
 * the server by the SPKI hash of its certificate. Firefox instead gets a profile with the test
 * authority imported by certutil and a user.js of preferences. Free helpers check the interface
 * set and parse the page's audio report.
 */
#include "HeadlessBrowser.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <net/if.h>
#include <stdexcept>

namespace orvane::service::testing
{
namespace
{
/** Chromium logs a console message as: ...:INFO:CONSOLE(12)] "text", source: url (12) */
std::optional<std::string> chromiumConsoleText (const std::string& line)
{
    // The marker is found first so that other quoted log lines are skipped. The closing quote is
    // found with rfind so that quotes inside the text survive. For example, `x:INFO:CONSOLE(12)]
    // "hi", source: u (12)` yields "hi", which starts three characters past `] "`.
    const auto marker = line.find (":CONSOLE");
    if (marker == std::string::npos)
        return std::nullopt;
    const auto start = line.find ("] \"", marker);
    const auto end = line.rfind ("\", source: ");
    // end < start + 3 rejects a line whose closing part comes before the text could begin.
    if (start == std::string::npos || end == std::string::npos || end < start + 3)
        return std::nullopt;
    return line.substr (start + 3, end - start - 3);
}

/** Firefox, with devtools.console.stdout.content, prints: console.info: "text" (one quoted string per
    argument). The pages log a single string. */
std::optional<std::string> firefoxConsoleText (const std::string& line)
{
    if (! line.starts_with ("console."))
        return std::nullopt;
    const auto start = line.find (": \"");
    // For `console.info: "ok"`, size is 18 and start is 12, so substr (15, 2) gives "ok". The size
    // check keeps the opening and closing quotes apart.
    if (start == std::string::npos || line.size() < start + 4 || line.back() != '"')
        return std::nullopt;
    return line.substr (start + 3, line.size() - start - 4);
}

/** Preferences of a Firefox test profile: console to standard output, the autoplay choice, an audio backend
    without a sound card, plain IP host candidates, and none of the first-run and update machinery. */
std::string firefoxPreferences (bool allowAutoplay)
{
    // allowAutoplay switches both the media autoplay default and the Web Audio blocking together.
    return std::string ("user_pref(\"devtools.console.stdout.content\", true);\n"
                        "user_pref(\"media.autoplay.default\", ") +
           (allowAutoplay ? "0" : "1") +
           ");\n"
           "user_pref(\"media.autoplay.blocking_policy\", 0);\n"
           "user_pref(\"media.autoplay.block-webaudio\", " +
           (allowAutoplay ? "false" : "true") +
           ");\n"
           // Without a sound card Web Audio never starts; Firefox's mock audio backend stands in for one, as
           // Chromium's headless mode does by itself.
           "user_pref(\"media.cubeb.force_mock_context\", true);\n"
           "user_pref(\"media.peerconnection.ice.obfuscate_host_addresses\", false);\n"
           "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"app.update.disabledForTesting\", true);\n";
}
} // namespace

// The launcher words go before the browser executable, so the launcher runs the browser as its
// command. The console extractor decides which output lines count as messages.
HeadlessBrowser::HeadlessBrowser (const std::string& url, const Options& options) : kind (options.kind)
{
    auto arguments =
        kind == Kind::Chromium ? chromiumArguments (url, options) : firefoxArguments (url, options);
    arguments.insert (arguments.begin(), options.launcher.begin(), options.launcher.end());
    auto consoleText = kind == Kind::Chromium ? chromiumConsoleText : firefoxConsoleText;
    browser = std::make_unique<testsupport::ChildProcess> (std::move (arguments),
                                                           std::map<std::string, std::string>{}, consoleText);
}

HeadlessBrowser::~HeadlessBrowser() = default;

std::vector<std::string> HeadlessBrowser::chromiumArguments (const std::string& url,
                                                             const Options& options) const
{
    // The user data directory is the profile, which is also where closePage looks for
    // DevToolsActivePort. spkiHash throws on an unreadable certificate, so construction fails too.
    std::vector<std::string> arguments{
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile.path().string(), "--enable-logging=stderr", "--v=0",
        "--ignore-certificate-errors-spki-list=" + spkiHash (options.serverCertificate),
        // Plain IP host candidates, so the answer is readable in the test.
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        // DevTools on a loopback port the system picks (only to close the tab).
        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"};
    if (options.allowAutoplay)
        arguments.push_back ("--autoplay-policy=no-user-gesture-required");
    // The page URL is always the last argument.
    arguments.push_back (url);
    return arguments;
}

std::vector<std::string> HeadlessBrowser::firefoxArguments (const std::string& url,
                                                            const Options& options) const
{
    // The profile trusts the test authority in its own certificate database; nothing outside it changes.
    const std::string database = "sql:" + profile.path().string();
    // `&&` adds the authority only if the new empty-password database was created. The trust flags
    // `C,,` mark it as a CA for SSL servers.
    const std::string commands = "certutil -N -d '" + database + "' --empty-password && certutil -A -d '" +
                                 database + "' -n orvane-test-ca -t C,, -i '" +
                                 options.caCertificate.string() + "'";
    // A nonzero shell status aborts construction, so no Firefox starts with an unprepared profile.
    if (std::system (commands.c_str()) != 0)
        throw std::runtime_error ("certutil could not prepare the Firefox profile");
    // The temporary stream is closed at the end of this statement, so user.js is complete before
    // Firefox reads it at startup.
    std::ofstream (profile.path() / "user.js") << firefoxPreferences (options.allowAutoplay);
    return {"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile", profile.path().string(), url};
}

// fromMessage lets a caller ignore messages counted before an earlier messageCount.
std::optional<std::string> HeadlessBrowser::waitForConsole (std::string_view text,
                                                            std::chrono::milliseconds timeout,
                                                            std::size_t fromMessage)
{
    return browser->waitForLine (text, timeout, fromMessage);
}

int HeadlessBrowser::processId() const
{
    return browser->pid();
}

std::size_t HeadlessBrowser::messageCount()
{
    return browser->lineCount();
}

std::string HeadlessBrowser::transcript()
{
    // The kept messages come first, then the raw lines the extractor did not keep, after a
    // separator.
    return browser->output() + "--- the browser's own last lines ---\n" + browser->droppedOutput();
}

std::unique_ptr<HeadlessBrowser> HeadlessBrowser::openLoggingPage (const std::string& url,
                                                                   const Options& options,
                                                                   std::chrono::milliseconds quietLimit)
{
    auto browser = std::make_unique<HeadlessBrowser> (url, options);
    // A match within quietLimit counts as the page having shown output.
    if (browser->waitForConsole ("", quietLimit))
        return browser;
    // The transcript of the silent start goes to standard error before it is discarded.
    std::cerr << name (options.kind) << " showed nothing of " << url << " within " << quietLimit.count()
              << " ms; starting it once more. What it printed:\n"
              << browser->transcript() << std::flush;
    // The first browser is destroyed before the second is created. The second start is returned
    // without any check.
    browser.reset();
    return std::make_unique<HeadlessBrowser> (url, options);
}

bool HeadlessBrowser::closePage()
{
    // Only Chromium has a DevTools endpoint here, so Firefox always reports false.
    if (kind != Kind::Chromium)
        return false;
    // Chromium writes the port it picked into DevToolsActivePort in the profile.
    int port = 0;
    // The file may not exist yet, or may be half written. A failed read resets port to 0, and the
    // loop retries every 50 ms for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (port == 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream file (profile.path() / "DevToolsActivePort");
        if (! (file >> port))
            port = 0;
        if (port == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    if (port == 0)
        return false;

    httplib::Client devTools ("127.0.0.1", port);
    auto list = devTools.Get ("/json/list");
    if (! list || list->status != 200)
        return false;
    // Parsing without exceptions yields a non-array on bad JSON, which is then rejected.
    const auto targets = nlohmann::json::parse (list->body, nullptr, false);
    if (! targets.is_array())
        return false;
    // Only the first target of type "page" is closed, and its result is returned.
    for (const auto& target : targets)
        if (target.value ("type", "") == "page")
        {
            auto closed = devTools.Get ("/json/close/" + target.value ("id", ""));
            return closed && closed->status == 200;
        }
    return false;
}

// The hash is the base64 of the SHA-256 of the certificate's DER-encoded public key, the form
// Chromium's SPKI list flag takes.
std::string spkiHash (const std::filesystem::path& certificate)
{
    FILE* file = std::fopen (certificate.c_str(), "r");
    if (file == nullptr)
        throw std::runtime_error ("cannot read " + certificate.string());
    X509* x509 = PEM_read_X509 (file, nullptr, nullptr, nullptr);
    std::fclose (file);
    if (x509 == nullptr)
        throw std::runtime_error ("not a PEM certificate: " + certificate.string());
    unsigned char* der = nullptr;
    // X509_get0_pubkey borrows the key from x509, so encoding happens before X509_free.
    const int length = i2d_PUBKEY (X509_get0_pubkey (x509), &der);
    X509_free (x509);
    if (length <= 0)
        throw std::runtime_error ("cannot encode the public key");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256 (der, static_cast<std::size_t> (length), digest);
    OPENSSL_free (der);
    // A 32-byte digest encodes to 44 base64 characters plus a terminator, which fits in 64.
    unsigned char encoded[64];
    const int encodedLength = EVP_EncodeBlock (encoded, digest, sizeof digest);
    return std::string (reinterpret_cast<char*> (encoded), static_cast<std::size_t> (encodedLength));
}

// The result is true only when the sorted names are exactly lo, veth0 and veth1. A failed
// if_nameindex leaves the list empty, so the result is false.
bool insideTestNetwork()
{
    std::vector<std::string> names;
    if (auto* list = ::if_nameindex())
    {
        for (auto* entry = list; entry->if_index != 0; ++entry)
            names.emplace_back (entry->if_name);
        ::if_freenameindex (list);
    }
    std::sort (names.begin(), names.end());
    // Any extra or missing interface makes the comparison fail.
    return names == std::vector<std::string>{"lo", "veth0", "veth1"};
}
// "listening=true" may appear anywhere in the message, while parsing starts at "audio left=".
bool pageHearsTones (const std::string& consoleMessage, int leftHz, int rightHz)
{
    const auto at = consoleMessage.find ("audio left=");
    if (at == std::string::npos || consoleMessage.find ("listening=true") == std::string::npos)
        return false;
    int heardLeftHz = 0, heardRightHz = 0;
    double leftDb = -100, rightDb = -100;
    // All four values must parse. For "audio left=441Hz/-12.5dB right=880Hz/-20dB" against 440 and
    // 880, the gaps are 1 and 0 Hz and both levels exceed -30 dB, so the result is true.
    if (std::sscanf (consoleMessage.c_str() + at, "audio left=%dHz/%lfdB right=%dHz/%lfdB", &heardLeftHz,
                     &leftDb, &heardRightHz, &rightDb) != 4)
        return false;
    return std::abs (heardLeftHz - leftHz) <= 8 && std::abs (heardRightHz - rightHz) <= 8 && leftDb > -30 &&
           rightDb > -30;
}

} // namespace orvane::service::testing
