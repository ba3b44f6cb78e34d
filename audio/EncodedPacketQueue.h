#pragma once

#include "audio/WakeUpSemaphore.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

/** One 20 ms Opus frame (48 kHz, stereo), created by the encoding thread and owned by whoever holds it. */
struct EncodedPacket
{
    std::vector<unsigned char> payload;
};

/** Single-producer, single-consumer ring of 64 packet slots between the encoding thread (producer) and the
    broadcast loop (consumer). One slot always stays empty, so at most 63 packets wait. Every queued packet
    wakes the consumer, which can so sleep while the queue is empty instead of looking again and again. */
class EncodedPacketQueue
{
public:
    static constexpr std::size_t slotCount = 64;

    EncodedPacketQueue() = default;
    ~EncodedPacketQueue();

    /** Producer side. Queues the packet and wakes the consumer; when the queue is full the packet is
        destroyed and false returned, so the newest packet is the one dropped. */
    bool push (std::unique_ptr<EncodedPacket> packet);

    /** Consumer side. The oldest packet, or null when the queue is empty. */
    std::unique_ptr<EncodedPacket> pop();

    /** Consumer side. Sleeps until a packet was queued since the last wait (or wakeConsumer was called), or
        the time-out passes. A wake-up may find the queue empty: pop until null, then wait again. */
    void waitForPacket (std::chrono::milliseconds timeout) noexcept { pushed.waitFor (timeout); }

    /** Any thread: ends the consumer's current or next wait, so that it can notice it should stop. */
    void wakeConsumer() noexcept { pushed.post(); }

    /** Packets waiting; exact only when neither side is running. */
    std::size_t size() const;

    EncodedPacketQueue (const EncodedPacketQueue&) = delete;
    EncodedPacketQueue& operator= (const EncodedPacketQueue&) = delete;

private:
    static constexpr std::size_t mask = slotCount - 1;

    std::array<EncodedPacket*, slotCount> slots{};
    std::atomic<std::size_t> writeIndex{0}; // written by the producer only
    std::atomic<std::size_t> readIndex{0};  // written by the consumer only
    WakeUpSemaphore pushed;                 // posted by the producer (and by whoever stops the consumer)
};
