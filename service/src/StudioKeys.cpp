/*
 * Keeps bindings from studio id to the hex SHA-256 of its key, both in a map and in an append-only
 * file in the data folder. The constructor loads the file once. prove hashes the presented key
 * outside the lock, then under the mutex either compares it with the stored hash or binds a free
 * id by appending a line and adding it to the map. size reads the map count under the same mutex.
 */
#include "StudioKeys.h"

#include "Ids.h"
#include "Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace orvane::service
{
StudioKeyFile::StudioKeyFile (std::filesystem::path dataDir, std::size_t maxStudiosToKeep)
    : file (std::move (dataDir) / "studio-keys"), maxStudios (maxStudiosToKeep)
{
    load();
}

bool StudioKeys::isValidKey (std::string_view key)
{
    return isValidSecret (key);
}

void StudioKeyFile::load()
{
    std::ifstream in (file);
    std::string id, hash;
    // Reading stops at the first pair of whitespace-separated tokens that cannot be read; a pair
    // with an invalid id or a hash that is not 64 characters long is skipped.
    while (in >> id >> hash)
        if (isValidStudioId (id) && hash.size() == 64)
            hashes.emplace (id, hash); // the first binding of an id is the one that counts
}

bool StudioKeyFile::append (std::string_view studioId, std::string_view hash)
{
    std::error_code ignored;
    std::filesystem::create_directories (file.parent_path(), ignored);
    // O_APPEND puts each line at the end of the file; mode 0600 applies only when the file is
    // created.
    const int fd = ::open (file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string line = std::string (studioId) + " " + std::string (hash) + "\n";
    // Success needs the whole line written in one call and flushed to disk by fsync.
    const bool written =
        ::write (fd, line.data(), line.size()) == static_cast<ssize_t> (line.size()) && ::fsync (fd) == 0;
    ::close (fd);
    return written;
}

StudioKeys::Verdict StudioKeyFile::prove (std::string_view studioId, std::string_view key,
                                          const std::function<bool()>& mayBind)
{
    const auto hash = sha256Hex (key);
    // An empty hash means hashing failed, so no id can be proven or bound.
    if (hash.empty())
        return Verdict::Refused;

    const std::scoped_lock lock (mutex);
    if (auto it = hashes.find (std::string (studioId)); it != hashes.end())
        return secretsEqual (it->second, hash) ? Verdict::Proven : Verdict::Mismatch;

    // Existing ids are proven even when the table is full. mayBind is consulted only for a free
    // id, and an empty function counts as consent.
    if (hashes.size() >= maxStudios || (mayBind && ! mayBind()))
        return Verdict::Refused;
    // A binding that cannot be written still holds for this run; the operator learns of it once.
    if (! append (studioId, hash) && ! writeFailureLogged)
    {
        writeFailureLogged = true;
        logLine ("cannot write " + file.string() + "; studio keys bound now last only until a restart");
    }
    hashes.emplace (std::string (studioId), hash);
    return Verdict::Bound;
}

std::size_t StudioKeyFile::size() const
{
    const std::scoped_lock lock (mutex);
    return hashes.size();
}
} // namespace orvane::service
