/*
 * Builds the service's URLs and inserts each id as one percent-encoded path segment, so an id
 * cannot change the shape of the path.
 */
#include "signalling/ServicePaths.h"

namespace servicepaths
{
namespace
{
bool isUnreserved (unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}
} // namespace

juce::String segment (const juce::String& id)
{
    // "." and ".." are unreserved but would be removed as dot-segments, so they are encoded as well.
    const bool onlyDots = id.isNotEmpty() && id.containsOnly (".");
    juce::String encoded;
    // Works on UTF-8 bytes: "a b" becomes "a%20b", "é" becomes "%C3%A9" and ".." becomes "%2E%2E".
    for (const auto* c = id.toRawUTF8(); *c != 0; ++c)
    {
        const auto byte = static_cast<unsigned char> (*c);
        if (isUnreserved (byte) && ! onlyDots)
            encoded << static_cast<char> (byte);
        else
            encoded << "%" << juce::String::toHexString (byte).paddedLeft ('0', 2).toUpperCase();
    }
    return encoded;
}

juce::String session (const juce::String& baseUrl, const juce::String& sessionId)
{
    return baseUrl + "/session/" + segment (sessionId);
}

juce::String listener (const juce::String& baseUrl, const juce::String& sessionId,
                       const juce::String& listenerId)
{
    return session (baseUrl, sessionId) + "/listener/" + segment (listenerId);
}

juce::String listenUrl (const juce::String& baseUrl, const juce::String& studioId)
{
    // Only listenUrl trims trailing slashes, and its studio id is appended without encoding.
    auto trimmed = baseUrl;
    while (trimmed.endsWithChar ('/'))
        trimmed = trimmed.dropLastCharacters (1);
    return trimmed + "/listen/" + studioId;
}
} // namespace servicepaths
