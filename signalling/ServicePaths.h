#pragma once

#include <juce_core/juce_core.h>

/** The listening service's addresses, built from its base URL. Ids come from the service's replies and
    from saved projects, so each is inserted as one percent-encoded path segment: ids made of letters,
    digits, "-", "_", "." and "~" (every id the service issues) appear unchanged, and nothing else can add
    path segments, a query or a fragment. */
namespace servicepaths
{
/** The id as a single path segment. */
juce::String segment (const juce::String& id);

/** base + "/session/" + session id. */
juce::String session (const juce::String& baseUrl, const juce::String& sessionId);

/** base + "/session/" + session id + "/listener/" + listener id. */
juce::String listener (const juce::String& baseUrl, const juce::String& sessionId,
                       const juce::String& listenerId);

/** The link listeners open: base without its trailing "/"s, "/listen/", studio id. */
juce::String listenUrl (const juce::String& baseUrl, const juce::String& studioId);
} // namespace servicepaths
