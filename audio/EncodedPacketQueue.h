#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

/** One 20 ms Opus frame (48 kHz, stereo), created by the encoding thread and owned by whoever holds it. */
struct EncodedPacket
{
    std::vector<unsigned char> payload;
};

/** Single-producer, single-consumer ring of 64 packet slots between the encoding thread (producer) and the
    broadcast loop (consumer). One slot always stays empty, so at most 63 packets wait. */
class EncodedPacketQueue
{
public:
    static constexpr std::size_t slotCount = 64;

    EncodedPacketQueue() = default;
    ~EncodedPacketQueue();

    /** Producer side. Queues the packet; when the queue is full the packet is destroyed and false returned,
        so the newest packet is the one dropped. */
    bool push (std::unique_ptr<EncodedPacket> packet);

    /** Consumer side. The oldest packet, or null when the queue is empty. */
    std::unique_ptr<EncodedPacket> pop();

    /** Packets waiting; exact only when neither side is running. */
    std::size_t size() const;

    EncodedPacketQueue (const EncodedPacketQueue&) = delete;
    EncodedPacketQueue& operator= (const EncodedPacketQueue&) = delete;

private:
    static constexpr std::size_t mask = slotCount - 1;

    std::array<EncodedPacket*, slotCount> slots{};
    std::atomic<std::size_t> writeIndex{0}; // written by the producer only
    std::atomic<std::size_t> readIndex{0};  // written by the consumer only
};
