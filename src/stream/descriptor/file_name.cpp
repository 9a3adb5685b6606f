#include "stream/descriptor/file_name.h"

#include <algorithm>
#include <array>
#include <utility>

#include "utils/log.h"

namespace vorn::stream {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.stream.descriptor");
  return instance;
}

bool is_forbidden(char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// End of text as a regular expression's "$" sees it: the end, or just before a final newline.
bool at_end(std::string_view part, std::size_t i) {
  return i == part.size() || (i + 1 == part.size() && part[i] == '\n');
}

bool is_reserved_name(std::string_view part) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : plain)
    if (part == name) return true;
  if (part.size() == 4 && (part.starts_with("COM") || part.starts_with("LPT"))) return part[3] >= '1' && part[3] <= '9';
  return false;
}

// Length of the match of one of the removal patterns at position i, or 0. The patterns are
// tried in order at each position, left to right, and a removed match is not scanned again.
std::size_t removal_at(std::string_view part, std::size_t i) {
  if (i == 0) {
    // A reserved device name as the whole part (a final newline aside).
    for (std::size_t end : {part.size(), part.empty() ? std::size_t{0} : part.size() - 1}) {
      if (end > 0 && at_end(part, end) && is_reserved_name(part.substr(0, end))) return end;
    }
  }
  std::size_t j = i;
  while (j < part.size() && is_forbidden(part[j])) ++j;
  if (j > i) return j - i;
  while (j < part.size() && is_control(part[j])) ++j;
  if (j > i) return j - i;
  // Blanks, a run of dots, blanks, then the end.
  while (j < part.size() && is_blank(part[j])) ++j;
  const std::size_t dots_start = j;
  while (j < part.size() && part[j] == '.') ++j;
  if (j > dots_start) {
    while (j < part.size() && is_blank(part[j])) ++j;
    if (at_end(part, j)) return j - i;
  }
  // Blanks at the start, or blanks up to the end.
  j = i;
  while (j < part.size() && is_blank(part[j])) ++j;
  if (j > i && (i == 0 || at_end(part, j))) return j - i;
  return 0;
}

std::string clean_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size();) {
    if (const auto removed = removal_at(part, i)) {
      i += removed;
    } else {
      out.push_back(part[i++]);
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> split_extension(std::string_view name) {
  const auto separator = name.rfind('/');
  const auto dot = name.rfind('.');
  const std::size_t start = separator == std::string_view::npos ? 0 : separator + 1;
  if (dot != std::string_view::npos && dot > start) {
    for (std::size_t i = start; i < dot; ++i) {
      if (name[i] != '.') return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
    }
  }
  return {std::string(name), std::string()};
}

std::string sanitize_file_name(std::string_view name, std::string_view default_name) {
  auto [stem, extension] = split_extension(name);
  auto clean_stem = clean_part(stem);
  const auto clean_extension = clean_part(extension);
  if (clean_stem.empty()) {
    VLOG_WARNING(logger(), "Unable to sanitize file name for {}, returning default value {}", name, default_name);
    clean_stem = default_name;
  }
  // File systems take names of at most 255 bytes, and a free name may gain "_N": a long name
  // is cut at a character boundary, its extension kept when it is a short one.
  std::string kept_extension = clean_extension.size() > 1 ? clean_extension : std::string();
  if (clean_stem.size() + kept_extension.size() > MAX_FILE_NAME_BYTES) {
    if (kept_extension.size() > MAX_EXTENSION_BYTES) clean_stem += std::exchange(kept_extension, std::string());
    std::size_t cut = std::min(clean_stem.size(), MAX_FILE_NAME_BYTES - kept_extension.size());
    while (cut > 0 && (static_cast<unsigned char>(clean_stem[cut]) & 0xC0) == 0x80) --cut;
    clean_stem.resize(cut);
  }
  return clean_stem + kept_extension;
}

}  // namespace vorn::stream
