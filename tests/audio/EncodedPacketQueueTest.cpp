/*
 * Exercises a bounded packet queue through push, pop and size. It fills the queue to its 63-packet
 * capacity on one thread, passes 100000 packets from a producer thread to a consumer loop, and
 * destroys the queue with packets still waiting. Each packet carries its sequence number as its
 * single payload byte, so order is checked by reading that byte back.
 */
#include "audio/EncodedPacketQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// Builds a packet whose one-byte payload is n, so a popped packet's front byte tells which push
// produced it.
std::unique_ptr<EncodedPacket> packetNumbered (unsigned char n)
{
    auto packet = std::make_unique<EncodedPacket>();
    packet->payload = {n};
    return packet;
}
} // namespace

TEST (EncodedPacketQueue, HoldsSixtyThreePacketsAndDropsTheNewestWhenFull)
{
    EncodedPacketQueue queue;
    for (unsigned char n = 0; n < 63; ++n)
        ASSERT_TRUE (queue.push (packetNumbered (n)));

    EXPECT_EQ (queue.size(), 63u);
    // A push on a full queue returns false and drops the offered packet. The 63 queued packets
    // stay untouched, as the pops that follow confirm.
    EXPECT_FALSE (queue.push (packetNumbered (200)));

    for (unsigned char n = 0; n < 63; ++n)
    {
        auto packet = queue.pop();
        ASSERT_NE (packet, nullptr);
        EXPECT_EQ (packet->payload.front(), n);
    }
    // Once the queue is drained, pop returns nullptr instead of waiting.
    EXPECT_EQ (queue.pop(), nullptr);
}

TEST (EncodedPacketQueue, CarriesEveryPacketInOrderBetweenTwoThreads)
{
    EncodedPacketQueue queue;
    constexpr int total = 100000;

    std::thread producer (
        [&]
        {
            // i advances only when push succeeds, so a full queue makes the producer yield and
            // retry the same number. Modulo 251 keeps the value within one byte while it still
            // varies; for example, packet 251 carries 0 again.
            for (int i = 0; i < total;)
                if (queue.push (packetNumbered (static_cast<unsigned char> (i % 251))))
                    ++i;
                else
                    std::this_thread::yield();
        });

    for (int received = 0; received < total;)
    {
        if (auto packet = queue.pop())
        {
            // The consumer expects received % 251, so any lost, duplicated or reordered packet
            // breaks the match at the first packet affected.
            ASSERT_EQ (packet->payload.front(), received % 251);
            ++received;
        }
        else
        {
            std::this_thread::yield();
        }
    }
    producer.join();
}

TEST (EncodedPacketQueue, ReleasesWaitingPacketsWhenDestroyed)
{
    // The sanitizer build reports a leak if queued packets outlive the queue.
    EncodedPacketQueue queue;
    queue.push (packetNumbered (1));
    queue.push (packetNumbered (2));
}
