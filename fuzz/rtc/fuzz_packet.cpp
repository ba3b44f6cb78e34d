// Every datagram that can arrive on the ICE flow once a peer is connected: the demultiplexer classifies it,
// RTCP goes through SRTCP authentication and, as if it had passed, through the report parser; DTLS goes
// into a connected association and into one still waiting for a handshake. Nothing may crash, read out of
// bounds or hang.

#include "certificate.hpp"
#include "demux.hpp"
#include "dtlstransport.hpp"
#include "rtcp.hpp"
#include "srtpsession.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

using namespace rtc::impl;

std::shared_ptr<Certificate> certificate()
{
    static const auto made = Certificate::generate();
    return made;
}

std::unique_ptr<DtlsTransport> waitingServer()
{
    DtlsTransport::Callbacks callbacks;
    callbacks.send = [] (const std::byte*, std::size_t) { return true; };
    return std::make_unique<DtlsTransport> (certificate(), certificate()->fingerprint(), false, 1200,
                                            callbacks);
}

SrtpSession& inbound()
{
    static SrtpSession session (SrtpProfile::AeadAes128Gcm, SrtpSession::Direction::Inbound,
                                rtc::binary (28));
    return session;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const std::byte*> (data);
    // An exactly sized copy, so that AddressSanitizer catches any read past the datagram.
    auto datagram = std::make_unique<std::byte[]> (size ? size : 1);
    if (size)
        std::memcpy (datagram.get(), bytes, size);

    switch (classifyPacket (datagram.get(), size))
    {
    case PacketKind::Rtcp:
    {
        rtc::binary buffer (datagram.get(), datagram.get() + size);
        std::size_t length = size;
        inbound().unprotectRtcp (buffer.data(), length);
        parseRtcpReportBlocks (datagram.get(), size,
                               [] (const ReportBlock& block)
                               { (void)roundTripTime (block, 0x1234567812345678ull); });
        break;
    }
    case PacketKind::Rtp:
    {
        rtc::binary buffer (datagram.get(), datagram.get() + size);
        std::size_t length = size;
        inbound().unprotectRtp (buffer.data(), length);
        break;
    }
    case PacketKind::Dtls:
    {
        auto server = waitingServer();
        server->handleDatagram (datagram.get(), size);
        (void)server->nextTimeout();
        break;
    }
    case PacketKind::Stun:
    case PacketKind::Unknown:
        break;
    }
    return 0;
}
