/*
 * Turns the program's arguments, and optionally a "key = value" config file, into a ServiceConfig.
 * readArguments splits the arguments into Options and takes out --help and --config,
 * readConfigFile turns each file line into an Option that remembers the file's folder, and
 * parseCommandLine puts the file's options first and the command line's after them. It then runs
 * each Option through the setters table in that order, so a later value overwrites an earlier one,
 * except for multi-valued keys, whose command-line list replaces the file's. Each setter checks
 * its text with one of the parse helpers, which throw ConfigError naming the option. Once every
 * option is applied, the TURN secret may still come from the environment, and TURN URLs without a
 * secret are refused.
 */
#include "ServiceConfig.h"

#include "ClientAddress.h"
#include "RedisClient.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace orvane::service
{
namespace
{
// One option as read from either source, still as raw text; the setter decides what the text must
// be.
struct Option
{
    std::string key;
    std::string value;
    // False only for a bare command-line flag with neither "=" nor a following argument, which
    // readArguments allows for update-required alone; parseFlag reads that as true.
    bool hasValue = false;
    std::filesystem::path baseFolder; // relative paths in a config file are relative to the file
    // Decides how where() names the option, whether a relative path is joined to baseFolder, and
    // whether "turn-secret" is accepted at all.
    bool fromFile = false;
};

// Strips spaces, tabs, CR and LF from both ends, so a file saved with CRLF line ends reads the
// same; text that is all whitespace gives an empty string. Example: "  port = 8 \r" becomes "port
// = 8".
std::string trim (std::string_view text)
{
    const auto first = text.find_first_not_of (" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of (" \t\r\n");
    return std::string (text.substr (first, last - first + 1));
}

// Names the option the way the user wrote it, e.g. "\"port\" in the config file" or "--port", so
// the error points at the right source.
std::string where (const Option& option)
{
    return option.fromFile ? "\"" + option.key + "\" in the config file" : "--" + option.key;
}

// from_chars must consume the whole text, so "12x", " 12", "+5" and "" all fail, as does a number
// too large for int64 (reported through ec). Both bounds are inclusive: parseInteger (o, 0, 65535)
// accepts "0" and "65535" and refuses "65536".
std::int64_t parseInteger (const Option& option, std::int64_t minimum, std::int64_t maximum)
{
    std::int64_t value = 0;
    const auto* end = option.value.data() + option.value.size();
    auto [ptr, ec] = std::from_chars (option.value.data(), end, value);
    if (ec != std::errc() || ptr != end || value < minimum || value > maximum)
        throw ConfigError (where (option) + " needs a whole number from " + std::to_string (minimum) +
                           " to " + std::to_string (maximum) + ", not \"" + option.value + "\"");
    return value;
}

// The test "! (value >= minimum)" also refuses NaN, because every comparison with NaN is false,
// and the 1e9 cap refuses infinity; from_chars accepts both "nan" and "inf" as text.
double parseNumber (const Option& option, double minimum)
{
    double value = 0;
    const auto* end = option.value.data() + option.value.size();
    auto [ptr, ec] = std::from_chars (option.value.data(), end, value);
    if (ec != std::errc() || ptr != end || ! (value >= minimum) || value > 1e9)
        throw ConfigError (where (option) + " needs a number of at least " + std::to_string (minimum) +
                           ", not \"" + option.value + "\"");
    return value;
}

// With no value at all (bare --update-required) the flag is true. Only the exact lower-case words
// listed are accepted, so "True" or "on" throws.
bool parseFlag (const Option& option)
{
    if (! option.hasValue || option.value == "true" || option.value == "yes" || option.value == "1")
        return true;
    if (option.value == "false" || option.value == "no" || option.value == "0")
        return false;
    throw ConfigError (where (option) + " needs true or false, not \"" + option.value + "\"");
}

// A relative path from the config file is joined to the file's folder: "cert = certs/a.pem" in
// /etc/orvane/service.conf gives /etc/orvane/certs/a.pem. Absolute paths, and every path from the
// command line, are kept as written.
std::filesystem::path parsePath (const Option& option)
{
    if (option.value.empty())
        throw ConfigError (where (option) + " needs a path");
    std::filesystem::path path (option.value);
    return path.is_relative() && option.fromFile ? option.baseFolder / path : path;
}

/** Texts that end up in a reply read by text search: no quotes, backslashes or control characters. */
std::string parsePlainText (const Option& option, std::size_t maxLength)
{
    // Characters below 0x20 and DEL (0x7f) count as control characters. The cast to unsigned char
    // keeps bytes from 0x80 up, such as UTF-8 sequences, from turning negative and being refused.
    const bool plain = std::none_of (
        option.value.begin(), option.value.end(),
        [] (char c) { return c == '"' || c == '\\' || static_cast<unsigned char> (c) < 0x20 || c == 0x7f; });
    // maxLength is compared with size(), which counts bytes, so a multi-byte UTF-8 character uses
    // several of them.
    if (! plain || option.value.size() > maxLength)
        throw ConfigError (where (option) + " must be at most " + std::to_string (maxLength) +
                           " characters without double quotes, backslashes or control characters");
    return option.value;
}

// On top of the plain-text rules (at most 512 bytes), the URL must start with one of the schemes,
// matched case-sensitively as a prefix, and must hold no space.
std::string parseUrl (const Option& option, std::initializer_list<std::string_view> schemes)
{
    const std::string url = parsePlainText (option, 512);
    const bool known = std::any_of (schemes.begin(), schemes.end(),
                                    [&] (std::string_view scheme) { return url.starts_with (scheme); });
    const bool spaceless = url.find (' ') == std::string::npos;
    if (! known || ! spaceless)
    {
        std::string list;
        // Joins the schemes for the message, e.g. {"turn:", "turns:"} gives "turn: or turns:".
        for (auto scheme : schemes)
            list += (list.empty() ? "" : " or ") + std::string (scheme);
        throw ConfigError (where (option) + " must start with " + list + ": \"" + option.value + "\"");
    }
    return url;
}

/** An IPv4 or IPv6 address, written the way the service writes client addresses. */
std::string parseAddress (const Option& option)
{
    // No result means the text is not an address. The canonical form is stored rather than the
    // text as typed, so later comparisons with client addresses do not depend on how the address
    // was written.
    auto address = canonicalAddress (option.value);
    if (! address)
        throw ConfigError (where (option) + " needs an IPv4 or IPv6 address, not \"" + option.value + "\"");
    return *address;
}

// Uses the same path rules as parsePath, reads the whole file and trims it, so an editor's
// trailing newline does not become part of the secret. An empty file gives an empty secret, which
// parseCommandLine refuses only when TURN URLs are configured.
std::string readSecretFile (const Option& option)
{
    const auto path = parsePath (option);
    std::ifstream file (path);
    if (! file)
        throw ConfigError (where (option) + ": cannot read " + path.string());
    std::stringstream content;
    content << file.rdbuf();
    return trim (content.str());
}

using Setter = std::function<void (ServiceConfig&, const Option&)>;

// Maps each option key to a setter that checks the text and stores it. Setters for multi-valued
// keys append to a list, and all others overwrite, so the last occurrence wins. Units are
// converted here: timeouts in seconds become milliseconds (listener-timeout 30 gives 30000), MiB
// sizes become bytes, and binding-rate-limit, given per minute, becomes per second (1 gives 1/60).
// The static table is built once, on the first call.
const std::map<std::string, Setter, std::less<>>& setters()
{
    static const std::map<std::string, Setter, std::less<>> table{
        {"address", [] (ServiceConfig& c, const Option& o) { c.address = parsePlainText (o, 255); }},
        {"port",
         [] (ServiceConfig& c, const Option& o) { c.port = static_cast<int> (parseInteger (o, 0, 65535)); }},
        {"cert", [] (ServiceConfig& c, const Option& o) { c.certFile = parsePath (o); }},
        {"key", [] (ServiceConfig& c, const Option& o) { c.keyFile = parsePath (o); }},
        {"turn-url",
         [] (ServiceConfig& c, const Option& o) {
             // Each occurrence adds one URL; isMultiValued decides whether the command line's URLs
             // replace the file's.
             c.turnUrls.push_back (parseUrl (o, {"turn:", "turns:"}));
         }},
        {"stun-url",
         [] (ServiceConfig& c, const Option& o) {
             c.stunUrls.push_back (parseUrl (o, {"stun:", "stuns:"}));
         }},
        {"turn-secret",
         [] (ServiceConfig& c, const Option& o)
         {
             // A value reaching this setter from the command line throws, even if it is empty.
             if (! o.fromFile)
                 throw ConfigError (
                     "--turn-secret is not accepted on the command line, where other users can read "
                     "it; use --turn-secret-file, the config file or ORVANE_TURN_SECRET");
             c.turnSecret = o.value;
         }},
        {"turn-secret-file", [] (ServiceConfig& c, const Option& o) { c.turnSecret = readSecretFile (o); }},
        {"turn-ttl",
         [] (ServiceConfig& c, const Option& o) { c.turnLifetimeSeconds = parseInteger (o, 60, 7 * 86400); }},
        {"latest-version",
         [] (ServiceConfig& c, const Option& o) { c.version.latestVersion = parsePlainText (o, 64); }},
        {"update-required", [] (ServiceConfig& c, const Option& o) { c.version.required = parseFlag (o); }},
        {"update-message",
         [] (ServiceConfig& c, const Option& o) { c.version.message = parsePlainText (o, 500); }},
        {"download-url", [] (ServiceConfig& c, const Option& o)
         { c.version.downloadUrl = o.value.empty() ? std::string() : parseUrl (o, {"https://"}); }},
        {"data-dir", [] (ServiceConfig& c, const Option& o) { c.dataDir = parsePath (o); }},
        {"page-dir", [] (ServiceConfig& c, const Option& o) { c.pageDir = parsePath (o); }},
        {"max-sessions", [] (ServiceConfig& c, const Option& o)
         { c.limits.maxSessions = static_cast<std::size_t> (parseInteger (o, 1, 1'000'000)); }},
        {"max-listeners", [] (ServiceConfig& c, const Option& o)
         { c.limits.maxListenersPerSession = static_cast<std::size_t> (parseInteger (o, 1, 64)); }},
        {"max-sessions-per-address", [] (ServiceConfig& c, const Option& o)
         { c.limits.maxSessionsPerAddress = static_cast<std::size_t> (parseInteger (o, 1, 1'000'000)); }},
        {"max-holderless-sessions-per-address",
         [] (ServiceConfig& c, const Option& o) {
             c.limits.maxHolderlessSessionsPerAddress =
                 static_cast<std::size_t> (parseInteger (o, 1, 1'000'000));
         }},
        {"max-listeners-per-address", [] (ServiceConfig& c, const Option& o)
         { c.limits.maxListenersPerAddress = static_cast<std::size_t> (parseInteger (o, 1, 64)); }},
        {"max-sdp-mib", [] (ServiceConfig& c, const Option& o)
         { c.limits.maxStoredSdpBytes = static_cast<std::size_t> (parseInteger (o, 1, 1'000'000)) << 20; }},
        {"diagnostic-max-mib",
         [] (ServiceConfig& c, const Option& o) {
             // The cast to uint64 comes before the shift, so the largest value fits: 1,000,000 <<
             // 20 is about 1.05e12 bytes. The default, 2048, would give 2,147,483,648 bytes.
             c.diagnosticStorage.maxFileBytes = static_cast<std::uint64_t> (parseInteger (o, 1, 1'000'000))
                                                << 20;
         }},
        {"diagnostic-min-free-mib",
         [] (ServiceConfig& c, const Option& o) {
             // Unlike the other sizes, 0 is accepted here.
             c.diagnosticStorage.minFreeBytes = static_cast<std::uint64_t> (parseInteger (o, 0, 1'000'000))
                                                << 20;
         }},
        {"listener-timeout", [] (ServiceConfig& c, const Option& o)
         { c.limits.listenerTimeoutMs = parseInteger (o, 5, 3600) * 1000; }},
        {"session-timeout", [] (ServiceConfig& c, const Option& o)
         { c.limits.holderTimeoutMs = parseInteger (o, 60, 86400) * 1000; }},
        {"rate-limit",
         [] (ServiceConfig& c, const Option& o) { c.rateLimit.perSecond = parseNumber (o, 0); }},
        {"max-studios", [] (ServiceConfig& c, const Option& o)
         { c.maxStudios = static_cast<std::size_t> (parseInteger (o, 1, 100'000'000)); }},
        {"binding-rate-limit", [] (ServiceConfig& c, const Option& o)
         { c.studioBindingRateLimit.perSecond = parseNumber (o, 0) / 60.0; }},
        {"rate-burst", [] (ServiceConfig& c, const Option& o) { c.rateLimit.burst = parseNumber (o, 1); }},
        {"store",
         [] (ServiceConfig& c, const Option& o)
         {
             // "memory" stores an empty string, which is how the rest of the configuration marks
             // the in-process store. Other text is kept exactly as given, but only if
             // RedisTarget::parse accepts it.
             if (o.value == "memory")
                 c.store.clear();
             else if (RedisTarget::parse (o.value))
                 c.store = o.value;
             else
                 throw ConfigError (where (o) +
                                    " needs \"memory\", redis://host:port/db, "
                                    "unix:///path/to/socket or a socket path, not \"" +
                                    o.value + "\"");
         }},
        {"trusted-proxy",
         [] (ServiceConfig& c, const Option& o) { c.trustedProxies.push_back (parseAddress (o)); }},
        {"max-connections", [] (ServiceConfig& c, const Option& o)
         { c.front.maxConnections = static_cast<std::size_t> (parseInteger (o, 16, 1'000'000)); }},
        {"max-connections-per-address", [] (ServiceConfig& c, const Option& o)
         { c.front.maxConnectionsPerAddress = static_cast<std::size_t> (parseInteger (o, 1, 1'000'000)); }},
        {"threads", [] (ServiceConfig& c, const Option& o)
         { c.threads = static_cast<int> (parseInteger (o, 2, 1024)); }},
    };
    return table;
}

// Lists exactly the keys whose setters append. An appending key missing from this list would have
// its command-line values added to the file's instead of replacing them.
bool isMultiValued (std::string_view key)
{
    return key == "turn-url" || key == "stun-url" || key == "trusted-proxy";
}

// Each line that is not blank and does not start with '#' is split at its first '=', so a value
// may itself contain '='. A '#' later in a line is part of the value. Both halves are trimmed, and
// an empty value still counts as given: "download-url =" clears the URL. Whether the key exists is
// checked later, by parseCommandLine.
std::vector<Option> readConfigFile (const std::filesystem::path& path)
{
    std::ifstream file (path);
    if (! file)
        throw ConfigError ("cannot read the config file " + path.string());
    std::vector<Option> options;
    std::string line;
    // Blank and comment lines are counted too, so the number in an error matches the line in an
    // editor.
    int lineNumber = 0;
    while (std::getline (file, line))
    {
        ++lineNumber;
        const std::string text = trim (line);
        if (text.empty() || text.front() == '#')
            continue;
        const auto equals = text.find ('=');
        if (equals == std::string::npos)
            throw ConfigError (path.string() + ":" + std::to_string (lineNumber) +
                               ": expected \"key = value\"");
        options.push_back ({trim (text.substr (0, equals)), trim (text.substr (equals + 1)), true,
                            path.parent_path(), true});
    }
    return options;
}

// Accepts "--key=value" and "--key value". Only update-required may stand without a value, so
// "--update-required false" fails because "false" does not start with "--". The value of --config
// goes out through configFile, and the last one given wins. --help or -h only sets the flag, and
// every argument is still checked for its form.
std::vector<Option> readArguments (const std::vector<std::string>& arguments,
                                   std::filesystem::path& configFile, bool& showHelp)
{
    std::vector<Option> options;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h")
        {
            showHelp = true;
            continue;
        }
        if (! argument.starts_with ("--"))
            throw ConfigError ("unexpected argument \"" + argument + "\" (see --help)");

        Option option;
        const auto equals = argument.find ('=');
        // The key is the text between "--" and the first '=', or the end: for "--port=9000" the
        // '=' is at 6, so substr (2, 4) gives "port".
        option.key = argument.substr (2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (equals != std::string::npos)
        {
            option.value = argument.substr (equals + 1);
            option.hasValue = true;
        }
        else if (option.key != "update-required")
        {
            // The next argument is taken as the value whatever it looks like, so "--address
            // --port" sets address to "--port".
            if (i + 1 >= arguments.size())
                throw ConfigError ("--" + option.key + " needs a value");
            option.value = arguments[++i];
            option.hasValue = true;
        }

        if (option.key == "config")
            configFile = option.value;
        else
            options.push_back (std::move (option));
    }
    return options;
}
} // namespace

// With --help the function returns before reading the config file or applying any option, so an
// unknown key or a bad value goes unreported; argument-form errors have already been thrown.
CommandLine parseCommandLine (const std::vector<std::string>& arguments)
{
    CommandLine result;
    std::filesystem::path configFile;
    const auto commandLineOptions = readArguments (arguments, configFile, result.showHelp);
    if (result.showHelp)
        return result;

    std::vector<Option> options;
    if (! configFile.empty())
        options = readConfigFile (configFile);
    // A list given on the command line replaces the file's list instead of adding to it.
    for (const auto& option : commandLineOptions)
        if (isMultiValued (option.key))
            std::erase_if (options, [&] (const Option& o) { return o.fromFile && o.key == option.key; });
    // Command-line options go after the file's, so their setters run later and win for
    // single-valued keys.
    options.insert (options.end(), commandLineOptions.begin(), commandLineOptions.end());

    // Set by turn-secret or turn-secret-file even when the secret comes out empty; in that case
    // the environment is not consulted.
    bool secretGiven = false;
    for (const auto& option : options)
    {
        const auto setter = setters().find (option.key);
        if (setter == setters().end())
            throw ConfigError ("unknown option " + where (option) + " (see --help)");
        // The first setter that throws ends the parse, so one bad option rejects the whole
        // configuration.
        setter->second (result.config, option);
        secretGiven = secretGiven || option.key == "turn-secret" || option.key == "turn-secret-file";
    }

    ServiceConfig& config = result.config;
    if (! secretGiven)
        if (const char* secret = std::getenv ("ORVANE_TURN_SECRET"))
            config.turnSecret = trim (secret);
    // Checked only after every source has been applied, so the order of the options does not
    // matter for this rule.
    if (! config.turnUrls.empty() && config.turnSecret.empty())
        throw ConfigError ("TURN URLs are configured but no TURN secret: set turn-secret in the config file, "
                           "--turn-secret-file or ORVANE_TURN_SECRET");
    return result;
}

// The defaults quoted here are plain text and are not read from ServiceConfig.
std::string usageText()
{
    return R"(orvane-listening-service: the listening service of Orvane Pelko (signalling, TURN credentials,
version check, diagnostic reports and the listener page), over HTTPS.

Usage: orvane-listening-service [--config FILE] [options]

Every option can also be given in the config file as "name = value" (one per line, # for comments);
options on the command line override the file. Relative paths in the file are relative to the file.

  --address ADDR          address to listen on (default 127.0.0.1; 0.0.0.0 for all IPv4 interfaces)
  --port N                TCP port (default 8443)
  --cert FILE             PEM certificate chain, server certificate first (default .local/certs/server.crt)
  --key FILE              PEM private key (default .local/certs/server.key)
  --turn-url URL          TURN server handed out with credentials, repeatable
                          (turn:host:3478, turn:host:3478?transport=tcp, turns:host:5349)
  --stun-url URL          STUN server handed out as it is, repeatable
  --turn-secret-file FILE file holding the secret shared with the TURN server (coturn's
                          static-auth-secret); or "turn-secret" in the config file, or the
                          environment variable ORVANE_TURN_SECRET
  --turn-ttl SECONDS      lifetime of TURN credentials (default 86400)
  --latest-version V      newest plug-in version reported by GET /version (default the built version)
  --update-required       report the newest version as a required update
  --update-message TEXT   message shown by the plug-in with the update
  --download-url URL      https address where the update can be downloaded
  --data-dir DIR          folder for diagnostic reports (default .local/service-data)
  --diagnostic-max-mib N  MiB the stored diagnostic reports may take (default 2048)
  --diagnostic-min-free-mib N
                          free space, in MiB, that storing a report never goes below (default 512)
  --page-dir DIR          serve listen.html, listener.js and listener.css from DIR instead of the
                          built-in listener page
  --max-sessions N        sessions kept at once (default 10000)
  --max-studios N         studio ids bound to their studio keys, at most (default 1000000)
  --max-listeners N       listeners per session (default 8)
  --max-sessions-per-address N
                          sessions one client address (an IPv6 /64) may bring into the table (default 64)
  --max-holderless-sessions-per-address N
                          of those, sessions opened by listener pages that no plug-in holds (default 16)
  --max-listeners-per-address N
                          listener seats one client address may hold in a session (default 4)
  --max-sdp-mib N         MiB of offers, answers and candidates kept across all sessions (default 512)
  --listener-timeout S    seconds after which a silent listener page is dropped (default 30)
  --session-timeout S     seconds after which a silent plug-in lets go of its studio id (default 120)
  --rate-limit N          requests per second per client address, 0 for no limit (default 20)
  --rate-burst N          requests a client address may make at once (default 60)
  --binding-rate-limit N  new studio ids a client address may bind per minute after a burst of 20
                          (default 1; 0 for no limit)
  --store WHERE           where sessions are kept: "memory" (default, this process only) or a Redis
                          server that several instances share: redis://host:port/db,
                          unix:///path/to/socket or a socket path
  --trusted-proxy ADDR    a proxy (load balancer) whose X-Forwarded-For header names the client,
                          repeatable; the header is ignored from every other address
  --threads N             requests answered at once (default 64)
  --max-connections N     connections held open at once (default 4096)
  --max-connections-per-address N
                          of those, from one client address, an IPv6 /64 counting as one (default 256)
  --help                  this text
)";
}
} // namespace orvane::service
