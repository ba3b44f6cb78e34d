#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service
{
/** One file of the listener page compiled into the binary. */
struct EmbeddedAsset
{
    std::string_view name;
    std::string_view bytes;
};

/** The listener page's files compiled into the binary (generated at build time from service/web). */
const std::vector<EmbeddedAsset>& embeddedAssets();

/** The listener page's files: built in, or read from a folder at each request while the page is being
    worked on. Only the fixed file names are ever served; no part of a request reaches the file system. */
class PageAssets
{
public:
    /** folder empty: the built-in files. */
    explicit PageAssets (std::filesystem::path folder);

    /** The file's bytes, or nullopt when there is no such file. */
    std::optional<std::string> get (std::string_view name) const;

    /** The Content-Type for one of the page's files. */
    static std::string_view contentTypeOf (std::string_view name);

private:
    std::filesystem::path folder;
};
} // namespace orvane::service
