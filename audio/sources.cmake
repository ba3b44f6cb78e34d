list(APPEND orvane_sources
    audio/AudioEngine.cpp
    audio/EncodedPacketQueue.cpp
    audio/OpusFrameEncoder.cpp
    audio/WakeUpSemaphore.cpp)
