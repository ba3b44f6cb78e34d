#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace rtc::impl
{

/** Carries TURN over TLS (RFC 5766 section 2.1, "turns:") for libnice, whose own "TLS" relay type sends
    plain TCP. libnice is pointed at a listening socket on 127.0.0.1 as at a TURN-over-TCP server; every
    connection accepted there is relayed through a TLS connection to the real server, whose certificate is
    verified against the system's trusted authorities and the server's name. Runs on a thread of its own. */
class TlsTunnel
{
public:
    /** `serverName` is what the certificate must name (and the SNI); `serverAddress` the numeric address
        to connect to. Throws std::runtime_error when the local listening socket cannot be made. */
    TlsTunnel (std::string serverName, std::string serverAddress, std::uint16_t port);
    ~TlsTunnel();

    TlsTunnel (const TlsTunnel&) = delete;
    TlsTunnel& operator= (const TlsTunnel&) = delete;

    /** The port on 127.0.0.1 to give libnice as the TURN-over-TCP server. */
    std::uint16_t localPort() const { return mLocalPort; }

private:
    void run();

    const std::string mServerName;
    const std::string mServerAddress;
    const std::uint16_t mServerPort;
    int mListener = -1;
    int mWake = -1;
    std::uint16_t mLocalPort = 0;
    std::thread mThread;
};

/** Also trusts the certificates in this PEM file for TURN over TLS, from then on; for tests, whose relay
    has a certificate of its own making. */
void addTrustedTurnCertificatesForTesting (const std::string& pemFile);

} // namespace rtc::impl
