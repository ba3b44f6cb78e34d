#pragma once

#include <cstdint>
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
    /** How much the reports may take: the file at most maxFileBytes, and never the disk's last
        minFreeBytes. */
    struct Limits
    {
        std::uint64_t maxFileBytes = std::uint64_t{2} << 30;
        std::uint64_t minFreeBytes = std::uint64_t{512} << 20;
    };

    /** Creates the data folder (mode 0700) when missing; throws std::runtime_error when it cannot. */
    DiagnosticArchive (std::filesystem::path dataFolder, Limits limits);

    enum class Result
    {
        Stored,
        Busy,   // another report is being written: refused rather than queued behind its fsync
        Full,   // the file or the disk has no room for it within the limits
        Failed, // the write failed; error says why
    };

    /** Appends one line (a newline is added) and flushes it to disk. */
    Result append (std::string_view line, std::string& error);

    const std::filesystem::path& file() const { return path; }

private:
    std::filesystem::path folder;
    std::filesystem::path path;
    const Limits limits;
    std::mutex mutex; // one writer at a time, so lines never interleave
};
} // namespace orvane::service
