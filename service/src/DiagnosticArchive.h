#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::service
{
/** The diagnostic reports sent by plug-ins: one JSON line each, appended to diagnostics.jsonl in the data
    folder. append() returns only once the line is on stable storage, so a reference handed to a user
    always names a report that survives a crash or restart of the service. */
class DiagnosticArchive
{
public:
    /** Creates the data folder (mode 0700) when missing; throws std::runtime_error when it cannot. */
    explicit DiagnosticArchive (std::filesystem::path dataFolder);

    /** Appends one line (a newline is added) and flushes it to disk. Returns false with a reason on failure.
     */
    bool append (std::string_view line, std::string& error);

    const std::filesystem::path& file() const { return path; }

private:
    std::filesystem::path folder;
    std::filesystem::path path;
    std::mutex mutex; // one writer at a time, so lines never interleave
};
} // namespace orvane::service
