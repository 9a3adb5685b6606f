#pragma once
// The one small HTTP/1.1 server layer behind the API, streaming and metrics listeners:
// keep-alive, bounds on connections and request bodies, time-outs and a graceful shut-down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vorn::daemon {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

struct HttpServerLimits {
  std::uint64_t body_limit = 64ull * 1024 * 1024;  // larger requests are refused with 413
  std::uint32_t header_limit = 64 * 1024;
  std::chrono::seconds idle_timeout{300};  // keep-alive connections with no request
  // From a new connection, or the first byte of a later request, to the end of the request's
  // head: silent and slow clients do not keep a descriptor for long.
  std::chrono::seconds head_timeout{10};
  std::chrono::seconds body_timeout{30};  // a body that stops arriving for this long
  // Connections open at once; further ones are closed as soon as they are accepted. bind()
  // lowers it to a quarter of the process's descriptor limit.
  std::size_t max_connections = 4096;
  // Bytes that the bodies being received may hold together (announced lengths count in
  // full); a request beyond it is refused with 503.
  std::uint64_t bodies_limit = 256ull * 1024 * 1024;
  std::chrono::seconds refusal_log_interval{60};  // accept failures and refusals: one line per interval
};

// A request target in absolute form ("http://host:port/path") is turned into the path and
// a Host field holding its authority, as servers must accept it.
void use_origin_form(HttpRequest& request);

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, std::string name, HttpHandler handler,
             HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves host, binds and listens (throws boost::system::system_error); returns the
  // bound endpoint (port 0 picks a free one).
  boost::asio::ip::tcp::endpoint bind(const std::string& host, std::uint16_t port);
  // Starts accepting on the event loop.
  void start();
  // Stops accepting, lets requests in progress finish within `grace`, then cancels the rest.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  bool listening() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::daemon
