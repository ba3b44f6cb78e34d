#pragma once

#include <vector>

struct OpusEncoder;

/** Owner of one libopus encoder for 20 ms frames of interleaved float samples. Used by one thread at a time.
 */
class OpusFrameEncoder
{
public:
    /** Result codes written to the optional error output of each operation. */
    enum Result
    {
        ok = 0,
        noEncoder = 1,
        invalidArguments = 2,
        creationFailed = 3,
        opusFailure = 4
    };

    static constexpr int maxPacketBytes = 4000;

    OpusFrameEncoder() = default;
    ~OpusFrameEncoder();

    /** Creates the encoder (destroying any previous one) at 256 kbit/s. */
    bool create (int sampleRate, int channels, int* error = nullptr);

    /** Changes the bitrate; a failure keeps the previous one. */
    bool setBitrate (int bitsPerSecond, int* error = nullptr);

    /** Encodes exactly one frame (channels × frame size samples) into payload, which is resized to the
        packet's length. The payload's capacity is kept, so a reused payload does not allocate. */
    bool encode (const float* interleaved, int sampleCount, std::vector<unsigned char>& payload,
                 int* error = nullptr);

    void destroy();

    bool hasEncoder() const { return encoder != nullptr; }
    int getSampleRate() const { return sampleRate; }
    int getChannels() const { return channels; }
    /** Samples per channel in one 20 ms frame. */
    int getFrameSize() const { return frameSize; }

    OpusFrameEncoder (const OpusFrameEncoder&) = delete;
    OpusFrameEncoder& operator= (const OpusFrameEncoder&) = delete;

private:
    OpusEncoder* encoder = nullptr;
    int sampleRate = 0;
    int channels = 0;
    int frameSize = 0;
};
