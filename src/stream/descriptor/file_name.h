#pragma once
// File names offered by strangers' descriptors, made safe to create in a folder of ours.

#include <string>
#include <string_view>
#include <utility>

namespace vorn::stream {

// Splits at the last dot of the last path component; leading dots do not start an extension
// (".profile" has none, "..a" has none, "a.tar.gz" gives "a.tar" and ".gz").
std::pair<std::string, std::string> split_extension(std::string_view name);

// Removes characters no file system takes (<>:"/\|?* and control characters), dots and
// blanks at the ends, and the reserved device names; the default stands in for an empty
// stem; an extension of a single character is dropped. The result never names a folder.
std::string sanitize_file_name(std::string_view name, std::string_view default_name = "vorn_download");

}  // namespace vorn::stream
