#pragma once
// The wallet's connection to one wallet server: a JSON-RPC session with a limit on
// requests in flight, a time-out that fires only when the server has gone silent, a
// record of how fast the server answers, and the server's notifications handed on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "utils/wait_list.h"
#include "wallet/rpc/session.h"

namespace vorn::wallet::rpc {

// The client's version, sent as both client and protocol version.
inline constexpr const char* kClientProtocolVersion = "0.113.0";
// Servers older than this are never used.
inline constexpr std::array<std::int64_t, 3> kMinimumServerVersion{0, 65, 0};

// The server's version from its "server.version" answer (a list whose first item is the
// version text, or the text itself): its dot-separated numbers. Nothing when the answer
// is not of that form.
std::optional<std::vector<std::int64_t>> parse_server_version(const nlohmann::json& answer);
// Compared number by number, a shorter version below a longer one it begins (0.65 < 0.65.0).
bool is_compatible_server_version(const std::vector<std::int64_t>& version);

struct ClientOptions {
  double timeout = 30.0;          // "hub_timeout": silence that fails a request
  std::size_t concurrency = 30;   // "concurrent_hub_requests"
  SessionOptions session = SessionOptions::wallet_client();
};

class ClientSession : public RPCSession {
 public:
  // Called for each notification from the server, in arrival order; throws for a method
  // it does not know (the notification is then dropped and counted as an error).
  using NotificationHandler = std::function<void(const std::string& method, const nlohmann::json& args)>;
  // Called once when the connection has ended.
  using LostHandler = std::function<void(ClientSession&)>;

  // server: the host name and port as configured; the socket is connected to it.
  ClientSession(boost::asio::ip::tcp::socket socket, conf::Server server, ClientOptions options,
                NotificationHandler on_notification = nullptr, LostHandler on_lost = nullptr);

  // Connects to address:port within connect_timeout seconds (TimeoutError after), records
  // the time it took and starts the session. Connection failures throw ConnectionError.
  static Awaitable<std::shared_ptr<ClientSession>> connect(conf::Server server, std::string address,
                                                           double connect_timeout, ClientOptions options,
                                                           NotificationHandler on_notification = nullptr,
                                                           LostHandler on_lost = nullptr);

  // One request under the session's rules: waits for a permit; "server.version" is limited
  // to `timeout` and its answer time joins response_time(); any other request fails with
  // TimeoutError only after `timeout` seconds in which nothing at all came from the
  // server. Errors the server answers with (RPCError, ProtocolError) are raised; a lost
  // connection closes the session and raises its error.
  Awaitable<nlohmann::json> send_request(std::string method,
                                         nlohmann::json args = nlohmann::json::array()) override;

  // As send_request(), with a plain limit of `limit` seconds on the answer (the keepalive
  // ping, the version check).
  Awaitable<nlohmann::json> send_request_within(std::string method, nlohmann::json args, double limit);

  // Sends "server.version" with a limit of `limit` seconds and checks the answer:
  // IncompatibleWalletServerError for a server older than the minimum (or one whose answer
  // is not a version). Returns the answer.
  Awaitable<nlohmann::json> ensure_server_version(double limit);

  const conf::Server& server() const noexcept { return server_; }
  // "host:port" as configured.
  std::string server_text() const;
  double timeout() const noexcept { return options_.timeout; }
  std::size_t concurrency() const noexcept { return options_.concurrency; }
  std::size_t requests_in_flight() const noexcept { return options_.concurrency - permits_; }
  // Mean seconds to answer "server.version"; nothing until the first answer.
  std::optional<double> response_time() const noexcept { return response_time_; }
  std::uint64_t response_time_samples() const noexcept { return samples_; }
  // Seconds it took to open the TCP connection.
  std::optional<double> connection_latency() const noexcept { return connection_latency_; }
  // Open and answering.
  bool available() const noexcept { return !is_closing() && response_time_.has_value(); }

  // Drops the handlers: the owner is going away.
  void detach() noexcept;

 protected:
  Awaitable<nlohmann::json> handle_request(Request request) override;
  void on_connection_lost() override;

 private:
  class Permit;
  Awaitable<void> acquire();
  void release() noexcept;
  Awaitable<nlohmann::json> timed_request(std::string method, nlohmann::json args, double limit);
  Awaitable<nlohmann::json> patient_request(std::string method, nlohmann::json args);
  void record_response_time(double elapsed);
  [[noreturn]] void raise(std::exception_ptr failure, const std::string& method, const nlohmann::json& args);

  conf::Server server_;
  ClientOptions options_;
  NotificationHandler on_notification_;
  LostHandler on_lost_;
  std::size_t permits_;
  utils::detail::WaitList permit_waiters_;
  std::optional<double> response_time_;
  std::uint64_t samples_ = 0;
  std::optional<double> connection_latency_;
};

}  // namespace vorn::wallet::rpc
