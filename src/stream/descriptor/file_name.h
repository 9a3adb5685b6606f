#pragma once
// File names offered by strangers' descriptors, made safe to create in a folder of ours.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::stream {

// Splits at the last dot of the last path component; leading dots do not start an extension
// (".profile" has none, "..a" has none, "a.tar.gz" gives "a.tar" and ".gz").
std::pair<std::string, std::string> split_extension(std::string_view name);

// A sanitised name's bytes at most (room left under the file systems' 255 for a "_N" suffix),
// and the longest extension kept when a name is cut.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 240;
inline constexpr std::size_t MAX_EXTENSION_BYTES = 32;

// Removes characters no file system takes (<>:"/\|?* and control characters), dots and
// blanks at the ends, and the reserved device names; the default stands in for an empty
// stem; an extension of a single character is dropped; a name longer than
// MAX_FILE_NAME_BYTES is cut, keeping a short extension. The result never names a folder.
std::string sanitize_file_name(std::string_view name, std::string_view default_name = "vorn_download");

}  // namespace vorn::stream
