# cmake -DOUTPUT=<file.cpp> -DINPUTS=<file;file...> -P EmbedAssets.cmake
# Writes a C++ source that defines orvane::service::embeddedAssets(): every
# input file as a byte array, named by its file name.

set(body "")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
    get_filename_component(name "${input}" NAME)
    file(READ "${input}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char asset${index}[] = {${bytes} 0x00};\n")
    string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(asset${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated from the files in service/web by EmbedAssets.cmake; do not edit.
#include \"PageAssets.h\"

namespace orvane::service
{
namespace
{
${body}} // namespace

const std::vector<EmbeddedAsset>& embeddedAssets()
{
    static const std::vector<EmbeddedAsset> assets{
${table}    };
    return assets;
}
} // namespace orvane::service
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
