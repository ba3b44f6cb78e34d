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
    that key controls the id, however long the studio stays silent. Only a hash of each key is kept, and it
    is kept where a restart of the service does not lose it, so that a restart does not open a window in
    which whoever has the listen link could bind the id first. */
class StudioKeys
{
public:
    virtual ~StudioKeys() = default;

    enum class Verdict
    {
        Proven,   // the key bound to the id
        Bound,    // the id was free and is now bound to this key
        Mismatch, // the id is bound to another key
        Refused,  // the id is free but may not be bound now (table full, the caller is refused, or the
                  // table cannot be reached)
    };

    /** Checks key against the id; a free id is bound when mayBind() agrees. */
    virtual Verdict prove (std::string_view studioId, std::string_view key,
                           const std::function<bool()>& mayBind) = 0;

    virtual std::size_t size() const = 0;

    /** A studio key as the plug-in makes them: 64 lowercase hexadecimal digits. */
    static bool isValidKey (std::string_view key);
};

/** The bindings in memory and in the file "studio-keys" of the data folder, one line per binding. */
class StudioKeyFile final : public StudioKeys
{
public:
    /** The file is read at once; an unreadable or missing file starts an empty table. */
    StudioKeyFile (std::filesystem::path dataDir, std::size_t maxStudios);

    Verdict prove (std::string_view studioId, std::string_view key,
                   const std::function<bool()>& mayBind) override;
    std::size_t size() const override;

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
