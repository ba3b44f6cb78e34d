/*
 * Session requests made by SignalingCore: obtaining the control token, reporting the buffer and
 * host, and the pause and resume notices. Each is a JSON POST carrying the auth headers, with a 5
 * s time-out.
 */
#include "core/Log.h"
#include "signalling/JsonMessages.h"
#include "signalling/ServicePaths.h"
#include "signalling/SignalingCore.h"

namespace
{
constexpr int sessionRequestTimeoutMs = 5000;

/** A token goes into a header line, so one carrying control characters (which could split the request's
    headers) is refused. */
bool isUsableToken (const juce::String& token)
{
    if (token.isEmpty())
        return false;
    // Control characters below 0x20, including CR and LF, refuse the token, and so does DEL;
    // characters above 0x7f are allowed.
    for (auto c : token)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}
} // namespace

void SignalingCore::requestControlToken (const juce::String& studioId)
{
    // An empty studio id sends nothing and keeps the current token.
    if (studioId.isEmpty())
        return;

    juce::DynamicObject::Ptr body (new juce::DynamicObject());
    body->setProperty ("studioId", studioId);
    const auto response = httpPostJson (baseUrl + "/session/control-token", jsonmessages::serialise (body),
                                        sessionRequestTimeoutMs, authHeaders(), transport);

    // Any failure keeps the previous token. Only a bad status is logged; a reply that does not
    // parse, or an unusable token, is dropped without a log line.
    if (response.status != 200)
    {
        logError ("Signaling: control-token failed status=" + juce::String (response.status));
        return;
    }
    if (const auto reply = jsonmessages::parse (response.body))
    {
        const auto token = jsonmessages::readText (*reply, "token");
        if (isUsableToken (token))
        {
            setControlToken (token);
            logMessage ("Signaling: session control token obtained");
        }
    }
}

void SignalingCore::doUpdateSessionBuffer (const SignalingJob& job)
{
    // Skipped without a studio id. An empty version or host is left out of the body rather than
    // sent as an empty string.
    if (job.id.isEmpty())
        return;

    juce::DynamicObject::Ptr body (new juce::DynamicObject());
    body->setProperty ("studioId", job.id);
    body->setProperty ("bufferMs", static_cast<int> (job.bufferMs));
    if (job.detail.isNotEmpty())
        body->setProperty ("pluginVersion", job.detail);
    if (job.payload.isNotEmpty())
        body->setProperty ("daw", job.payload);

    httpPostJson (baseUrl + "/session/update", jsonmessages::serialise (body), sessionRequestTimeoutMs,
                  authHeaders(), transport);
}

void SignalingCore::doPauseOrResume (const SignalingJob& job, bool pause)
{
    const auto url = servicepaths::session (baseUrl, job.id) + (pause ? "/pause" : "/resume");
    // Sent with an empty body; the status is only logged.
    const auto response = httpPostJson (url, {}, sessionRequestTimeoutMs, authHeaders(), transport);
    logMessage (
        juce::String (pause ? "Signaling: pauseSession status=" : "Signaling: resumeSession status=") +
        juce::String (response.status));
}
