/*
 * Helpers shared by the service tests: a self-removing temporary folder, certificates made once
 * per program by a script, and a libcurl HTTPS client that verifies the service against the test
 * CA. There is also a raw TLS exchange for hand-written requests, and LocalService, which runs an
 * HttpsServer in-process on a port chosen by the system. testConfig and LocalService::client both
 * go through TestCertificates::get, so the server's key pair and the client's CA come from the
 * same generated set.
 */
#include "ServiceTestSupport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

namespace orvane::service::testing
{
// Waits for the startup line, then reads the number after the announced prefix. std::stoi stops at
// the first non-digit, so trailing text is ignored, and it throws when no digits follow.
int announcedPort (testsupport::ChildProcess& service, std::chrono::milliseconds timeout)
{
    const std::string announcement = "listening on https://127.0.0.1:";
    const auto line = service.waitForLine (announcement, timeout);
    if (! line)
        throw std::runtime_error ("the listening service did not start:\n" + service.output());
    return std::stoi (line->substr (line->find (announcement) + announcement.size()));
}

TempFolder::TempFolder()
{
    // mkdtemp fills in the six X characters in place, which is why a mutable string is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-service-test-XXXXXX").string();
    if (::mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot create a temporary folder");
    folder = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // Errors are swallowed so the destructor never throws.
    std::filesystem::remove_all (folder, ignored);
}

const TestCertificates& TestCertificates::get()
{
    // These function statics keep all certificates in one folder for the whole program. call_once
    // runs the script only once, even when the first calls race; if the script fails and this
    // throws, a later call tries again.
    static TempFolder folder;
    static TestCertificates certificates;
    static std::once_flag made;
    std::call_once (made,
                    []
                    {
                        // The folder path is single-quoted for the shell, and the script's
                        // standard output is discarded.
                        const std::string command = std::string (ORVANE_MAKE_CERTS_SCRIPT) +
                                                    " --ip 10.200.0.1 '" + folder.path().string() +
                                                    "' > /dev/null";
                        if (std::system (command.c_str()) != 0)
                            throw std::runtime_error ("scripts/make-certs.sh failed");
                        certificates.caFile = folder.path() / "ca.crt";
                        certificates.certFile = folder.path() / "server.crt";
                        certificates.keyFile = folder.path() / "server.key";
                    });
    return certificates;
}

Json HttpReply::json() const
{
    // Passing false turns exceptions off, so a body that is not JSON gives a discarded value
    // instead of throwing.
    return Json::parse (body, nullptr, false);
}

std::string HttpReply::error() const
{
    const Json value = json();
    // A one-element array is unwrapped, so both an error object and an array holding one yield the
    // message. Anything without a string error gives an empty string.
    const Json* object = value.is_array() && value.size() == 1 ? &value[0] : &value;
    if (object->is_object() && object->contains ("error") && (*object)["error"].is_string())
        return (*object)["error"].get<std::string>();
    return {};
}

std::string HttpReply::header (const std::string& name) const
{
    // Names are looked up exactly as given, and collectHeader stores them lower-cased, so callers
    // must pass lower-case names.
    auto it = headers.find (name);
    return it == headers.end() ? std::string() : it->second;
}

namespace
{
std::size_t appendBody (char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*> (target)->append (data, size * count);
    // Returning the full size tells libcurl all the data was taken; any other count would abort
    // the transfer.
    return size * count;
}

std::size_t collectHeader (char* data, std::size_t size, std::size_t count, void* target)
{
    // libcurl calls this once per header line, including the status line and the final blank line;
    // these have no colon and are skipped. A repeated header keeps only its last value.
    std::string line (data, size * count);
    const auto colon = line.find (':');
    if (colon != std::string::npos)
    {
        std::string name = line.substr (0, colon);
        for (auto& c : name)
            c = static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
        std::string value = line.substr (colon + 1);
        // Trims leading spaces and trailing CR, LF and spaces, so "Content-Type: text/plain\r\n"
        // becomes "text/plain".
        value.erase (0, value.find_first_not_of (' '));
        value.erase (value.find_last_not_of ("\r\n ") + 1);
        (*static_cast<std::map<std::string, std::string>*> (target))[name] = value;
    }
    return size * count;
}

struct CurlGlobal
{
    CurlGlobal() { curl_global_init (CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
};
} // namespace

HttpsClient::HttpsClient (std::string baseUrl, std::filesystem::path caFile, std::string sourceAddress)
    : base (std::move (baseUrl)), ca (std::move (caFile)), source (std::move (sourceAddress))
{
    // The function static runs curl_global_init once, when the first client is made, before any
    // easy handle exists, and cleans up at program exit.
    static CurlGlobal global;
}

HttpReply HttpsClient::request (const std::string& method, const std::string& path, const std::string* body,
                                const Headers& headers) const
{
    HttpReply reply;
    // Each request gets a fresh handle; if init fails, the reply keeps its default status.
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return reply;
    const std::string url = base + path;
    // NOSIGNAL keeps libcurl's timeouts from using signals in threaded tests. VERIFYHOST 2
    // requires the certificate to match the host, and FORBID_REUSE closes the connection after
    // each request.
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt (curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt (curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt (curl, CURLOPT_HEADERDATA, &reply.headers);
    // The host! prefix makes libcurl bind to this local address rather than an interface name. The
    // string is declared outside the if because it must live until curl_easy_perform returns.
    const std::string interface = "host!" + source;
    if (! source.empty())
        curl_easy_setopt (curl, CURLOPT_INTERFACE, interface.c_str());

    // GET is libcurl's default, and POSTFIELDS below switches to POST, so only other methods such
    // as DELETE need a custom request line.
    if (method == "HEAD")
        curl_easy_setopt (curl, CURLOPT_NOBODY, 1L);
    else if (method != "GET" && method != "POST")
        curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body != nullptr)
    {
        // POSTFIELDS keeps a pointer, so the body must stay alive until perform returns; the
        // explicit size lets the body contain NUL bytes.
        curl_easy_setopt (curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (body->size()));
    }
    // JSON unless the call names a type of its own ("Content-Type:" alone sends none).
    const auto namesType = [] (const std::string& line)
    { return line.size() >= 13 && strncasecmp (line.c_str(), "Content-Type:", 13) == 0; };
    // Either the client's standing headers or this call's headers can suppress the JSON default.
    const bool typeGiven = std::any_of (always.begin(), always.end(), namesType) ||
                           std::any_of (headers.begin(), headers.end(), namesType);
    curl_slist* list = typeGiven ? nullptr : curl_slist_append (nullptr, "Content-Type: application/json");
    for (const auto& header : always)
        list = curl_slist_append (list, header.c_str());
    for (const auto& header : headers)
        list = curl_slist_append (list, header.c_str());
    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, list);

    // On a transport or TLS failure the status stays at its default, so callers see a failed reply
    // rather than an exception.
    if (curl_easy_perform (curl) == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all (list);
    curl_easy_cleanup (curl);
    return reply;
}

HttpsClient HttpsClient::withHeaders (Headers lines) const
{
    // The original client is untouched and headers accumulate, so calls can be chained.
    HttpsClient copy = *this;
    copy.always.insert (copy.always.end(), lines.begin(), lines.end());
    return copy;
}

HttpReply HttpsClient::get (const std::string& path, const Headers& headers) const
{
    return request ("GET", path, nullptr, headers);
}

HttpReply HttpsClient::post (const std::string& path, const std::string& body, const Headers& headers) const
{
    return request ("POST", path, &body, headers);
}

HttpReply HttpsClient::del (const std::string& path, const Headers& headers) const
{
    return request ("DELETE", path, nullptr, headers);
}

int RawReply::status() const
{
    std::size_t position = 0;
    // Skips interim 100 responses and returns the first other code, or 0 when no status line
    // arrived. Only "HTTP/1.1 " lines are recognised; 9 is that prefix's length.
    while ((position = text.find ("HTTP/1.1 ", position)) != std::string::npos)
    {
        const int code = std::atoi (text.c_str() + position + 9);
        if (code != 100)
            return code;
        position += 9;
    }
    return 0;
}

RawReply rawExchange (int port, const std::string& bytes, std::chrono::milliseconds wait)
{
    RawReply reply;
    // The service may close while a long request is still being sent.
    std::signal (SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored for the whole process, not just this call.
    const int socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (socket < 0 || ::connect (socket, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0)
    {
        if (socket >= 0)
            ::close (socket);
        return reply;
    }
    // Bounds each read: a wait of 1500 ms becomes 1 s and 500000 µs. A read that times out ends
    // the exchange without marking it closed.
    const timeval timeout{static_cast<time_t> (wait.count() / 1000),
                          static_cast<suseconds_t> ((wait.count() % 1000) * 1000)};
    ::setsockopt (socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL_CTX* context = SSL_CTX_new (TLS_client_method());
    SSL* ssl = SSL_new (context);
    SSL_set_fd (ssl, socket);
    if (SSL_connect (ssl) == 1)
    {
        // The service may refuse and close before all is sent: what it wrote is read either way.
        for (std::size_t sent = 0; sent < bytes.size();)
        {
            // Writes go in pieces of at most 16 KiB, and the loop stops at the first failed write.
            const int count =
                SSL_write (ssl, bytes.data() + sent,
                           static_cast<int> (std::min<std::size_t> (bytes.size() - sent, 16384)));
            if (count <= 0)
                break;
            sent += static_cast<std::size_t> (count);
        }
        char buffer[4096];
        while (true)
        {
            const int count = SSL_read (ssl, buffer, sizeof buffer);
            if (count > 0)
            {
                reply.text.append (buffer, static_cast<std::size_t> (count));
                continue;
            }
            const int error = SSL_get_error (ssl, count);
            // closed is true when the service ended the connection, either by close_notify or by a
            // socket error other than a timeout. A receive timeout sets EAGAIN or EWOULDBLOCK and
            // leaves closed false.
            reply.closed = error == SSL_ERROR_ZERO_RETURN ||
                           (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
    }
    // Clears errors queued by a failed handshake or read so they do not surface in later OpenSSL
    // calls on this thread.
    ERR_clear_error();
    SSL_free (ssl);
    SSL_CTX_free (context);
    ::close (socket);
    return reply;
}

// Every test can start from this: the shared certificates, loopback only, and port 0 so the system
// picks one, read back through server->port(). The diagnostic free-space floor is zero.
ServiceConfig testConfig (const std::filesystem::path& dataDir)
{
    const auto& certificates = TestCertificates::get();
    ServiceConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.certFile = certificates.certFile;
    config.keyFile = certificates.keyFile;
    config.dataDir = dataDir;
    config.rateLimit.perSecond = 0;
    config.diagnosticRateLimit.perSecond = 0;
    config.diagnosticGlobalRateLimit.perSecond = 0;
    config.diagnosticStorage.minFreeBytes = 0; // the machine's free space is not the test's business
    config.threads = 8;
    return config;
}

// The server starts here and stops in the destructor, so it runs exactly as long as this object.
LocalService::LocalService (const ServiceConfig& config)
    : server (std::make_unique<HttpsServer> (config, clock, RandomSource::secure()))
{
    server->start();
}

LocalService::~LocalService()
{
    server->stop();
}

HttpsClient LocalService::client (const std::string& sourceAddress) const
{
    // The URL carries the port the server actually bound, and sourceAddress sets the client's
    // local address.
    return HttpsClient ("https://127.0.0.1:" + std::to_string (server->port()),
                        TestCertificates::get().caFile, sourceAddress);
}

std::string sampleSdp (const std::string& type)
{
    // An offer uses actpass setup and sendonly audio; any other type uses active and recvonly. The
    // result is a one-section Opus stereo description.
    const std::string setup = type == "offer" ? "actpass" : "active";
    const std::string direction = type == "offer" ? "sendonly" : "recvonly";
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=" +
           direction + "\r\na=setup:" + setup +
           "\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 stereo=1;sprop-stereo=1;minptime=20\r\n";
}
} // namespace orvane::service::testing
