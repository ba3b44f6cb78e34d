#pragma once

// Shared by the listening service's tests: temporary folders, test certificates, an HTTPS client that can
// speak from any loopback address, and the service running inside the test process.

#include "HttpsServer.h"
#include "Json.h"

#include "support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane::service::testing
{
/** The port that a service binary started with "--port 0" announces ("listening on https://127.0.0.1:N");
    throws with the binary's output when it does not announce one in time. */
int announcedPort (testsupport::ChildProcess& service, std::chrono::milliseconds timeout);

/** A fresh folder, removed with everything in it when the object goes. */
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder (const TempFolder&) = delete;
    TempFolder& operator= (const TempFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }

private:
    std::filesystem::path folder;
};

/** A local authority and a certificate for localhost, 127.0.0.1 and 10.200.0.1, made once per test
    program by scripts/make-certs.sh. */
struct TestCertificates
{
    std::filesystem::path caFile;
    std::filesystem::path certFile;
    std::filesystem::path keyFile;

    static const TestCertificates& get();
};

struct HttpReply
{
    /** HTTP status, or 0 when the transfer failed. */
    long status = 0;
    std::string body;
    /** Header names in lower case. */
    std::map<std::string, std::string> headers;

    /** The body parsed as JSON; a discarded value when it is not JSON. */
    Json json() const;
    /** The "error" word of a refusal, or an empty text. */
    std::string error() const;
    /** A header's value (name in lower case), or an empty text. */
    std::string header (const std::string& name) const;
};

/** A minimal libcurl client that trusts the test authority and connects from a chosen loopback address,
    so that tests can play several machines. Every request uses a new connection, as the plug-in does.
    Bodies go as JSON unless a "Content-Type:" header line is given ("Content-Type:" alone sends none). */
class HttpsClient
{
public:
    HttpsClient (std::string baseUrl, std::filesystem::path caFile, std::string sourceAddress = {});

    using Headers = std::vector<std::string>;

    HttpReply request (const std::string& method, const std::string& path, const std::string* body,
                       const Headers& headers = {}) const;
    HttpReply get (const std::string& path, const Headers& headers = {}) const;
    HttpReply post (const std::string& path, const std::string& body, const Headers& headers = {}) const;
    HttpReply del (const std::string& path, const Headers& headers = {}) const;

    const std::string& baseUrl() const { return base; }

    /** The same client, sending these header lines with every request besides the ones each call gives. */
    HttpsClient withHeaders (Headers lines) const;

private:
    std::string base;
    std::filesystem::path ca;
    std::string source;
    Headers always;
};

/** What a raw exchange got back: everything the service wrote, and whether it closed the connection. */
struct RawReply
{
    std::string text;
    bool closed = false;

    /** The status of the first reply that is not "100 Continue", 0 when none came. */
    int status() const;
};

/** Sends bytes as they are over TLS to 127.0.0.1:port (requests no HTTP client would write) and reads until
    the service closes the connection or wait passes without anything more. */
RawReply rawExchange (int port, const std::string& bytes,
                      std::chrono::milliseconds wait = std::chrono::milliseconds (3000));

/** A studio key of the shape the plug-in makes, and the header line that proves it. */
inline const std::string studioKeyA (64, '1');
inline const std::string studioKeyB (64, '2');
inline std::string studioKeyHeader (const std::string& key = studioKeyA)
{
    return "X-Studio-Key: " + key;
}

/** A configuration for a service on 127.0.0.1, on a port the system chooses, with the test certificate,
    the data folder given, and no rate limit (tests that need one set it). */
ServiceConfig testConfig (const std::filesystem::path& dataDir);

/** The service running inside the test process, on a clock the test moves. */
class LocalService
{
public:
    explicit LocalService (const ServiceConfig& config);
    ~LocalService();

    /** A client that connects from the given loopback address (127.0.0.0/8 all reach the service). */
    HttpsClient client (const std::string& sourceAddress = "127.0.0.1") const;

    ManualClock clock;
    std::unique_ptr<HttpsServer> server;
};

/** A studio id of the shape the plug-in makes. */
inline constexpr const char* studioA = "0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0";
inline constexpr const char* studioB = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

/** A minimal offer and answer of the shape browsers and the plug-in exchange. */
std::string sampleSdp (const std::string& type);
} // namespace orvane::service::testing
