/*
 * Serves the listener page's files by name, from the embedded list or from a folder. A name is
 * served only if the embedded list has it; the folder is read only for such a name.
 */
#include "PageAssets.h"

#include <fstream>
#include <sstream>

namespace orvane::service
{
PageAssets::PageAssets (std::filesystem::path folderToServe) : folder (std::move (folderToServe)) {}

std::optional<std::string> PageAssets::get (std::string_view name) const
{
    for (const auto& asset : embeddedAssets())
    {
        if (asset.name != name)
            continue;
        // With a folder set, a file missing from the folder gives nullopt and does not fall back
        // to the built-in bytes.
        if (folder.empty())
            return std::string (asset.bytes);
        std::ifstream file (folder / asset.name, std::ios::binary);
        if (! file)
            return std::nullopt;
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }
    return std::nullopt;
}

std::string_view PageAssets::contentTypeOf (std::string_view name)
{
    if (name.ends_with (".html"))
        return "text/html; charset=utf-8";
    if (name.ends_with (".js"))
        return "text/javascript; charset=utf-8";
    if (name.ends_with (".css"))
        return "text/css; charset=utf-8";
    // Any other extension is served as opaque bytes.
    return "application/octet-stream";
}
} // namespace orvane::service
