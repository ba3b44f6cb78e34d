#pragma once

#include "common.hpp"

namespace rtc
{

/** One STUN or TURN server used while gathering local candidates. */
struct IceServer
{
    enum class Type
    {
        Stun,
        Turn
    };

    /** How the agent talks to a TURN server; the relayed candidates are UDP in every case. */
    enum class RelayType
    {
        TurnUdp,
        TurnTcp,
        TurnTls
    };

    /** Parses an ICE server URL (RFC 7064/7065): "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
        "turns:host[:port]", with IPv6 hosts in brackets and optional "user:password@" before the host.
        Default ports are 3478 (stun, turn) and 5349 (turns). Throws std::invalid_argument on a malformed URL.
     */
    IceServer (const std::string& url);

    /** A STUN server. */
    IceServer (std::string hostname, std::uint16_t port);

    /** A TURN server with long-term credentials. */
    IceServer (std::string hostname, std::uint16_t port, std::string username, std::string password,
               RelayType relayType = RelayType::TurnUdp);

    std::string hostname;
    std::uint16_t port;
    Type type;
    std::string username;
    std::string password;
    RelayType relayType;
};

/** Which local candidates may be used: all of them, or relayed ones only (every packet then goes through
    a TURN server, so the peer never learns a local address). */
enum class TransportPolicy
{
    All,
    Relay
};

/** Settings of one peer connection. A plain struct: fill in what differs from the defaults. */
struct Configuration
{
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;

    /** Also gather TCP host candidates (RFC 6544). Off by default: browsers rarely need them. */
    bool enableIceTcp = false;

    /** Accepted for compatibility; every connection uses its own sockets. */
    bool enableIceUdpMux = false;

    /** Inclusive range of local UDP/TCP ports the agent may bind (0, 0 for any). */
    std::uint16_t portRangeBegin = 1024;
    std::uint16_t portRangeEnd = 65535;

    /** Restricts gathering to one local IP address instead of every interface. */
    std::optional<std::string> bindAddress;

    /** Largest datagram the DTLS handshake may send, in bytes (default 1200). */
    std::optional<std::size_t> mtu;

    /** The DTLS certificate and its private key, each either as PEM text ("-----BEGIN ...") or as the path of
        a PEM file. When both are absent the connection makes its own self-signed ECDSA certificate. */
    std::optional<std::string> certificatePemFile;
    std::optional<std::string> keyPemFile;

    /** Pass phrase of an encrypted private key. */
    std::optional<std::string> keyPemPass;
};

} // namespace rtc
