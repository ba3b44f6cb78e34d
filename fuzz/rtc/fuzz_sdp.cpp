// Everything textual the peer or the signalling hands the transport: an answer's SDP, a candidate line,
// an ICE server URL. Whatever the input, parsing either succeeds or throws std::invalid_argument, and what
// parsed writes itself back out as text that parses again to the same.

#include "rtc/candidate.hpp"
#include "rtc/configuration.hpp"
#include "rtc/description.hpp"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string text (reinterpret_cast<const char*> (data), size);

    try
    {
        rtc::Description description (text, rtc::Description::Type::Answer);
        const auto written = description.generateSdp();
        const rtc::Description again (written, rtc::Description::Type::Answer);
        if (again.generateSdp() != written)
            std::abort(); // writing is not stable
        for (int i = 0; i < description.mediaCount(); ++i)
        {
            const auto& media = description.media (i);
            for (auto pt : media.payloadTypes())
                (void)media.rtpMap (pt);
            (void)media.getSSRCs();
        }
        (void)description.extractCandidates();
    }
    catch (const std::invalid_argument&)
    {
    }

    try
    {
        const rtc::Candidate candidate (text, "audio");
        const rtc::Candidate again (candidate.candidate(), "audio");
        if (! (again == candidate) || again.candidate() != candidate.candidate())
            std::abort();
        (void)candidate.relatedPort();
    }
    catch (const std::invalid_argument&)
    {
    }

    try
    {
        const rtc::IceServer server (text);
        (void)server;
    }
    catch (const std::invalid_argument&)
    {
    }
    return 0;
}
