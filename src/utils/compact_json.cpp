/*
 * Serialises nlohmann JSON values into one exact text by walking the value recursively. Strings
 * pass through a strict UTF-8 decoder that escapes everything outside printable ASCII, and doubles
 * go through python_float_repr. Object keys come out in iteration order unless sort_keys asks for
 * a stable byte-wise sort. Invalid UTF-8, nesting deeper than 512 levels, and value types with no
 * JSON text throw error::ValueError.
 */
#include "utils/compact_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/errors.h"

namespace vorn::utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Decodes the UTF-8 sequence at text[i]; throws on bytes that are not UTF-8.
char32_t next_code_point(const std::string& text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the sequence length. A continuation byte, or a lead byte
  // of 0xF8 or above, gives 0 and is rejected.
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > text.size()) throw error::ValueError("text is not valid UTF-8");
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) throw error::ValueError("text is not valid UTF-8");
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms by the smallest code point each length may carry, and also rejects
  // UTF-16 surrogates and values past U+10FFFF. Example: C3 A9 decodes to 0xE9, which is above the
  // two-byte minimum of 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    throw error::ValueError("text is not valid UTF-8");
  i += len;
  return cp;
}

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp > 0x7E) {  // everything outside printable ASCII, DEL included
          if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
          } else {
            append_u_escape(out, cp);
          }
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

template <class Json>
void append_value(std::string& out, const Json& value, bool sort_keys, int depth) {
  // Guards the recursion: an array or object nested more than 512 levels deep throws before the
  // stack grows any further.
  if (depth > 512) throw error::ValueError("JSON value nested too deeply");
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += python_float_repr(value.template get<double>()); break;
    case nlohmann::json::value_t::string: append_string(out, value.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item, sort_keys, depth + 1);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      std::vector<typename Json::const_iterator> entries;
      for (auto it = value.begin(); it != value.end(); ++it) entries.push_back(it);
      // UTF-8 byte order is code point order.
      if (sort_keys)
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      out += '{';
      bool first = true;
      for (const auto& it : entries) {
        if (!first) out += ", ";
        first = false;
        append_string(out, it.key());
        out += ": ";
        append_value(out, it.value(), sort_keys, depth + 1);
      }
      out += '}';
      break;
    }
    default: throw error::ValueError("JSON value cannot be written");
  }
}

}  // namespace

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest digits that read back to the same double, then Python's layout rules.
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back to the same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, end);  // e.g. "-1.2345e+02"
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out = negative ? "-" : "";
  // Exponent form is used below 1e-4 and from 1e16 up: 0.0001 stays "0.0001", 1e-05 keeps "1e-05",
  // and 1e16 becomes "1e+16".
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    std::string magnitude = std::to_string(std::abs(exponent));
    // Exponents get at least two digits, so -5 gives "e-05" and 300 gives "e+300".
    if (magnitude.size() < 2) magnitude = "0" + magnitude;
    out += magnitude;
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    auto whole = static_cast<std::size_t>(exponent) + 1;
    // Example: 100.0 arrives as "1e+02", giving digits "1" and whole 3, which yields "100.0".
    // 123.45 arrives as digits "12345" and splits into "123.45". -0.0 keeps its sign and becomes
    // "-0.0".
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

std::string compact_json(const nlohmann::ordered_json& value, bool sort_keys) {
  std::string out;
  append_value(out, value, sort_keys, 0);
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  std::string out;
  // nlohmann::json iterates its keys in std::map order, which is already byte order, so no sort is
  // requested.
  append_value(out, value, false, 0);
  return out;
}

}  // namespace vorn::utils
