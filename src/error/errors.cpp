/*
 * Builds the message for the unresolved-dependency error and formats a claim hash as claim id
 * text, reversing the byte order before hex encoding.
 */
#include "error/errors.h"

namespace vorn::error {

namespace {
// Separates names with ", "; an empty list gives empty text.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}
}  // namespace

ComponentStartConditionNotMetError::ComponentStartConditionNotMetError(std::vector<std::string> components)
    : Error("Unresolved dependencies for: " + join_names(components)), components(std::move(components)) {}

std::string claim_id(std::span<const std::uint8_t> claim_hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(claim_hash.size() * 2);
  // Walks the bytes from last to first, high nibble then low, so bytes 01 ab give "ab01".
  for (auto it = claim_hash.rbegin(); it != claim_hash.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 0x0f];
  }
  return out;
}

}  // namespace vorn::error
