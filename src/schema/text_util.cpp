/*
 * Decodes UTF-8 into code points, applies ICU's root-locale lowercasing and Unicode whitespace
 * rules, and re-encodes. Every public helper except is_utf8 throws error::ValueError on invalid or
 * overlong text.
 */
#include "schema/text_util.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "error/errors.h"

namespace vorn::schema::detail {

namespace {

// Tags and extensions are short; this bound keeps ICU's int32 indexes far from overflow.
constexpr std::size_t kMaxText = 1 << 20;

std::vector<UChar32> decode(std::string_view text) {
  // Each code point takes at least one byte, so text.size() also bounds how many code points need
  // reserving.
  if (text.size() > kMaxText) throw error::ValueError("Text is too long");
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    // U8_NEXT advances i past each sequence, and it yields a negative value for a malformed one.
    U8_NEXT(bytes, i, text.size(), c);
    if (c < 0) throw error::ValueError("Text is not valid UTF-8");
    out.push_back(c);
  }
  return out;
}

void append(std::string& out, UChar32 c) {
  char buffer[4];
  std::int32_t length = 0;
  // The code points here come from decode, so each one takes at most four bytes.
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, static_cast<std::size_t>(length));
}

// Whitespace as users' tag text is judged: space separators and the characters whose
// bidirectional class is whitespace, paragraph or segment separator (tab, newlines, ...).
bool is_space(UChar32 c) {
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const auto direction = u_charDirection(c);
  return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR || direction == U_SEGMENT_SEPARATOR;
}

std::vector<UChar32> lower(std::string_view text) {
  // The input is validated first, so invalid UTF-8 raises error::ValueError before ICU ever sees
  // it.
  decode(text);  // validates
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the same mapping whatever the process locale is.
  unicode.toLower(icu::Locale::getRoot());
  if (unicode.isBogus()) throw error::RuntimeError("ICU lowercasing failed");
  std::string utf8;
  unicode.toUTF8String(utf8);
  return decode(utf8);
}

std::string encode(const std::vector<UChar32>& chars, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append(out, chars[i]);
  return out;
}

std::string strip_chars(const std::vector<UChar32>& chars) {
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_space(chars[begin])) ++begin;
  while (end > begin && is_space(chars[end - 1])) --end;
  return encode(chars, begin, end);
}

}  // namespace

std::string to_lower(std::string_view text) {
  const auto chars = lower(text);
  return encode(chars, 0, chars.size());
}

bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // This is the same loop as decode, but it reports failure with false instead of throwing, and it
  // has no length bound.
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    U8_NEXT(bytes, i, text.size(), c);
    if (c < 0) return false;
  }
  return true;
}

std::string strip(std::string_view text) { return strip_chars(decode(text)); }

std::string normalize_tag(std::string_view tag) {
  std::vector<UChar32> chars;
  for (const UChar32 c : lower(tag)) {
    // For example, "#Don't  Stop!" lowercases to "#don't  stop!", loses the apostrophe, and turns
    // "#" and "!" into spaces: " dont  stop ".
    if (c == '\'') continue;
    chars.push_back(c == '#' || c == '!' || c == '~' ? ' ' : c);
  }
  std::vector<UChar32> collapsed;
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t run = i;
    while (run < chars.size() && is_space(chars[run])) ++run;
    // Only runs of two or more are collapsed, so a lone tab stays a tab; " dont  stop " becomes "
    // dont stop " and strips to "dont stop".
    if (run - i >= 2) {
      collapsed.push_back(' ');
      i = run;
    } else {
      collapsed.push_back(chars[i++]);
    }
  }
  return strip_chars(collapsed);
}

}  // namespace vorn::schema::detail
