#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "webrtc/LogText.h"

#include <chrono>
#include <system_error>

namespace
{
/** Samples of one 20 ms frame at 48 kHz: the RTP timestamp step per frame. */
constexpr std::uint32_t samplesPerFrame = 960;

/** The longest the loop sleeps on an empty queue without a wake-up; every queued packet and stop() wake it
    sooner. */
constexpr std::chrono::milliseconds safetyWakeInterval{1000};
} // namespace

void WebRTCManager::startSendLoop()
{
    {
        const std::lock_guard lock (sendThreadMutex);
        // A peer reporting Connected while the destructor runs must not start a loop nobody would join, nor
        // one whose report arrives just after stop() (a loop polling with no session to send to).
        if (! alive->load() || ! active.load() || running.exchange (true))
            return;
        try
        {
            sendThread = std::thread (&WebRTCManager::sendLoop, this);
        }
        catch (const std::system_error& e)
        {
            running = false;
            logError ("WebRTC: broadcast send loop could not start: " + webrtclog::fromStd (e.what()));
            return;
        }
    }
    logMessage ("WebRTC: broadcast send loop started");
}

void WebRTCManager::stopSendLoop()
{
    std::thread finishing;
    {
        const std::lock_guard lock (sendThreadMutex);
        running = false;
        finishing = std::move (sendThread);
    }
    if (encodedPackets != nullptr)
        encodedPackets->wakeConsumer();
    if (finishing.joinable())
        finishing.join();
}

void WebRTCManager::sendToListener (ListenerPeer& listener, const std::byte* data, std::size_t size)
{
    if (sendFrame)
        sendFrame (listener, data, size);
    else
        listener.track->send (data, size);
}

bool WebRTCManager::broadcastFrame (const EncodedPacket& packet)
{
    if (packet.payload.empty())
        return false;

    if (isStandby && isStandby())
    {
        // Dropped frames still take up stream time, so that listeners' clocks stay in step.
        const std::lock_guard lock (listenersMutex);
        for (const auto& [id, listener] : listeners)
            if (listener->rtpConfig != nullptr)
                listener->rtpConfig->timestamp += samplesPerFrame;
        return false;
    }

    // Empty here: every frame that fills the snapshot drops it again once sent.
    {
        const std::lock_guard lock (listenersMutex);
        broadcastSnapshot.reserve (listeners.size());
        for (const auto& [id, listener] : listeners)
            if (listener->connected.load() && listener->track != nullptr && listener->rtpConfig != nullptr)
                broadcastSnapshot.push_back (listener);
    }

    const auto* data = reinterpret_cast<const std::byte*> (packet.payload.data());
    const auto size = packet.payload.size();
    for (const auto& listener : broadcastSnapshot)
    {
        try
        {
            sendToListener (*listener, data, size);
            listener->rtpConfig->timestamp += samplesPerFrame;
        }
        catch (const std::exception& e)
        {
            logError ("WebRTC: send failed for listener " + listener->id + ": " +
                      webrtclog::fromStd (e.what()));
        }
        catch (...)
        {
            logError ("WebRTC: send failed for listener " + listener->id + ": unknown exception");
        }
    }
    // Dropped right away (the capacity stays, so no frame allocates): a listener removed meanwhile is then
    // released by the purge on the message thread, never by this thread after a long standby.
    broadcastSnapshot.clear();
    return true;
}

void WebRTCManager::sendLoop()
{
    juce::Thread::setCurrentThreadName ("RTP broadcast");
    logMessage ("WebRTC: RTP broadcast send loop running");
    int packetsSent = 0;

    while (running.load())
    {
        if (encodedPackets == nullptr)
            break;

        const auto packet = encodedPackets->pop();
        if (packet == nullptr)
        {
            encodedPackets->waitForPacket (safetyWakeInterval);
            continue;
        }
        if (! broadcastFrame (*packet))
            continue;

        ++packetsSent;
        if (packetsSent % 500 == 0)
            logMessage ("WebRTC: " + juce::String (packetsSent) + " RTP packets broadcast");
    }

    logMessage ("WebRTC: broadcast send loop exited, packetsSent=" + juce::String (packetsSent));
}
