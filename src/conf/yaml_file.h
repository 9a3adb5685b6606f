#pragma once
// The YAML side of the settings and known-hubs files: a bounded, safe reader that resolves
// plain scalars like a YAML 1.1 safe loader, a block-style writer with sorted keys, and the
// atomic file replacement both files use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::conf {

inline constexpr std::size_t kMaxYamlFileBytes = 16u << 20;
// What a document may expand to through aliases: its scalars' bytes plus a few bytes a node.
// No file without aliases that passes the node bound comes near it.
inline constexpr std::size_t kMaxYamlExpandedBytes = 2 * kMaxYamlFileBytes;

// A plain (unquoted) scalar as a YAML 1.1 safe loader reads it: null, bool, int, float or text.
nlohmann::json resolve_plain_scalar(std::string_view text);

// One YAML document as JSON, mappings in file order; an empty document is null. Anchors, nesting
// and size are bounded; tags other than the core ones are refused.
// Throws error::ConfigParseError(origin).
nlohmann::ordered_json parse_yaml(std::string_view text, const std::string& origin);

// Reads and parses a YAML file of at most kMaxYamlFileBytes. nullopt when there is no file.
// Throws error::ConfigReadError when it cannot be read or is not a regular file (a FIFO is
// refused without waiting for a writer), error::ConfigParseError when it is too large or no
// valid YAML. Why is reported (report_file_problem).
std::optional<nlohmann::ordered_json> read_yaml_file(const std::string& path);

// Block-style YAML, mapping keys in ascending order; floats keep a decimal point and texts
// that would read back as something else are quoted. Throws error::ValueError for text that is
// not valid UTF-8.
std::string to_yaml(const nlohmann::json& value);

// Replaces the file: temporary file beside it, write, fsync, rename, then fsync of the folder.
// An existing file's permissions are kept, and one without write permission is left alone (an
// error). A symbolic link is followed: its target is replaced, the link stays.
// Throws error::ConfigWriteError(path).
void write_file_atomically(const std::string& path, std::string_view content);

// Why a settings or hubs file was refused: a warning of the "vorn.conf" logger, or a line on
// standard error while logging is not set up yet (settings are read before it is). Control
// characters are escaped.
void report_file_problem(const std::string& message);

}  // namespace vorn::conf
