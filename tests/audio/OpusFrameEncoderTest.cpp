/*
 * Checks an Opus frame encoder wrapper in four areas: creation at 48 kHz stereo with its
 * 960-sample frame and a log line, the error code each failing call writes, a quiet log for
 * invalid arguments, and encoding into a payload vector supplied by the caller. Sample counts
 * passed to encode are interleaved, so one 20 ms stereo frame is 1920 floats. The log helpers
 * count only text written after a mark, so lines from other tests are not counted.
 */
#include "audio/OpusFrameEncoder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

TEST (OpusFrameEncoder, CreatesFor48kStereoWith20msFrames)
{
    const auto mark = testsupport::logMark();
    OpusFrameEncoder encoder;
    int error = -1;
    ASSERT_TRUE (encoder.create (48000, 2, &error));
    EXPECT_EQ (error, OpusFrameEncoder::ok);
    // 960 samples per channel is 20 ms at 48000 Hz, because 48000 × 0.020 = 960.
    EXPECT_EQ (encoder.getFrameSize(), 960);
    EXPECT_EQ (testsupport::logCountSince (mark, "Opus encoder initialized: 48000 Hz, 2 ch, 20ms frame"), 1);
}

TEST (OpusFrameEncoder, ReportsEachFailureWithItsCode)
{
    // The buffer holds 1921 floats so that the 1921-sample case reads only memory inside the
    // vector.
    std::vector<float> frame (1921, 0.0f);
    std::vector<unsigned char> payload;

    struct Case
    {
        const char* what;
        std::function<bool (OpusFrameEncoder&, int*)> call;
        int expectedCode;
    };
    // Each case runs on a fresh encoder, so a case that needs a created encoder calls create
    // itself and ignores its result. The expected code is the one the failing call writes through
    // err.
    const Case cases[] = {
        {"three channels", [] (auto& e, int* err) { return e.create (48000, 3, err); },
         OpusFrameEncoder::invalidArguments},
        {"zero rate", [] (auto& e, int* err) { return e.create (0, 2, err); },
         OpusFrameEncoder::invalidArguments},
        {"rate libopus refuses", [] (auto& e, int* err) { return e.create (44100, 2, err); },
         OpusFrameEncoder::creationFailed},
        {"bitrate before create", [] (auto& e, int* err) { return e.setBitrate (128000, err); },
         OpusFrameEncoder::noEncoder},
        {"encode before create",
         [&] (auto& e, int* err) { return e.encode (frame.data(), 1920, payload, err); },
         OpusFrameEncoder::noEncoder},
        {"1919 samples",
         [&] (auto& e, int* err)
         {
             e.create (48000, 2);
             // Only exactly 1920 interleaved samples (960 per channel × 2 channels) are accepted.
             // One sample fewer or one more is reported as invalidArguments.
             return e.encode (frame.data(), 1919, payload, err);
         },
         OpusFrameEncoder::invalidArguments},
        {"1921 samples",
         [&] (auto& e, int* err)
         {
             e.create (48000, 2);
             return e.encode (frame.data(), 1921, payload, err);
         },
         OpusFrameEncoder::invalidArguments},
        {"no samples",
         [&] (auto& e, int* err)
         {
             e.create (48000, 2);
             return e.encode (nullptr, 1920, payload, err);
         },
         OpusFrameEncoder::noEncoder},
        {"zero samples",
         [&] (auto& e, int* err)
         {
             e.create (48000, 2);
             return e.encode (frame.data(), 0, payload, err);
         },
         OpusFrameEncoder::noEncoder},
        {"bitrate libopus refuses",
         [] (auto& e, int* err)
         {
             e.create (48000, 2);
             return e.setBitrate (-7, err);
         },
         OpusFrameEncoder::opusFailure},
    };

    for (const auto& c : cases)
    {
        OpusFrameEncoder encoder;
        // error starts at -1, so a call that returns false without writing a code fails the
        // comparison.
        int error = -1;
        EXPECT_FALSE (c.call (encoder, &error)) << c.what;
        EXPECT_EQ (error, c.expectedCode) << c.what;
    }
}

TEST (OpusFrameEncoder, InvalidArgumentsAreNotLogged)
{
    const auto mark = testsupport::logMark();
    OpusFrameEncoder encoder;
    EXPECT_FALSE (encoder.create (48000, 3));
    // The log's length still equals the mark, which shows the rejected create wrote nothing to the
    // log.
    EXPECT_EQ (testsupport::logText().length(), mark);
}

TEST (OpusFrameEncoder, EncodesFramesIntoAReusedPayload)
{
    OpusFrameEncoder encoder;
    ASSERT_TRUE (encoder.create (48000, 2));
    std::vector<float> frame (1920);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = 0.5f * std::sin (static_cast<float> (i / 2) * 0.05f);

    std::vector<unsigned char> payload;
    ASSERT_TRUE (encoder.encode (frame.data(), 1920, payload));
    EXPECT_GT (payload.size(), 10u);
    EXPECT_LE (payload.size(), static_cast<size_t> (OpusFrameEncoder::maxPacketBytes));

    // The buffer's address is recorded before the second encode. The check that follows shows that
    // encoding into a payload that is already sized keeps the same storage.
    const auto* storage = payload.data();
    ASSERT_TRUE (encoder.encode (frame.data(), 1920, payload));
    EXPECT_EQ (payload.data(), storage) << "a reused payload must not reallocate";

    EXPECT_TRUE (encoder.setBitrate (128000));
    // After destroy, the encoder reports that it has none and a frame size of 0.
    encoder.destroy();
    EXPECT_FALSE (encoder.hasEncoder());
    EXPECT_EQ (encoder.getFrameSize(), 0);
}
