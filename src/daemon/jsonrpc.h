#pragma once
// JSON-RPC framing of the API: errors, parameter forms, the parameter check,
// secret masking and the response envelope's exact bytes.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/api_command.h"

namespace vorn::daemon {

constexpr int CODE_METHOD_NOT_FOUND = -32601;
constexpr int CODE_INVALID_PARAMS = -32602;
constexpr int CODE_APPLICATION_ERROR = -32500;

class JSONRPCError : public std::exception {
 public:
  JSONRPCError(int code, std::string message, json data = json::object())
      : code_(code), message_(std::move(message)), data_(std::move(data)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const json& data() const { return data_; }
  json to_json() const { return {{"code", code_}, {"message", message_}, {"data", data_}}; }

 private:
  int code_;
  std::string message_;
  json data_;
};

struct CallParams {
  json positional = json::array();
  json named = json::object();
};

// The accepted forms of `params`; anything else is -32602 "Invalid parameters format: ...".
// Taken by value: a large request's parameters are moved, not copied.
CallParams split_params(json params);

// Duplicate, missing and extraneous parameters, in that order; the message of the first
// failing rule, or nothing when the call fits the declaration. A message names at most
// kMaxListedParams parameters, each cut at kMaxShownNameBytes, then "... and N more".
constexpr std::size_t kMaxListedParams = 10;
constexpr std::size_t kMaxShownNameBytes = 100;
std::optional<std::string> check_params(const ApiCommand& command, const CallParams& params);

// At most max_bytes of text (not splitting a UTF-8 sequence), "..." marking a cut.
std::string cut_text(std::string_view text, std::size_t max_bytes);

// Compact JSON text of `value`, at most `max_bytes` of it followed by "..." when longer: the
// value is walked once, but only the shown part is ever held in memory.
std::string dump_capped(const json& value, std::size_t max_bytes);

// Parameters as they may appear in logs and error data: secrets replaced by stars.
json masked_args(const ApiCommand* command, const json& positional);
json masked_kwargs(const ApiCommand* command, const json& named);

// {"jsonrpc": "2.0", "result": ...}: keys sorted, indent 2, ASCII only, trailing newline.
std::string encode_result(json result);
std::string encode_error(json error);

// Deepest nesting of arrays and objects in a JSON text (strings skipped); stops counting
// once `limit` is exceeded, so hostile input costs one linear scan.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Values (scalars, arrays and objects; an empty array or object counts twice) in a JSON text,
// counted up to `limit` + 1: a bound on what parsing it would allocate.
std::size_t json_value_count(std::string_view text, std::size_t limit);

}  // namespace vorn::daemon
