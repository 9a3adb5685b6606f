#pragma once
// The one way out for HTTP(S): libcurl's easy interface, one handle a request,
// run on the worker pool (http_request) or in place (http_request_blocking, for
// the one-shot command-line client). Only http and https URLs are followed.
//
// Any HTTP status is a response; failing to get one (bad URL, connection, TLS,
// time-out, a body over the cap) throws HttpError.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/errors.h"
#include "utils/async_fwd.h"

namespace vorn::utils {

class HttpError : public error::RuntimeError {
 public:
  explicit HttpError(std::string message, bool connected = false, bool timed_out = false)
      : Error(message), RuntimeError(message), connected_(connected), timed_out_(timed_out) {}
  std::string_view name() const noexcept override { return "HttpError"; }
  // A connection to the server was made before the request failed: the server is there, but
  // its answer was missing, late or unusable.
  bool connected() const noexcept { return connected_; }
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool connected_;
  bool timed_out_;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  static constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;

  std::string method = "GET";
  std::string url;
  // Appended to the URL's query, URL-encoded, in this order.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> cookies;
  std::optional<std::string> body;
  std::optional<BasicAuth> basic_auth;
  // Whole request, seconds; 0 for none.
  double timeout = 30.0;
  // Resolving and connecting, seconds, within the whole; 0 for libcurl's own (300).
  double connect_timeout = 0;
  bool follow_redirects = true;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;

  // Compact JSON as the body, with "Content-Type: application/json".
  HttpRequest& json(const nlohmann::json& value);
};

struct HttpResponse {
  long status = 0;
  // Of the final response when redirects were followed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, any case.
  std::optional<std::string> header(std::string_view name) const;
};

HttpResponse http_request_blocking(const HttpRequest& request);

// The transfer runs on `pool`; not cancellable (the timeout bounds it).
Awaitable<HttpResponse> http_request(boost::asio::thread_pool& pool, HttpRequest request);

// application/x-www-form-urlencoded style escaping of one component.
std::string url_encode(std::string_view text);

}  // namespace vorn::utils
