#pragma once

#include <string>
#include <string_view>

namespace orvane::service
{
/** Writes one line with a UTC timestamp to standard error (journald and docker collect it from there).
    Control characters in the text are replaced, so text from clients cannot forge lines. */
void logLine (std::string_view text);

/** Logs a line that a request without credentials can cause (a studio id bound, a diagnostic report, an
    internal error), so that strangers cannot flood the log: such lines share one budget of 10 a second
    after a burst of 100; beyond it they are counted, and the count goes out with the next line that passes.
 */
void logUnauthenticated (std::string_view text);

/** Studio ids are what lets anybody listen: logs show only their first 8 characters. */
std::string_view loggableStudioId (std::string_view studioId);

/** A request path with the studio id in it cut to its loggable part ("/session/0f8e7d6c.../pause"). */
std::string loggablePath (std::string_view path);
} // namespace orvane::service
