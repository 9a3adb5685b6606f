// The settings and known-hubs files: hub names come from wallet servers, so what the writer
// emits must read back as the same value, and no text may crash the reader. Values then go
// through the settings' own readers as a settings file's would, including JSON held inside
// text values (list settings, the key fee), whose nesting must stay bounded too.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "conf/json_text.h"
#include "conf/setting.h"
#include "conf/yaml_file.h"
#include "error/errors.h"

namespace {

using json = nlohmann::json;

// A platform without folder rules: nothing is read from or written to disk.
const vorn::conf::Config& settings() {
  static const vorn::conf::Config config(json::object(), "fuzz", vorn::conf::PlatformInputs{});
  return config;
}

std::size_t depth_of(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// What a settings file's value goes through when attached, and then assigned and saved.
void read_as_setting(const std::string& key, const json& value) {
  const vorn::conf::Setting* setting = settings().find_setting(key);
  if (!setting) return;
  try {
    json read = setting->deserialize(value);
    setting->validate(read);
    (void)vorn::conf::to_yaml(json{{key, setting->serialize(read)}});
  } catch (const vorn::error::Error&) {
  }
}

// JSON inside text: the depth scan must agree with the parsed value, and stop deep text.
void read_json_text(const std::string& text) {
  const std::size_t scanned = vorn::conf::json_text_depth(text, vorn::conf::kMaxSettingJsonDepth);
  try {
    auto parsed = vorn::conf::parse_json_text(text);
    if (scanned > vorn::conf::kMaxSettingJsonDepth) throw std::logic_error("deep JSON text was parsed");
    if (parsed && depth_of(*parsed) != scanned) throw std::logic_error("depth scan disagrees with the parser");
  } catch (const vorn::error::ValueError&) {
    if (scanned <= vorn::conf::kMaxSettingJsonDepth) throw std::logic_error("shallow JSON text was refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_json_text(std::string(text));
  nlohmann::ordered_json parsed;
  try {
    parsed = vorn::conf::parse_yaml(text, "fuzz");
  } catch (const vorn::error::Error&) {
    return 0;  // refused with a clear error: fine
  }
  json value = parsed;
  if (!value.is_object()) return 0;
  std::string written = vorn::conf::to_yaml(value);
  json again = vorn::conf::parse_yaml(written, "fuzz-rewrite");
  // Compared as text: NaN (".nan") never equals itself as a number.
  if (json(again).dump() != value.dump()) throw std::logic_error("settings file does not read back as written");

  for (const auto& [key, item] : value.items()) {
    read_as_setting(key, item);
    if (item.is_string()) read_json_text(item.get<std::string>());
  }
  return 0;
}
