#pragma once
// From an HTTP request on the API listener to its response: origin check and CORS,
// the body as JSON, dispatch through the command gate, metrics and the envelope.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/http_server.h"
#include "daemon/jsonrpc.h"

namespace vorn::daemon {

class Daemon;

// Deepest JSON nesting accepted in a request body; no command needs more than a few levels.
constexpr std::size_t kMaxRequestDepth = 128;

class ApiHandler {
 public:
  explicit ApiHandler(Daemon& daemon);
  ~ApiHandler();

  boost::asio::awaitable<HttpResponse> handle_http(HttpRequest& request);
  // Body text to envelope bytes; std::invalid_argument when the body is not a JSON object.
  boost::asio::awaitable<std::string> handle_body(std::string body);
  // One parsed request (`params` already without include_protobuf) to its result or error.
  boost::asio::awaitable<std::variant<json, JSONRPCError>> dispatch(const json& request);

 private:
  struct Metrics;
  boost::asio::awaitable<json> run_gated(const ApiCommand& command, const CallArgs& args);
  Daemon& daemon_;
  std::unique_ptr<Metrics> metrics_;
};

}  // namespace vorn::daemon
