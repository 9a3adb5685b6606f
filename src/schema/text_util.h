#pragma once
// Text helpers the claim model shares: Unicode lowercasing and whitespace as the tag and
// extension rules define them. Internal to schema.

#include <string>
#include <string_view>

namespace vorn::schema::detail {

// Full Unicode lowercase mapping. Throws error::ValueError on text that is not UTF-8.
std::string to_lower(std::string_view text);

// Lowercase, drop "'", turn "#", "!" and "~" into spaces, collapse runs of two or more
// whitespace characters into one space, trim whitespace at both ends.
std::string normalize_tag(std::string_view tag);

bool is_utf8(std::string_view text);

// Leading and trailing Unicode whitespace removed.
std::string strip(std::string_view text);

}  // namespace vorn::schema::detail
