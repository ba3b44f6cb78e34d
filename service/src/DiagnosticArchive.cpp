#include "DiagnosticArchive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace orvane::service
{
namespace
{
/** Closes a descriptor when it goes out of scope. */
class FileDescriptor
{
public:
    explicit FileDescriptor (int fdToOwn) : fd (fdToOwn) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    FileDescriptor (const FileDescriptor&) = delete;
    FileDescriptor& operator= (const FileDescriptor&) = delete;

    int get() const { return fd; }

private:
    int fd;
};

std::string describeErrno (const char* what)
{
    return std::string (what) + ": " + std::strerror (errno);
}

bool writeAll (int fd, std::string_view bytes)
{
    while (! bytes.empty())
    {
        const auto written = ::write (fd, bytes.data(), bytes.size());
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix (static_cast<std::size_t> (written));
    }
    return true;
}
} // namespace

DiagnosticArchive::DiagnosticArchive (std::filesystem::path dataFolder, Limits limitsToUse)
    : folder (std::move (dataFolder)), path (folder / "diagnostics.jsonl"), limits (limitsToUse)
{
    std::error_code error;
    if (! std::filesystem::exists (folder, error))
    {
        std::filesystem::create_directories (folder, error);
        if (error)
            throw std::runtime_error ("cannot create the data folder " + folder.string() + ": " +
                                      error.message());
        std::filesystem::permissions (folder, std::filesystem::perms::owner_all, error);
    }
    if (! std::filesystem::is_directory (folder, error))
        throw std::runtime_error ("the data folder " + folder.string() + " is not a folder");
}

DiagnosticArchive::Result DiagnosticArchive::append (std::string_view line, std::string& error)
{
    // Each write waits for the disk (fsync): a report that finds the writer busy is refused at once, so that
    // a burst of reports cannot hold worker threads in a queue behind the lock.
    std::unique_lock lock (mutex, std::try_to_lock);
    if (! lock.owns_lock())
        return Result::Busy;

    struct statvfs disk
    {
    };
    std::error_code sizeError;
    const auto size = std::filesystem::exists (path) ? std::filesystem::file_size (path, sizeError) : 0;
    if (::statvfs (folder.c_str(), &disk) == 0)
    {
        const auto freeBytes = static_cast<std::uint64_t> (disk.f_bavail) * disk.f_frsize;
        if (freeBytes < limits.minFreeBytes + line.size() + 1)
            return Result::Full;
    }
    if (size + line.size() + 1 > limits.maxFileBytes)
        return Result::Full;

    const bool existed = std::filesystem::exists (path);
    // Reports hold users' logs and machine names: readable by the service's user only.
    FileDescriptor file (::open (path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0)
    {
        error = describeErrno ("open");
        return Result::Failed;
    }

    struct stat before
    {
    };
    if (::fstat (file.get(), &before) != 0)
    {
        error = describeErrno ("fstat");
        return Result::Failed;
    }

    std::string record (line);
    record.push_back ('\n');
    const bool written = writeAll (file.get(), record);
    if (! written || ::fsync (file.get()) != 0)
    {
        error = describeErrno (written ? "fsync" : "write");
        // Cut off a partly written line, or the next report would be glued to it and both would be
        // unreadable.
        if (::ftruncate (file.get(), before.st_size) != 0)
            error += " (and the partial line could not be removed)";
        return Result::Failed;
    }
    if (! existed)
    {
        // A new file's name lives in the folder: flush the folder too, or a crash could lose the whole file.
        FileDescriptor directory (::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() < 0 || ::fsync (directory.get()) != 0)
        {
            error = describeErrno ("fsync of the data folder");
            return Result::Failed;
        }
    }
    return Result::Stored;
}
} // namespace orvane::service
