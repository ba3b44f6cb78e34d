/*
 * Collects and sends diagnostic reports. gather copies the processor's, the system's and the log's
 * values into a DiagnosticReport on the message thread, and toJson writes them as one compact JSON
 * object. send hands that body to postJson, which does a single libcurl POST, then turns any reply
 * into a SendResult through interpretReply. The sending side uses only the body string, the
 * address and the transport options, so it can run away from the processor.
 */
#include "ui/DiagnosticReport.h"

#include "core/PluginProcessor.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace diagnosticreport
{
juce::String makeReportCode (std::time_t now)
{
    // 32 symbols, which the static_assert checks, so rand() % 32 always indexes inside the array.
    static constexpr const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static_assert (sizeof (alphabet) - 1 == 32);

    std::srand (static_cast<unsigned int> (now));
    std::tm utc{};
    // The date is taken in UTC, so it does not depend on the machine's time zone.
    gmtime_r (&now, &utc);
    char date[16] = {};
    // "%Y%m%d" writes 8 characters plus the terminator, well inside 16.
    std::strftime (date, sizeof (date), "%Y%m%d", &utc);

    juce::String code ("DIAG-");
    code << date << "-";
    for (int i = 0; i < 4; ++i)
        code << alphabet[std::rand() % 32];
    return code;
}

juce::String lastLines (const juce::String& text, int count)
{
    juce::StringArray lines;
    auto start = text.getCharPointer();
    // Each break ends the current line, and the end of the text ends the last one. Example:
    // "a\r\nb\n" splits into "a", "b" and "", so with count 2 the result is "b\n". Empty text
    // yields one empty line, hence "".
    for (auto p = start;;)
    {
        const auto c = *p;
        if (c == 0 || c == '\n' || c == '\r')
        {
            lines.add (juce::String (start, p));
            if (c == 0)
                break;
            ++p;
            // "\r\n" counts as one break, not as a "\r" line followed by an empty one.
            if (c == '\r' && *p == '\n')
                ++p;
            start = p;
            continue;
        }
        ++p;
    }
    // A count above the number of lines returns them all; a count of 0 returns an empty string.
    const int first = juce::jmax (0, lines.size() - count);
    return lines.joinIntoString ("\n", first, lines.size() - first);
}

juce::String readLogTail (const juce::File& logFile)
{
    if (! logFile.existsAsFile())
        return "(log file not found)";
    // The whole file is loaded and then cut to its last 200 lines.
    return lastLines (logFile.loadFileAsString(), logTailLines);
}

juce::String connectionStateWord (int streamingState)
{
    switch (streamingState)
    {
    case 0:
        return "Disconnected";
    case 1:
        return "Connecting";
    case 2:
        return "Connected";
    case 3:
        return "Error";
    default:
        return "Unknown";
    }
}

std::string formatGeneral (double value)
{
    // A sample rate is never infinite or NaN, but JSON has no words for them, so they would break the body.
    if (! std::isfinite (value))
        return "0";
    char text[32] = {};
    // Precision 6 in general format: 48000 gives "48000" and 1234567 gives "1.23457e+06".
    // Thirty-two characters hold any such output.
    const auto result = std::to_chars (text, text + sizeof (text), value, std::chars_format::general, 6);
    return std::string (text, result.ptr);
}

SendResult interpretReply (const std::string& body, const juce::String& reportCode)
{
    juce::var reply;
    // Text that is not JSON, or JSON that is not an object such as an array or a number, counts as
    // failure. An object without "reference" still succeeds and falls back to the report code.
    // Example: {"reference":"R-1"} gives success with "R-1".
    if (juce::JSON::parse (juce::String::fromUTF8 (body.data(), static_cast<int> (body.size())), reply)
            .failed())
        return {false, reportCode};
    auto* object = reply.getDynamicObject();
    if (object == nullptr)
        return {false, reportCode};
    if (! object->hasProperty ("reference"))
        return {true, reportCode};
    return {true, object->getProperty ("reference").toString()};
}

namespace
{
/** The reply body of a completed transfer, or nothing when there was no connection, no TLS trust, a stall
    or an oversized reply. */
std::optional<std::string> postJson (const juce::String& address, const std::string& body,
                                     const HttpTransportOptions& transport)
{
    CurlEasyHandle handle (curl_easy_init());
    CurlHeaderList headers (curl_slist_append (nullptr, "Content-Type: application/json"));
    // If either the handle or the header list cannot be made, there is no transfer and no reply.
    if (handle == nullptr || headers == nullptr)
        return std::nullopt;

    constexpr long connectTimeoutMs = 10000;
    const auto url = address.toStdString();
    std::string reply;
    auto* h = handle.get();
    // Keeps libcurl from using signals for its timeouts, which matters when it runs on a worker
    // thread.
    curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (h, CURLOPT_URL, url.c_str());
    // The report holds the studio id and the user's log: it goes over verified TLS or not at all, and
    // never follows a redirect to another address.
    curl_easy_setopt (h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt (h, CURLOPT_FOLLOWLOCATION, 0L);
    setTrustOptions (h, transport);
    // Set after setTrustOptions, so the host name check stays on whatever that call set.
    curl_easy_setopt (h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // A server that accepts the connection and then stalls for as long as the connection may take is
    // given up on, so that closing the window never waits without end.
    curl_easy_setopt (h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // After connecting, a transfer that moves less than 1 byte per second for 10 s is aborted, the
    // same span allowed for connecting.
    curl_easy_setopt (h, CURLOPT_LOW_SPEED_TIME, connectTimeoutMs / 1000);
    curl_easy_setopt (h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt (h, CURLOPT_POST, 1L);
    // An explicit size means the body is not read as a C string. libcurl does not copy POSTFIELDS,
    // so body must live until curl_easy_perform returns, which it does as a reference from send.
    curl_easy_setopt (h, CURLOPT_POSTFIELDSIZE, static_cast<long> (body.size()));
    curl_easy_setopt (h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, appendToBoundedString);
    curl_easy_setopt (h, CURLOPT_WRITEDATA, &reply);

    // Any libcurl error, including a timeout or a TLS failure, gives no reply. An HTTP error
    // status still completes and goes on to interpretReply.
    if (curl_easy_perform (h) != CURLE_OK)
        return std::nullopt;
    return reply;
}
} // namespace

SendResult send (const juce::String& address, const std::string& body, const juce::String& reportCode,
                 const HttpTransportOptions& transport)
{
    const auto reply = postJson (address, body, transport);
    // No reply counts as failure, with the report code as the reference.
    if (! reply)
        return {false, reportCode};
    return interpretReply (*reply, reportCode);
}
} // namespace diagnosticreport

DiagnosticReport DiagnosticReport::gather (const OrvanepelkoAudioProcessor& processor, std::time_t now,
                                           const juce::File& logFile)
{
    // Every value is copied here. translated is not set, so it stays at its default of -1.
    DiagnosticReport report;
    report.machineId = processor.getStudioId();
    report.machineName = juce::SystemStats::getDeviceDescription();
    report.os = juce::SystemStats::getOperatingSystemName();
    report.pluginVersion = ORVANE_VERSION;
    report.dawName = juce::PluginHostType().getHostDescription();
    report.pluginFormat = juce::AudioProcessor::getWrapperTypeDescription (processor.wrapperType);
    report.sampleRate = processor.getSampleRate();
    report.bufferSize = processor.getBlockSize();
    report.streamingState = processor.getStreamingState();
    report.connectedListeners = processor.getConnectedListenerCount();
    report.lastError = processor.getStatusText();
    report.logTail = diagnosticreport::readLogTail (logFile);
    // Uses the same now as the caller passed in, so the code's date matches the moment of the
    // report.
    report.reportCode = diagnosticreport::makeReportCode (now);
    return report;
}

std::string DiagnosticReport::toJson() const
{
    // JSON::toString quotes and escapes the string, so quotes or line breaks in the log tail
    // cannot break the object.
    const auto text = [] (const juce::String& value) { return juce::JSON::toString (value).toStdString(); };
    const auto number = [] (int value) { return std::to_string (value); };

    // The array fixes the member order. "connected" is a bare true or false derived from state 2,
    // sent next to the state's word.
    const std::pair<const char*, std::string> members[] = {
        {"reportCode", text (reportCode)},
        {"machineId", text (machineId)},
        {"machineName", text (machineName)},
        {"os", text (os)},
        {"pluginVersion", text (pluginVersion)},
        {"dawName", text (dawName)},
        {"pluginFormat", text (pluginFormat)},
        {"translated", number (translated)},
        {"sampleRate", diagnosticreport::formatGeneral (sampleRate)},
        {"bufferSize", number (bufferSize)},
        {"connectionState", text (diagnosticreport::connectionStateWord (streamingState))},
        {"connectedListeners", number (connectedListeners)},
        {"connected", streamingState == 2 ? "true" : "false"},
        {"lastError", text (lastError)},
        {"logTail", text (logTail)},
    };

    std::string body = "{";
    for (const auto& [key, value] : members)
    {
        // Every member except the first gets a comma in front of it; before the first member the
        // body is just "{".
        if (body.size() > 1)
            body += ",";
        body += "\"";
        body += key;
        body += "\":";
        body += value;
    }
    // Result shape: {"reportCode":"DIAG-…","machineId":…,"logTail":"…"}.
    return body + "}";
}
