/*
 * Runs a background check of the listening service's version endpoint and decides whether its
 * answer names a newer build. The worker thread started by the constructor alternates a wait with
 * one HTTPS request through libcurl. The wait is either counted test slices or one
 * condition-variable sleep that join() can cut short, and the request's progress callback aborts
 * the transfer once the owner's shutdown flag is set. Replies are read by plain text search rather
 * than a JSON parser and compared with ORVANE_VERSION by integer parts and a suffix. Only newer
 * answers reach the owner's handler, and the download address is vetted before it goes to the
 * browser launcher.
 */
#include "core/VersionCheck.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{
//==============================================================================
// Version comparison

struct SplitVersion
{
    // The dot-separated parts of the text before the first '-', each reduced to its leading
    // integer.
    std::vector<std::int64_t> parts;
    // Everything after the first '-', empty when there is none; compared byte by byte as a
    // std::string.
    std::string suffix;
};

/** The leading decimal digits of a part, 0 when it has none; huge numbers saturate instead of overflowing. */
std::int64_t leadingInteger (const juce::String& part)
{
    // 10^18 stays below the int64 maximum (about 9.22 × 10^18), so value * 10 + 9 cannot overflow
    // while value is under ceiling / 10.
    constexpr std::int64_t ceiling = 1'000'000'000'000'000'000;
    std::int64_t value = 0;
    for (auto p = part.getCharPointer(); ! p.isEmpty() && juce::CharacterFunctions::isDigit (*p); ++p)
    {
        // Once value reaches 10^17 another digit could reach 10^18, so the part saturates: any
        // part of 10^18 or more reads as exactly 10^18, and two such parts compare equal.
        if (value >= ceiling / 10)
            return ceiling;
        value = value * 10 + static_cast<std::int64_t> (*p - '0');
    }
    return value;
}

SplitVersion splitVersion (const juce::String& text)
{
    // Trimmed and one leading 'v' or 'V' dropped, so " v1.2.3 " splits like "1.2.3".
    auto version = text.trim();
    if (version.startsWithChar ('v') || version.startsWithChar ('V'))
        version = version.substring (1);

    // Only the first dash splits: "1.2.0-beta-2" gives core "1.2.0" and suffix "beta-2".
    const int dash = version.indexOfChar ('-');
    const auto core = dash < 0 ? version : version.substring (0, dash);

    SplitVersion split;
    split.suffix = dash < 0 ? std::string() : version.substring (dash + 1).toStdString();
    // A part without leading digits, such as "rc1", counts as 0.
    for (const auto& part : juce::StringArray::fromTokens (core, ".", ""))
        split.parts.push_back (leadingInteger (part));
    return split;
}

//==============================================================================
// Download page

/** Characters a URL may hold as it stands. '$' and everything outside this set are refused: on Linux the
    browser launcher passes the address through a shell inside double quotes, where '$', '`', '"' and '\'
    still act. */
bool isPlainUrlText (const juce::String& address)
{
    static const juce::String allowed ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                       "-._~:/?#[]@!&'()*+,;=%");
    // containsOnly checks every character against the set, and the empty address is refused
    // outright.
    return address.isNotEmpty() && address.containsOnly (allowed);
}

bool liesUnder (const juce::String& address, const juce::String& baseUrl)
{
    const auto base = baseUrl.trimCharactersAtEnd ("/");
    return base.isNotEmpty() && address.startsWith (base + "/");
}

//==============================================================================
// Transfer

int abortWhenShuttingDown (void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // libcurl's transfer-info callback. A non-zero return aborts the transfer, so
    // curl_easy_perform fails, fetch returns false and the worker ends.
    return static_cast<const std::atomic<bool>*> (flag)->load() ? 1 : 0;
}

/** Verified TLS: the system's store (the native one on Windows) or the CA file that tests give. */
void setTrust (CURL* handle, const HttpTransportOptions& transport)
{
    curl_easy_setopt (handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 requires the certificate's name to match the requested host.
    curl_easy_setopt (handle, CURLOPT_SSL_VERIFYHOST, 2L);
#if JUCE_WINDOWS
    curl_easy_setopt (handle, CURLOPT_SSL_OPTIONS, static_cast<long> (CURLSSLOPT_NATIVE_CA));
#endif
    // A given CA file replaces libcurl's default bundle for this handle.
    if (transport.caFile.isNotEmpty())
        curl_easy_setopt (handle, CURLOPT_CAINFO, transport.caFile.toRawUTF8());
}
} // namespace

//==============================================================================
bool isNewerVersion (const juce::String& candidate, const juce::String& current)
{
    const auto a = splitVersion (candidate);
    const auto b = splitVersion (current);

    // Missing parts count as 0, so "1.2" equals "1.2.0" and the suffix decides; "1.10" against
    // "1.9" compares 10 with 9 and is newer.
    for (size_t i = 0; i < std::max (a.parts.size(), b.parts.size()); ++i)
    {
        const auto mine = i < a.parts.size() ? a.parts[i] : 0;
        const auto theirs = i < b.parts.size() ? b.parts[i] : 0;
        if (mine != theirs)
            return mine > theirs;
    }

    // On equal parts a candidate without a suffix is never newer: "1.2.0" against "1.2.0-beta"
    // gives false.
    if (a.suffix.empty())
        return false;
    // "1.2.0-beta" against "1.2.0" gives true. Between two suffixes, byte order decides: "rc1"
    // beats "beta", but "beta10" loses to "beta9".
    return b.suffix.empty() || a.suffix > b.suffix;
}

juce::String readReplyText (std::string_view reply, std::string_view key)
{
    const auto opening = "\"" + std::string (key) + "\":\"";
    // The first occurrence of the quoted key wins, wherever it stands in the reply.
    const auto start = reply.find (opening);
    if (start == std::string_view::npos)
        return {};

    const auto valueStart = start + opening.size();
    const auto end = reply.find ('"', valueStart);
    if (end == std::string_view::npos)
        return {};
    return juce::String::fromUTF8 (reply.data() + valueStart, static_cast<int> (end - valueStart));
}

bool readReplyFlag (std::string_view reply, std::string_view key)
{
    const auto opening = "\"" + std::string (key) + "\":";
    auto position = reply.find (opening);
    if (position == std::string_view::npos)
        return false;

    position += opening.size();
    // Only spaces are skipped; if the reply ends right after the colon, substr yields an empty
    // view and the flag reads false.
    while (position < reply.size() && reply[position] == ' ')
        ++position;
    return reply.substr (position, 4) == "true";
}

juce::String chooseDownloadPage (const juce::String& downloadUrl, const juce::String& websiteBaseUrl,
                                 const juce::String& serviceBaseUrl)
{
    // Either base is accepted, but the address must also pass the character check; an untrusted or
    // unusual one falls back.
    const bool trusted = liesUnder (downloadUrl, websiteBaseUrl) || liesUnder (downloadUrl, serviceBaseUrl);
    if (trusted && isPlainUrlText (downloadUrl))
        return downloadUrl;
    return websiteBaseUrl.trimCharactersAtEnd ("/") + "/pelko";
}

//==============================================================================
VersionCheck::VersionCheck (juce::String serviceBaseUrl, Options optionsToUse,
                            const std::atomic<bool>& shuttingDownFlag, AnswerHandler handler)
    : url (serviceBaseUrl.trimCharactersAtEnd ("/") + "/version"), options (std::move (optionsToUse)),
      shuttingDown (shuttingDownFlag), onNewerVersion (std::move (handler))
{
    // Started in the body, after every member is initialised, because run() uses them from the new
    // thread.
    worker = std::thread ([this] { run(); });
}

VersionCheck::~VersionCheck()
{
    // The thread must not outlive this object, which run() reads throughout.
    join();
}

void VersionCheck::join()
{
    // A second call, such as the destructor after an explicit join(), finds the thread already
    // joined and returns.
    if (! worker.joinable())
        return;
    {
        // Taken so that the notification cannot fall between the worker's look at the flag and its wait.
        const std::lock_guard lock (waitMutex);
    }
    // The wait's predicate re-reads the flag, so a notification without shutdown set only sends
    // the worker back to sleep until its deadline.
    wakeUp.notify_all();
    // Blocks until run() returns; a request in flight ends at once through the progress callback
    // if the flag is set, else by its time-out.
    worker.join();
}

void VersionCheck::run()
{
    juce::Thread::setCurrentThreadName ("Version check");
    // The flag is checked before every wait; only the first round uses the short wait.
    for (bool first = true; ! shuttingDown.load(); first = false)
    {
        if (! waitSlices (first ? options.firstWaitSlices : options.laterWaitSlices))
            break;

        std::string body;
        // The flag is read again after a successful fetch so that an answer arriving as shutdown
        // begins is dropped, not handed on.
        if (! fetch (body) || shuttingDown.load())
            break;

        const auto latest = readReplyText (body, "latestVersion");
        // A reply without latestVersion, such as an error page, ends the checks for good.
        if (latest.isEmpty())
            break;

        // Missing keys give false or empty strings in the answer; without a handler replies are
        // still fetched but go nowhere.
        if (isNewerVersion (latest, ORVANE_VERSION) && onNewerVersion)
            onNewerVersion ({readReplyFlag (body, "required"), readReplyText (body, "message"),
                             readReplyText (body, "downloadUrl"), latest});
    }
    ended = true;
}

bool VersionCheck::waitSlices (int count)
{
    if (options.waitOneSlice)
    {
        // Test path: one waitOneSlice call per slice, stopping early once the flag is set.
        for (int i = 0; i < count && ! shuttingDown.load(); ++i)
            options.waitOneSlice();
        return ! shuttingDown.load();
    }

    // One sleep for the whole wait: an idle plug-in wakes once per check, not ten times a second.
    const auto until = std::chrono::steady_clock::now() + count * options.sliceDuration;
    std::unique_lock lock (waitMutex);
    // wait_until returns the predicate: true when shutdown was seen, false on reaching the
    // deadline with the flag clear. The predicate also absorbs spurious wake-ups, and the negation
    // makes true mean carry on.
    return ! wakeUp.wait_until (lock, until, [this] { return shuttingDown.load(); });
}

bool VersionCheck::fetch (std::string& body) const
{
    CurlEasyHandle handle (curl_easy_init());
    // Without a handle no request is made, and run() treats this as a failure that ends the
    // worker.
    if (handle == nullptr)
        return false;

    auto* h = handle.get();
    // Keeps libcurl from using signals, which it otherwise may for name-lookup time-outs and which
    // are unsuitable in a multithreaded program.
    curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (h, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, appendToBoundedString);
    curl_easy_setopt (h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt (h, CURLOPT_TIMEOUT_MS, static_cast<long> (options.requestTimeout.count()));
    setTrust (h, options.transport);
    // Up to five redirects, and the two protocol lists restrict the first request and every
    // redirect to https, so a redirect to http fails the transfer.
    curl_easy_setopt (h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt (h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt (h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // libcurl calls the transfer-info callback only while progress reporting is on.
    curl_easy_setopt (h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (h, CURLOPT_XFERINFOFUNCTION, abortWhenShuttingDown);
    // libcurl takes a void pointer; the callback only loads the flag.
    curl_easy_setopt (h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*> (&shuttingDown));

    // Any error, abort or time-out reports failure. An HTTP error status still returns CURLE_OK
    // here, so its body is read and, lacking a version, ends the checks.
    return curl_easy_perform (h) == CURLE_OK;
}
