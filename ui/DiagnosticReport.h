#pragma once

#include "signalling/HttpTransport.h"

#include <juce_core/juce_core.h>

#include <ctime>
#include <string>

class OrvanepelkoAudioProcessor;

/** What one diagnostic report tells the maker's support about this plug-in instance. Every value is a copy
    taken on the message thread at the click, so that the sending thread touches nothing else. */
struct DiagnosticReport
{
    juce::String reportCode;
    juce::String machineId, machineName, os, pluginVersion, dawName, pluginFormat;
    /** Whether the process runs under binary translation; -1: not detectable on this platform. */
    int translated = -1;
    double sampleRate = 0.0;
    int bufferSize = 0;
    int streamingState = 0;
    int connectedListeners = 0;
    juce::String lastError;
    juce::String logTail;

    /** The processor's, the system's and the log's values at the given time. Message thread. */
    static DiagnosticReport gather (const OrvanepelkoAudioProcessor& processor, std::time_t now,
                                    const juce::File& logFile);

    /** The request body: one JSON object on one line, members in their fixed order, no white space. */
    std::string toJson() const;
};

namespace diagnosticreport
{
/** Lines of the log a report carries. */
constexpr int logTailLines = 200;

/** "DIAG-" + the UTC date (YYYYMMDD) + "-" + four characters without I, O, 0 or 1. Reseeds the C library's
    generator with the time, so two codes made within one second are equal. */
juce::String makeReportCode (std::time_t now);

/** The last logTailLines lines of the file joined with "\n", or "(log file not found)". */
juce::String readLogTail (const juce::File& logFile);

/** The last count lines of a text, which breaks at "\n", "\r\n" or a lone "\r"; a final line break leaves
    an empty last line. */
juce::String lastLines (const juce::String& text, int count);

/** "Disconnected", "Connecting", "Connected", "Error" for the streaming states 0 to 3, else "Unknown". */
juce::String connectionStateWord (int streamingState);

/** The number in C's general format with six significant digits: 48000, 44100, 44100.5, 1e+06. */
std::string formatGeneral (double value);

/** What the service made of a report. */
struct SendResult
{
    bool success = false;
    /** The service's reference, or the report code when the reply named none. */
    juce::String reference;
};

/** The reply body when a transfer completed, whatever its status: only a JSON object counts, and of it only
    "reference". */
SendResult interpretReply (const std::string& body, const juce::String& reportCode);

/** POSTs the body over verified HTTPS (10 s to connect, redirects not followed) and interprets the reply.
    Blocks; for the report's worker thread. */
SendResult send (const juce::String& address, const std::string& body, const juce::String& reportCode,
                 const HttpTransportOptions& transport);
} // namespace diagnosticreport
