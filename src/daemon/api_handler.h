#pragma once
// From an HTTP request on the API listener to its response: origin check and CORS,
// the body as JSON, dispatch through the command gate, metrics and the envelope.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/http_server.h"
#include "daemon/jsonrpc.h"

namespace vorn::daemon {

class Daemon;

// Deepest JSON nesting accepted in a request body; no command needs more than a few levels.
constexpr std::size_t kMaxRequestDepth = 128;
// Most values in a request body: parsed, each takes 16 bytes or more, so a body of small
// numbers would otherwise take many times its size. No command needs nearly this many.
constexpr std::size_t kMaxRequestValues = 1'000'000;

// Whether a request's Host field names this service: a loopback name or address, the host
// its listener was configured with, or one of `allowed` ("*" accepts any). Without this, a
// web page whose own name was made to resolve to 127.0.0.1 would reach the service as a
// same-origin page, with no Origin field to refuse. A request without Host passes: browsers
// always send one.
bool host_is_allowed(std::string_view host_field, std::string_view configured_host,
                     const std::vector<std::string>& allowed);

// The 403 answer and warning for a Host that is not allowed; nothing when it is.
std::optional<HttpResponse> refuse_foreign_host(const HttpRequest& request, std::string_view configured_host,
                                                const std::vector<std::string>& allowed);

class ApiHandler {
 public:
  explicit ApiHandler(Daemon& daemon);
  ~ApiHandler();

  boost::asio::awaitable<HttpResponse> handle_http(HttpRequest& request);
  // Body text to envelope bytes; std::invalid_argument when the body is not a JSON object.
  boost::asio::awaitable<std::string> handle_body(std::string body);
  // One parsed request (`params` already without include_protobuf) to its result or error.
  boost::asio::awaitable<std::variant<json, JSONRPCError>> dispatch(json request);

 private:
  struct Metrics;
  boost::asio::awaitable<json> run_gated(const ApiCommand& command, const CallArgs& args);
  Daemon& daemon_;
  std::unique_ptr<Metrics> metrics_;
};

}  // namespace vorn::daemon
