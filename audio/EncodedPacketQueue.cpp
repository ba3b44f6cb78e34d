/*
 * Implements the packet ring: the producer fills a slot, then publishes it by advancing
 * writeIndex; the consumer takes the slot, then frees it by advancing readIndex. Both indices wrap
 * by masking with 63.
 */
#include "audio/EncodedPacketQueue.h"

EncodedPacketQueue::~EncodedPacketQueue()
{
    // Deletes any packets still queued, since the slots hold raw pointers.
    while (pop() != nullptr)
    {
    }
}

bool EncodedPacketQueue::push (std::unique_ptr<EncodedPacket> packet)
{
    const auto write = writeIndex.load (std::memory_order_relaxed);
    const auto next = (write + 1) & mask;

    if (next == readIndex.load (std::memory_order_acquire))
        return false;

    slots[write] = packet.release();
    // The release store publishes the slot's pointer to the consumer's acquire load.
    writeIndex.store (next, std::memory_order_release);
    pushed.post();
    return true;
}

std::unique_ptr<EncodedPacket> EncodedPacketQueue::pop()
{
    const auto read = readIndex.load (std::memory_order_relaxed);

    if (read == writeIndex.load (std::memory_order_acquire))
        return nullptr;

    std::unique_ptr<EncodedPacket> packet (slots[read]);
    slots[read] = nullptr;
    readIndex.store ((read + 1) & mask, std::memory_order_release);
    return packet;
}

std::size_t EncodedPacketQueue::size() const
{
    // Masking keeps a wrapped write index correct, e.g. write 2 and read 60 give 6.
    return (writeIndex.load (std::memory_order_acquire) - readIndex.load (std::memory_order_acquire)) & mask;
}
