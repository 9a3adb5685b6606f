/*
 * Parses and formats numbers with std::from_chars and std::to_chars, which ignore the locale and
 * take no leading '+'. Both parsers trim blanks, accept one optional '+' through strip_plus, and
 * require the remaining text to be consumed in full.
 */
#include "conf/scalars.h"

#include <charconv>
#include <cmath>

namespace vorn::conf {
namespace {

// from_chars takes no '+'; false when nothing (or a second sign) follows it.
bool strip_plus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" and "++5" are refused; a lone "+" leaves nothing and fails below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return !text.empty();
}

}  // namespace

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto start = text.find_first_not_of(blanks);
  // All-blank text gives an empty view.
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  text = trim(text);
  if (!strip_plus(text)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range text sets an error code, and trailing text such as "5x" leaves end short; both
  // give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  if (!strip_plus(text)) return std::nullopt;
  // from_chars also reads "inf" and "nan"; only digits, sign, point and exponent are numbers here.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflowing text such as "1e400" is refused here as well.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string format_double(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // Digits-only output such as "30" gets ".0" appended; an exponent without a point, such as
  // "1e+20", gets ".0" inserted before the 'e'.
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  } else if (text.find('.') == std::string::npos) {
    text.insert(text.find('e'), ".0");
  }
  return text;
}

}  // namespace vorn::conf
