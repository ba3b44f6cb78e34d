#pragma once

#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service::testing
{
/** A headless browser (Chromium or Firefox) showing one page, in a process group of its own and with a fresh
    profile, its console messages collected from its output. Only for tests inside a network namespace. */
class HeadlessBrowser
{
public:
    enum class Kind
    {
        Chromium,
        Firefox,
    };

    struct Options
    {
        Kind kind = Kind::Chromium;
        /** The test authority and the certificate it signed: Firefox trusts the authority through its
           profile, Chromium accepts the certificate's key. */
        std::filesystem::path caCertificate;
        std::filesystem::path serverCertificate;
        /** Let pages play sound without a user gesture, as the usual test flags do. */
        bool allowAutoplay = true;
        /** A command the browser's command line is handed to (for example one that gives it a network
            namespace of its own); empty: the browser is started directly. */
        std::vector<std::string> launcher{};
    };

    HeadlessBrowser (const std::string& url, const Options& options);
    ~HeadlessBrowser();
    HeadlessBrowser (const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator= (const HeadlessBrowser&) = delete;

    /** Waits for a console message (the text the page logged) that contains the text; returns the whole
        message. Only messages from index fromMessage on are searched. */
    std::optional<std::string> waitForConsole (std::string_view text, std::chrono::milliseconds timeout,
                                               std::size_t fromMessage = 0);

    /** The number of console messages so far; wait from here to ignore older ones. */
    std::size_t messageCount();

    /** Everything the page logged so far, followed by the browser's own last lines, for failure messages. */
    std::string transcript();

    /** Closes the page's tab as a user would (the page sees pagehide), through Chromium's DevTools HTTP
        endpoint on loopback. Returns false when that is not possible (always with Firefox). */
    bool closePage();

    /** The process started: the launcher, which became the browser, or the browser itself. */
    int processId() const;

    static const char* name (Kind kind) { return kind == Kind::Chromium ? "Chromium" : "Firefox"; }

    /** Opens a page that logs as soon as it runs. A browser that shows no console message within quietLimit
        is started once more, with what it printed written to standard error: now and then a headless
        Chromium never gets as far as loading its first page. The second browser is returned whatever it
        does, so a page that never runs still fails the test. */
    static std::unique_ptr<HeadlessBrowser> openLoggingPage (const std::string& url, const Options& options,
                                                             std::chrono::milliseconds quietLimit);

private:
    std::vector<std::string> chromiumArguments (const std::string& url, const Options& options) const;
    std::vector<std::string> firefoxArguments (const std::string& url, const Options& options) const;

    Kind kind;
    TempFolder profile; // outlives the browser process, which is gone before the folder is removed
    std::unique_ptr<testsupport::ChildProcess> browser; // its lines: the page's console messages
};

/** True for the listener page's debug line ("audio left=440Hz/-15.1dB right=880Hz/-15.1dB listening=true
    ...") when the page is listening and hears the given tones (within 8 Hz, louder than -30 dB) on the
    left and right channels. */
bool pageHearsTones (const std::string& consoleMessage, int leftHz = 440, int rightHz = 880);

/** Base64 of the SHA-256 of a certificate's public key, as --ignore-certificate-errors-spki-list takes it. */
std::string spkiHash (const std::filesystem::path& certificate);

/** True inside the network namespace that scripts/netns-run.sh makes: its only interfaces are lo and the
    veth pair, so nothing a browser sends can leave the machine. */
bool insideTestNetwork();
} // namespace orvane::service::testing
