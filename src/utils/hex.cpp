/*
 * Converts bytes to lowercase hex text and back. The encoder writes the high nibble of each byte
 * first, and the decoder accepts either case.
 */
#include "utils/hex.h"

#include "error/errors.h"

namespace vorn::utils {

namespace {
// Returns -1 for anything that is not a hex digit, so the caller needs a single check.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For byte 0xAB, 0xAB >> 4 = 10 gives 'a' and 0xAB & 0x0f = 11 gives 'b', producing "ab".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// For example, "0aFf" decodes to {0x0a, 0xff}, and an empty string decodes to an empty vector.
std::vector<std::uint8_t> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) throw error::ValueError("Odd-length string");
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit_value(text[2 * i]);
    const int low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) throw error::ValueError("Non-hexadecimal digit found");
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return bytes;
}

}  // namespace vorn::utils
