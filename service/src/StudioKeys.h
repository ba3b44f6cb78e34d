#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::service
{
/** Which studio key speaks for which studio id. The plug-in makes a private key together with its studio id
    and proves it on every request; the first key presented for an id is bound to it, and from then on only
    that key controls the id, however long the studio stays silent. Only a hash of each key is kept, in
    memory and in a file of the data folder, so that a restart of the service does not open a window in
    which whoever has the listen link could bind the id first. */
class StudioKeys
{
public:
    /** The file is read at once; an unreadable or missing file starts an empty table. */
    StudioKeys (std::filesystem::path dataDir, std::size_t maxStudios);

    enum class Verdict
    {
        Proven,   // the key bound to the id
        Bound,    // the id was free and is now bound to this key
        Mismatch, // the id is bound to another key
        Refused,  // the id is free but may not be bound now (table full, or the caller is refused)
    };

    /** Checks key against the id; a free id is bound when mayBind() agrees. */
    Verdict prove (std::string_view studioId, std::string_view key, const std::function<bool()>& mayBind);

    std::size_t size() const;

    /** A studio key as the plug-in makes them: 64 lowercase hexadecimal digits. */
    static bool isValidKey (std::string_view key);

private:
    void load();
    bool append (std::string_view studioId, std::string_view hash);

    const std::filesystem::path file;
    const std::size_t maxStudios;

    mutable std::mutex mutex;
    std::unordered_map<std::string, std::string>
        hashes;                      // studio id -> hex SHA-256 of its key; guarded by mutex
    bool writeFailureLogged = false; // guarded by mutex
};
} // namespace orvane::service
