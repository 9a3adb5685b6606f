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

// A plain (unquoted) scalar as a YAML 1.1 safe loader reads it: null, bool, int, float or text.
nlohmann::json resolve_plain_scalar(std::string_view text);

// One YAML document as JSON, mappings in file order; an empty document is null. Anchors, nesting
// and size are bounded; tags other than the core ones are refused.
// Throws error::ConfigParseError(origin).
nlohmann::ordered_json parse_yaml(std::string_view text, const std::string& origin);

// Reads and parses a YAML file of at most kMaxYamlFileBytes. nullopt when there is no file.
// Throws error::ConfigReadError when it cannot be read, error::ConfigParseError when it is
// too large or no valid YAML.
std::optional<nlohmann::ordered_json> read_yaml_file(const std::string& path);

// Block-style YAML, mapping keys in ascending order; floats keep a decimal point and texts
// that would read back as something else are quoted. Throws error::ValueError for text that is
// not valid UTF-8.
std::string to_yaml(const nlohmann::json& value);

// Replaces the file: temporary file beside it, write, fsync, rename, then fsync of the folder.
// An existing file's permissions are kept. Throws error::ConfigWriteError(path).
void write_file_atomically(const std::string& path, std::string_view content);

}  // namespace vorn::conf
