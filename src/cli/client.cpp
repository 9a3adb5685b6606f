/*
 * Sends one JSON-RPC call to the service over HTTP and prints its answer, passing every piece of
 * outside text through escape_for_terminal before it reaches the terminal. send_and_print takes
 * the time limit from is_long_command unless api_timeout overrides it, sends a GET with a JSON
 * body, then sorts failures into no connection, timeout, bad status and malformed answer. Only an
 * object holding "result" or "error" is printed, and only that member.
 */
#include "cli/client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "conf/json_text.h"
#include "error/errors.h"
#include "utils/http_client.h"

namespace vorn::cli {

namespace {

// Longest slice of a raw body or error message echoed back, so a huge reply prints at most 1000
// input bytes plus their escapes.
constexpr std::size_t kMaxEchoedBytes = 1000;

void could_not_process(const std::string& why) {
  std::cerr << "Could not process response from server: " << why << std::endl;
}

}  // namespace

// Exact comparison over eight names, so any other spelling gets the quick limit.
bool is_long_command(std::string_view method) {
  static constexpr std::array<std::string_view, 8> kLong = {
      "get", "publish", "stream_create", "stream_update", "file_save", "file_reflect", "blob_reflect", "blob_reflect_all",
  };
  for (auto name : kLong) {
    if (name == method) return true;
  }
  return false;
}

std::string escape_for_terminal(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Example with max_bytes 3: "a\nbc" is cut to "a\nb" and comes out as "a\x0ab...".
  const bool cut = text.size() > max_bytes;
  if (cut) text = text.substr(0, max_bytes);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A backslash is printable but is doubled, so an input holding the text \x41 cannot pass for
    // an escaped byte.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else if (b == '\\') {
      out += "\\\\";
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  if (cut) out += "...";
  return out;
}

int send_and_print(const conf::CLIConfig& conf, const std::string& method, const nlohmann::json& params) {
  utils::HttpRequest request;
  double limit = is_long_command(method) ? kLongCommandSeconds : kQuickCommandSeconds;
  try {
    request.url = conf.api_connection_url();
    if (auto configured = conf.api_timeout()) {
      // The negated test also rejects NaN along with zero and negatives; isfinite rejects
      // infinity.
      if (!(*configured > 0) || !std::isfinite(*configured)) {
        throw error::ValueError("Setting 'api_timeout' must be a positive number of seconds.");
      }
      limit = *configured;
    }
  } catch (const error::Error& e) {
    std::cerr << e.message() << std::endl;
    return 1;
  }
  request.method = "GET";
  request.timeout = limit;
  // With api_timeout 2 the connect limit is 2 seconds, not 10.
  request.connect_timeout = std::min(limit, kConnectTimeoutSeconds);
  // A redirect would carry the request, passwords included, somewhere else.
  request.follow_redirects = false;
  request.json({{"method", method}, {"params", params}});
  utils::HttpResponse response;
  try {
    response = utils::http_request_blocking(request);
  } catch (const utils::HttpError& e) {
    // No listening service is a normal outcome: the message goes to stdout and the status is 0.
    if (!e.connected()) {
      std::cout << "Could not connect to daemon. Are you sure it's running?" << std::endl;
      return 0;
    }
    if (e.timed_out()) {
      std::cerr << "The daemon did not answer within " << limit << " seconds (see the api_timeout setting)."
                << std::endl;
    } else {
      could_not_process(escape_for_terminal(e.message(), kMaxEchoedBytes));
    }
    return 1;
  }
  if (response.status != 200) {
    could_not_process("HTTP status " + std::to_string(response.status) + ": " +
                      escape_for_terminal(response.body, kMaxEchoedBytes));
    return 1;
  }
  // Printing recurses once per level: an answer nested deeper than any the service sends is
  // refused before it is read.
  if (conf::json_text_depth(response.body, kMaxAnswerDepth) > kMaxAnswerDepth) {
    could_not_process("the answer is nested deeper than " + std::to_string(kMaxAnswerDepth) + " levels");
    return 1;
  }
  // Keys stay in the order the service sent them.
  auto answer = nlohmann::ordered_json::parse(response.body, nullptr, false);
  const char* key = nullptr;
  if (!answer.is_discarded() && answer.is_object()) {
    // "result" wins when both members are present.
    key = answer.contains("result") ? "result" : answer.contains("error") ? "error" : nullptr;
  }
  if (!key) {
    could_not_process(escape_for_terminal(response.body, kMaxEchoedBytes));
    return 1;
  }
  // ASCII only: control characters and everything else outside it are \u escapes.
  std::cout << answer[key].dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
  return 0;
}

}  // namespace vorn::cli
