#pragma once
// JSON given as text by a caller, the environment or a file (a setting value such as a list of
// servers, an answer the command-line client prints). The JSON library parses without recursion,
// but copying, comparing and printing a value recurse once per level: text nested deeper than
// needed is refused before it becomes a value.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn::conf {

// Settings hold flat values (lists, a two-key map); the settings file nests no deeper either.
inline constexpr std::size_t kMaxSettingJsonDepth = 64;

// The deepest nesting of '[' and '{' outside strings; counting stops at limit + 1.
std::size_t json_text_depth(std::string_view text, std::size_t limit);

// The text as JSON; nullopt when it is not JSON (a NUL byte in it included). Throws error::ValueError when it nests deeper
// than max_depth.
std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_depth = kMaxSettingJsonDepth);

}  // namespace vorn::conf
