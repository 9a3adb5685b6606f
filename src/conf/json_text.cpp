/*
 * Parses JSON text behind a cheap pre-scan. json_text_depth counts bracket nesting outside
 * strings. parse_json_text refuses text past the limit before handing it to the library with
 * exceptions turned off.
 */
#include "conf/json_text.h"

#include <string>

#include <nlohmann/json.hpp>

#include "error/errors.h"

namespace vorn::conf {

std::size_t json_text_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Returning at limit + 1 stops the scan early on very deep text; callers only compare
          // the result with limit.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_depth) {
  // The depth check comes first, so deeply nested text throws even when it is not valid JSON.
  if (json_text_depth(text, max_depth) > max_depth) {
    throw error::ValueError("JSON text nested deeper than " + std::to_string(max_depth) + " levels.");
  }
  // The parser takes a NUL byte for the end of the text and would ignore what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // With allow_exceptions set to false, malformed text yields a discarded value instead of an
  // exception.
  nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace vorn::conf
