// Decoders of text that API callers and peers send: hex, base58, IPv4 addresses.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "error/errors.h"
#include "utils/base58.h"
#include "utils/hex.h"
#include "utils/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto bytes = vorn::utils::hex_decode(text);
    // Only the length is compared, not the text, so a decoder that accepts more than one spelling
    // of a byte still passes, yet every byte must still come from exactly two characters.
    if (vorn::utils::hex_encode(bytes).size() != text.size()) throw std::logic_error("hex length changed");
  } catch (const vorn::error::ValueError&) {
  }
  try {
    auto bytes = vorn::utils::base58_decode(text);
    // Bytes are compared rather than text, so input the encoder would never write still passes as
    // long as its bytes survive an encode and decode.
    if (vorn::utils::base58_decode(vorn::utils::base58_encode(bytes)) != bytes)
      throw std::logic_error("base58 does not round-trip");
  } catch (const vorn::error::ValueError&) {
  }
  // The answers are discarded: only a crash or sanitizer report counts here, with both forms of
  // the call exercised.
  vorn::utils::is_valid_public_ipv4(text);
  vorn::utils::is_valid_public_ipv4(text, true, true);
  return 0;
}
