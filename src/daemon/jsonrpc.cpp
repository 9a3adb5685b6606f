/*
 * Supports a JSON-RPC 2.0 layer in five ways. It splits call parameters into positional and named
 * parts and checks them against a command's declared parameters. It replaces secret values with
 * stars and wraps results and errors in indented envelopes. Text that echoes client input passes
 * through cut_text or dump_capped, so messages stay bounded. Cheap scans of raw text measure
 * nesting depth and count values, stopping once a limit is passed.
 */
#include "daemon/jsonrpc.h"

#include <algorithm>
#include <array>
#include <memory>

#include "conf/json_text.h"

namespace vorn::daemon {

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The cut backs up past UTF-8 continuation bytes (10xxxxxx), so no character is split. For
  // example, "aé" (61 C3 A9) cut at 2 sees A9, backs up to 1 and gives "a...". The result can
  // reach max_bytes + 3.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

namespace {
// Longest parameter text an "Invalid parameters format" message echoes.
constexpr std::size_t kMaxShownParamsBytes = 1024;

std::string cut(std::string_view text, std::size_t max_bytes) { return cut_text(text, max_bytes); }

// Serializer output that keeps the first `limit` bytes and counts the rest.
class CappedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit CappedOutput(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    // Bytes past the limit are dropped, while the serializer still walks the whole value.
    if (out_.size() < limit_) out_.append(s, std::min(length, limit_ - out_.size()));
  }

 private:
  std::string& out_;
  std::size_t limit_;
};
}  // namespace

std::string dump_capped(const json& value, std::size_t max_bytes) {
  std::string text;
  // One byte more than shown, so that `cut` sees the text is longer and marks it.
  auto output = std::make_shared<CappedOutput>(text, max_bytes + 1);
  nlohmann::detail::serializer<json> serializer(output, ' ', json::error_handler_t::replace);
  // The output is compact, non-ASCII text stays unescaped, and invalid UTF-8 is replaced rather
  // than thrown on.
  serializer.dump(value, false, false, 0);
  return cut(text, max_bytes);
}

// Four shapes are accepted: an object (named), an empty array (nothing), [object] (named), and
// [array, object] (positional and named). Anything else, such as null, a number or [1, 2], is
// refused with CODE_INVALID_PARAMS.
CallParams split_params(json params) {
  CallParams out;
  if (params.is_object()) {
    out.named = std::move(params);
    return out;
  }
  if (params.is_array()) {
    if (params.empty()) return out;
    if (params.size() == 1 && params[0].is_object()) {
      out.named = std::move(params[0]);
      return out;
    }
    if (params.size() == 2 && params[0].is_array() && params[1].is_object()) {
      out.positional = std::move(params[0]);
      out.named = std::move(params[1]);
      return out;
    }
  }
  // Strings are shown raw without JSON quotes, while other values are serialized compactly and
  // capped.
  std::string shown = params.is_string() ? cut(params.get_ref<const std::string&>(), kMaxShownParamsBytes)
                                         : dump_capped(params, kMaxShownParamsBytes);
  throw JSONRPCError(CODE_INVALID_PARAMS, "Invalid parameters format: " + shown);
}

namespace {
// Offending parameter names, as many as a message shows, and how many there were in all.
struct NameList {
  std::vector<std::string> shown;
  std::size_t total = 0;
  void add(std::string_view name) {
    // Every call is counted, but only the first kMaxListedParams names are kept, each cut to
    // kMaxShownNameBytes.
    if (total++ < kMaxListedParams) shown.push_back(cut(name, kMaxShownNameBytes));
  }
  bool empty() const { return total == 0; }
};

std::string join(const NameList& names) {
  std::string out;
  for (const auto& n : names.shown) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  // With three names shown out of five, this gives "a, b, c ... and 2 more".
  if (names.total > names.shown.size()) out += " ... and " + std::to_string(names.total - names.shown.size()) + " more";
  return out;
}

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 4> names = {"password", "new_password", "seed", "private_key"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_secret(const ApiCommand* command, std::string_view name) {
  // The fixed names are secret for any command. Otherwise the first declared parameter with that
  // name decides, and unknown names or a null command are not secret.
  if (is_secret_name(name)) return true;
  if (!command) return false;
  for (const auto& p : command->params)
    if (p.name == name) return p.secret;
  return false;
}

json stars_for(const json& value) {
  // Only the length survives: "abcd" becomes "****", and the number 1234 becomes "****" from its
  // compact dump.
  std::size_t length = value.is_string() ? value.get_ref<const std::string&>().size()
                                         : value.dump(-1, ' ', false, json::error_handler_t::replace).size();
  return std::string(length, '*');
}
}  // namespace

// The checks run in order, and the first non-empty category is returned. First come duplicates,
// where a declared parameter is filled positionally and also given by name. Next come required
// parameters filled neither way. Last come extraneous ones: unknown names, unless
// accepts_extra_params is set, plus surplus positional values labelled by their 1-based index.
std::optional<std::string> check_params(const ApiCommand& command, const CallParams& params) {
  const auto& declared = command.params;
  std::size_t filled = std::min(params.positional.size(), declared.size());
  NameList duplicate, missing, extraneous;
  for (std::size_t i = 0; i < filled; ++i)
    if (params.named.contains(declared[i].name)) duplicate.add(declared[i].name);
  if (!duplicate.empty()) return "Duplicate parameters for " + command.name + " command: " + join(duplicate);
  for (std::size_t i = filled; i < declared.size(); ++i)
    if (declared[i].required && !params.named.contains(declared[i].name)) missing.add(declared[i].name);
  if (!missing.empty()) return "Missing required parameters for " + command.name + " command: " + join(missing);
  if (!command.accepts_extra_params) {
    for (auto it = params.named.begin(); it != params.named.end(); ++it) {
      bool known = std::any_of(declared.begin(), declared.end(), [&](const ApiParam& p) { return p.name == it.key(); });
      if (!known) extraneous.add(it.key());
    }
  }
  // More positional values than declared parameters have nowhere to go either; only the
  // shown ones are named, the rest are counted.
  for (std::size_t i = declared.size(); i < params.positional.size(); ++i) {
    // Named extras may already fill the list. The remaining positional values are then counted at
    // once: with two declared parameters and five values, a full list adds 3 to total.
    if (extraneous.shown.size() == kMaxListedParams) {
      extraneous.total += params.positional.size() - i;
      break;
    }
    extraneous.add("#" + std::to_string(i + 1));
  }
  if (!extraneous.empty())
    return "Extraneous parameters for " + command.name + " command: " + join(extraneous);
  return std::nullopt;
}

json masked_args(const ApiCommand* command, const json& positional) {
  json out = positional.is_array() ? positional : json::array();
  if (!command) return out;
  // Positions map to declared parameters in order, so values beyond them stay unmasked. A
  // non-array gives an empty array.
  for (std::size_t i = 0; i < out.size() && i < command->params.size(); ++i)
    if (is_secret(command, command->params[i].name)) out[i] = stars_for(out[i]);
  return out;
}

json masked_kwargs(const ApiCommand* command, const json& named) {
  json out = named.is_object() ? named : json::object();
  // A null command still masks the fixed secret names, because is_secret checks those first.
  for (auto it = out.begin(); it != out.end(); ++it)
    if (is_secret(command, it.key())) it.value() = stars_for(it.value());
  return out;
}

namespace {
std::string encode_envelope(const json& envelope) {
  // The envelope is indented by two spaces, non-ASCII is escaped, and invalid UTF-8 is replaced.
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
  return conf::json_text_depth(text, limit);
}

// Escapes are tracked, so \" does not end a string. For [1,[2]], the two '[' and the ',' bring the
// count to 4. Once the count exceeds limit, limit + 1 is returned immediately.
std::size_t json_value_count(std::string_view text, std::size_t limit) {
  // Outside strings every value but the first follows a comma or opens a container.
  std::size_t count = 1;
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
    if (c == '"')
      in_string = true;
    else if ((c == ',' || c == '[' || c == '{') && ++count > limit)
      return count;
  }
  return count;
}

}  // namespace vorn::daemon
