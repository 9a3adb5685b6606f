// The settings and known-hubs files: hub names come from wallet servers, so what the writer
// emits must read back as the same value, and no text may crash the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conf/yaml_file.h"
#include "error/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json parsed;
  try {
    parsed = vorn::conf::parse_yaml(text, "fuzz");
  } catch (const vorn::error::Error&) {
    return 0;  // refused with a clear error: fine
  }
  nlohmann::json value = parsed;
  if (!value.is_object()) return 0;
  std::string written = vorn::conf::to_yaml(value);
  nlohmann::json again = vorn::conf::parse_yaml(written, "fuzz-rewrite");
  // Compared as text: NaN (".nan") never equals itself as a number.
  if (nlohmann::json(again).dump() != value.dump())
    throw std::logic_error("settings file does not read back as written");
  return 0;
}
