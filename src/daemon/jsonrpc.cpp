#include "daemon/jsonrpc.h"

#include <algorithm>
#include <array>

namespace vorn::daemon {

CallParams split_params(const json& params) {
  CallParams out;
  if (params.is_object()) {
    out.named = params;
    return out;
  }
  if (params.is_array()) {
    if (params.empty()) return out;
    if (params.size() == 1 && params[0].is_object()) {
      out.named = params[0];
      return out;
    }
    if (params.size() == 2 && params[0].is_array() && params[1].is_object()) {
      out.positional = params[0];
      out.named = params[1];
      return out;
    }
  }
  std::string shown = params.is_string() ? params.get<std::string>()
                                         : params.dump(-1, ' ', false, json::error_handler_t::replace);
  throw JSONRPCError(CODE_INVALID_PARAMS, "Invalid parameters format: " + shown);
}

namespace {
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 4> names = {"password", "new_password", "seed", "private_key"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_secret(const ApiCommand* command, std::string_view name) {
  if (is_secret_name(name)) return true;
  if (!command) return false;
  for (const auto& p : command->params)
    if (p.name == name) return p.secret;
  return false;
}

json stars_for(const json& value) {
  std::size_t length = value.is_string() ? value.get_ref<const std::string&>().size()
                                         : value.dump(-1, ' ', false, json::error_handler_t::replace).size();
  return std::string(length, '*');
}
}  // namespace

std::optional<std::string> check_params(const ApiCommand& command, const CallParams& params) {
  const auto& declared = command.params;
  std::size_t filled = std::min(params.positional.size(), declared.size());
  std::vector<std::string> duplicate, missing, extraneous;
  for (std::size_t i = 0; i < filled; ++i)
    if (params.named.contains(declared[i].name)) duplicate.push_back(declared[i].name);
  if (!duplicate.empty()) return "Duplicate parameters for " + command.name + " command: " + join(duplicate);
  for (std::size_t i = filled; i < declared.size(); ++i)
    if (declared[i].required && !params.named.contains(declared[i].name)) missing.push_back(declared[i].name);
  if (!missing.empty()) return "Missing required parameters for " + command.name + " command: " + join(missing);
  if (!command.accepts_extra_params) {
    for (auto it = params.named.begin(); it != params.named.end(); ++it) {
      bool known = std::any_of(declared.begin(), declared.end(), [&](const ApiParam& p) { return p.name == it.key(); });
      if (!known) extraneous.push_back(it.key());
    }
  }
  // More positional values than declared parameters have nowhere to go either.
  for (std::size_t i = declared.size(); i < params.positional.size(); ++i)
    extraneous.push_back("#" + std::to_string(i + 1));
  if (!extraneous.empty())
    return "Extraneous parameters for " + command.name + " command: " + join(extraneous);
  return std::nullopt;
}

json masked_args(const ApiCommand* command, const json& positional) {
  json out = positional.is_array() ? positional : json::array();
  if (!command) return out;
  for (std::size_t i = 0; i < out.size() && i < command->params.size(); ++i)
    if (is_secret(command, command->params[i].name)) out[i] = stars_for(out[i]);
  return out;
}

json masked_kwargs(const ApiCommand* command, const json& named) {
  json out = named.is_object() ? named : json::object();
  for (auto it = out.begin(); it != out.end(); ++it)
    if (is_secret(command, it.key())) it.value() = stars_for(it.value());
  return out;
}

namespace {
std::string encode_envelope(const json& envelope) {
  std::string text = envelope.dump(2, ' ', true, json::error_handler_t::replace);
  text += '\n';
  return text;
}
}  // namespace

namespace {
json envelope_with(const char* key, json value) {
  json envelope = json::object();
  envelope["jsonrpc"] = "2.0";
  envelope[key] = std::move(value);  // results can be large: moved, never copied
  return envelope;
}
}  // namespace

std::string encode_result(json result) { return encode_envelope(envelope_with("result", std::move(result))); }

std::string encode_error(json error) { return encode_envelope(envelope_with("error", std::move(error))); }

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace vorn::daemon
