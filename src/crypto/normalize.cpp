// Text normalisation of seed phrases, on ICU.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <vector>

#include "crypto/mnemonic.h"
#include "error/errors.h"

namespace vorn::crypto {

namespace {

// Limit in bytes of the UTF-8 input, checked before any conversion so the int32_t casts below
// cannot overflow.
constexpr std::size_t kMaxText = 64 * 1024;

// Whitespace as Python's str.split sees it: category Zs or bidirectional class WS, B or S.
bool is_space(UChar32 c) {
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const auto direction = u_charDirection(c);
  return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR || direction == U_SEGMENT_SEPARATOR;
}

struct Range {
  UChar32 first, last;
};
// Inclusive code point ranges that is_cjk treats as written without spaces; every range is
// scanned, so their order does not matter.
constexpr Range kCjkRanges[] = {
    {0x4E00, 0x9FFF},   {0x3400, 0x4DBF},   {0x20000, 0x2A6DF}, {0x2A700, 0x2B73F}, {0x2B740, 0x2B81F},
    {0xF900, 0xFAFF},   {0x2F800, 0x2FA1D}, {0x3190, 0x319F},   {0x2E80, 0x2EFF},   {0x2F00, 0x2FDF},
    {0x31C0, 0x31EF},   {0x2FF0, 0x2FFF},   {0xE0100, 0xE01EF}, {0x3100, 0x312F},   {0x31A0, 0x31BF},
    {0xFF00, 0xFFEF},   {0x3040, 0x309F},   {0x30A0, 0x30FF},   {0x31F0, 0x31FF},   {0x1B000, 0x1B0FF},
    {0xAC00, 0xD7AF},   {0x1100, 0x11FF},   {0xA960, 0xA97F},   {0xD7B0, 0xD7FF},   {0x3130, 0x318F},
    {0xA4D0, 0xA4FF},   {0x16F00, 0x16F9F}, {0xA000, 0xA48F},   {0xA490, 0xA4CF},
};

bool is_cjk(UChar32 c) {
  for (const auto& range : kCjkRanges)
    if (c >= range.first && c <= range.last) return true;
  return false;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  if (text.size() > kMaxText) throw error::ValueError("text too long");
  // ICU would replace ill-formed bytes silently; a phrase must not change that way.
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // A preflight with no output buffer only counts UTF-16 units and reports ill-formed bytes as an
  // invalid or illegal character; on valid input it leaves a buffer-overflow status, which is why
  // status is reset afterwards.
  u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND) throw error::ValueError("text is not UTF-8");

  status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) throw error::RuntimeError("Unicode normaliser unavailable");
  icu::UnicodeString decomposed =
      nfkd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                      status);
  if (U_FAILURE(status)) throw error::RuntimeError("Unicode normalisation failed");
  // The root locale keeps case mapping the same whatever the process locale is.
  decomposed.toLower(icu::Locale::getRoot());

  // Drop combining marks and collapse whitespace into single separating spaces.
  std::vector<UChar32> joined;
  joined.reserve(static_cast<std::size_t>(decomposed.length()));
  bool pending_space = false;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    // A nonzero combining class marks a combining mark; after NFKD an accented é is e plus U+0301,
    // so only the e survives.
    if (u_getCombiningClass(c) != 0) continue;
    if (is_space(c)) {
      // Whitespace before the first kept character never sets the flag, so leading and trailing
      // runs vanish and any inner run becomes one space.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.push_back(c);
  }

  // Scripts written without spaces between words lose the spaces between their characters.
  icu::UnicodeString result;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    // joined never starts or ends with a space and never holds two in a row, so i - 1 and i + 1
    // are in range here; a space between two CJK characters is skipped, joining them.
    if (joined[i] == ' ' && is_cjk(joined[i - 1]) && is_cjk(joined[i + 1])) continue;
    result.append(joined[i]);
  }
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace vorn::crypto
