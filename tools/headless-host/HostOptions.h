#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** Command-line settings of the headless host. */
struct HostOptions
{
    juce::File wavFile; // empty: the built-in demo signal
    double sampleRate = 48000.0;
    int blockSize = 512;
    juce::String serviceUrl;  // empty: the plug-in's own setting
    juce::File caFile;        // empty: trust the system's certificate store, as the plug-in does
    juce::String stunHost;    // empty: the plug-in's public STUN fallback
    int bufferMs = -1;        // -1: leave the plug-in's setting
    int clickIntervalMs = 0;  // 0: no clicks; otherwise a short click this often (latency tests)
    juce::File clickLog;      // where click times are written, one wall-clock ms per line
    double runSeconds = 0.0;  // 0: until Ctrl-C
    bool beep = false;        // play the connection beep in the host output
    bool quietStatus = false; // one status line per change instead of a refreshing line
    bool verbose = false;     // echo the diagnostic log's lines on the terminal

    /** Parses argv; on an error or --help returns nothing after printing why. */
    static std::optional<HostOptions> parse (int argc, char** argv);

    static const char* usage();
};
