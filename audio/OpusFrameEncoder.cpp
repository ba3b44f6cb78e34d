/*
 * Wraps one libopus encoder: create sets it up for general audio at 256 kbit/s and derives the 20
 * ms frame size, encode turns exactly one interleaved frame into a packet, and destroy frees it
 * and zeroes the format. After destroy, encode and setBitrate fail until the next create. Each
 * operation reports its outcome through an optional result code.
 */
#include "audio/OpusFrameEncoder.h"

#include "core/Log.h"

#include <opus.h>

namespace
{
// Stores the code only when a result pointer was given, and returns false for the caller to pass
// on.
bool fail (int* error, int code)
{
    if (error != nullptr)
        *error = code;
    return false;
}

bool succeed (int* error)
{
    if (error != nullptr)
        *error = OpusFrameEncoder::ok;
    return true;
}
} // namespace

OpusFrameEncoder::~OpusFrameEncoder()
{
    destroy();
}

bool OpusFrameEncoder::create (int newSampleRate, int newChannels, int* error)
{
    // Any earlier encoder is freed first, so a failed create leaves none.
    destroy();

    if (newSampleRate <= 0 || (newChannels != 1 && newChannels != 2))
        return fail (error, invalidArguments);

    int opusError = OPUS_OK;
    auto* created = opus_encoder_create (newSampleRate, newChannels, OPUS_APPLICATION_AUDIO, &opusError);

    if (created == nullptr || opusError != OPUS_OK)
    {
        if (created != nullptr)
            opus_encoder_destroy (created);
        logError ("Opus encoder init failed: " + juce::String (opusError));
        return fail (error, creationFailed);
    }

    opus_encoder_ctl (created, OPUS_SET_BITRATE (256000));
    encoder = created;
    sampleRate = newSampleRate;
    channels = newChannels;
    // Samples per channel in 20 ms, e.g. 48000 × 20 / 1000 = 960.
    frameSize = newSampleRate * 20 / 1000;
    logMessage ("Opus encoder initialized: " + juce::String (newSampleRate) + " Hz, " +
                juce::String (newChannels) + " ch, 20ms frame");
    return succeed (error);
}

bool OpusFrameEncoder::setBitrate (int bitsPerSecond, int* error)
{
    if (encoder == nullptr)
        return fail (error, noEncoder);

    if (opus_encoder_ctl (encoder, OPUS_SET_BITRATE (bitsPerSecond)) != OPUS_OK)
        return fail (error, opusFailure);

    return succeed (error);
}

bool OpusFrameEncoder::encode (const float* interleaved, int sampleCount, std::vector<unsigned char>& payload,
                               int* error)
{
    if (encoder == nullptr || interleaved == nullptr || sampleCount <= 0)
        return fail (error, noEncoder);

    if (sampleCount != channels * frameSize)
        return fail (error, invalidArguments);

    // The full 4000 bytes are offered to libopus; the length it returns then shrinks the vector.
    payload.resize (maxPacketBytes);
    // frameSize is per channel; libopus reads channels × frameSize interleaved floats.
    const auto length = opus_encode_float (encoder, interleaved, frameSize, payload.data(),
                                           static_cast<opus_int32> (payload.size()));

    if (length < 0)
    {
        logError ("Opus encode failed: " + juce::String (length));
        return fail (error, opusFailure);
    }

    payload.resize (static_cast<size_t> (length));
    return succeed (error);
}

void OpusFrameEncoder::destroy()
{
    if (encoder != nullptr)
        opus_encoder_destroy (encoder);

    encoder = nullptr;
    sampleRate = 0;
    channels = 0;
    frameSize = 0;
}
