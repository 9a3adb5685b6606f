#pragma once
// The wallet's link to the wallet servers: one connection at a time to the fastest usable
// server. Network finds candidate servers (configured, or learnt from other servers),
// probes them with the UDP status ping, connects to the first that answers in time with a
// recent enough version, keeps the connection alive, and reconnects when it is lost: at
// once when a caller needs the connection, else with a back-off of 30 s doubling to
// 300 s. It offers one operation per server method and hands the server's notifications
// on through event streams. Loop-only.
//
//   Network network(executor, NetworkOptions::from_config(config));
//   network.start();
//   auto call = [&network, address] { return network.get_history(address); };
//   json history = co_await network.retriable_call(std::move(call));
//   ...
//   co_await network.stop();

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/stream_controller.h"
#include "wallet/rpc/status_ping.h"

namespace boost::asio {
class thread_pool;
}

namespace vorn::conf {
class KnownHubsList;
}

namespace vorn::wallet::rpc {

class ClientSession;
using utils::Awaitable;

struct NetworkOptions {
  // Tried when nothing else is known.
  std::vector<conf::Server> default_servers;
  // Tried first, alone, when not empty.
  std::vector<conf::Server> explicit_servers;
  // Servers learnt from other servers; not owned, must outlive the network. Null: a list
  // kept in memory only.
  conf::KnownHubsList* known_hubs = nullptr;
  // Only servers whose pong reports this country code are used.
  std::optional<std::string> jurisdiction;
  double hub_timeout = 30.0;
  std::int64_t concurrent_hub_requests = 30;

  // Discovery and connection. The defaults are the service's; tests shorten them.
  double probe_timeout = 3.0;
  double connect_timeout = 6.0;
  double version_timeout = 3.0;
  double min_reconnect_delay = 30.0;
  double max_reconnect_delay = 300.0;
  double keepalive_timeout = 3.0;
  double keepalive_idle = 60.0;
  // Longest line taken from a server (0: the wallet client's default).
  std::size_t max_message_size = 0;

  // Hubs announced by servers are outside input: a server may name this many per answer,
  // and announcements stop adding once the list holds max_known_hubs.
  std::size_t max_hubs_per_answer = 50;
  std::size_t max_known_hubs = 1000;

  utils::Clock* clock = nullptr;  // the system clock when null
  // Where blocking work goes (the known hubs file, sum_supports); a thread of its own when null.
  boost::asio::thread_pool* pool = nullptr;

  // The wallet's settings: vornum_servers (also the explicit list when the user set it),
  // the known hubs of the wallet folder, jurisdiction, hub_timeout, concurrent_hub_requests.
  static NetworkOptions from_config(conf::Config& config);
};

// A candidate server as probing found it.
struct SpvServer {
  conf::Server server;      // host name and port as configured or announced
  std::string address;      // its IPv4 address
  std::optional<Pong> pong; // none for the fallback chosen without an answer
  double latency = 0;       // seconds to the pong
};

class Network {
 public:
  Network(const boost::asio::any_io_executor& executor, NetworkOptions options);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  // Await stop() first: the loop's tasks refer to the network.
  ~Network();

  // Starts the connection loop (once) and asks for an immediate connection attempt.
  void start();
  // Stops the loop and the keepalive, drops the connection, and ends every retriable
  // call with a cancellation. Returns once the loop's tasks have ended.
  Awaitable<void> stop();
  bool is_running() const noexcept { return running_; }

  // A session exists, is not closing, and has answered its set-up calls (the header
  // subscription last).
  bool is_connected() const noexcept;
  std::shared_ptr<ClientSession> client() const noexcept { return session_; }
  // "server.features" of the current server; null while not connected.
  const nlohmann::json& server_features() const noexcept { return server_features_; }
  // The server's height as last reported.
  std::optional<std::int64_t> remote_height() const noexcept { return remote_height_; }
  // Connection rounds run so far (probe and connect), for watching the back-off.
  std::uint64_t rounds() const noexcept { return rounds_; }
  conf::KnownHubsList& known_hubs() noexcept { return *known_hubs_; }

  // "host:port" of the server, each time a connection is ready.
  const utils::Stream<std::string>& on_connected() const noexcept { return on_connected_.stream(); }
  // Parameters of the server's notifications: [header map]; [address, status]; [hubs...].
  const utils::Stream<nlohmann::json>& on_header() const noexcept { return on_header_.stream(); }
  const utils::Stream<nlohmann::json>& on_status() const noexcept { return on_status_.stream(); }
  const utils::Stream<nlohmann::json>& on_hub() const noexcept { return on_hub_.stream(); }

  // Cuts the loop's waits short and resets its back-off.
  void request_urgent_reconnect();

  // One request on the given session, else the current one. Without a connection it asks
  // for an urgent reconnect and fails with ConnectionError("Attempting to send rpc request
  // when connection is not available.").
  Awaitable<nlohmann::json> rpc(std::string method, nlohmann::json args = nlohmann::json::array(),
                                std::shared_ptr<ClientSession> session = nullptr);

  // Runs the operation until it succeeds, waiting for a connection when there is none and
  // trying again after a timeout or a connection error; other failures are raised. Ends
  // with a cancellation when the network stops. Name the operation in its own statement
  // before co_awaiting this (a lambda written inside the co_await is destroyed twice).
  Awaitable<nlohmann::json> retriable_call(std::function<Awaitable<nlohmann::json>()> operation);

  // Server methods. Results are the server's, unchecked unless said otherwise.
  Awaitable<nlohmann::json> get_server_features();               // kept as server_features()
  Awaitable<nlohmann::json> subscribe_headers();                 // sets remote_height()
  // One status per address. A timeout aborts the connection and ends in a cancellation.
  Awaitable<nlohmann::json> subscribe_address(std::vector<std::string> addresses);
  Awaitable<nlohmann::json> unsubscribe_address(std::string address);
  Awaitable<nlohmann::json> get_history(std::string address);
  Awaitable<nlohmann::json> get_transaction_batch(std::vector<std::string> txids);
  Awaitable<nlohmann::json> get_transaction_and_merkle(std::string txid);
  Awaitable<nlohmann::json> get_merkle(std::string txid, std::int64_t height);
  // {"hex": headers} or, with b64, {"base64": raw-deflated headers}.
  Awaitable<nlohmann::json> get_headers(std::int64_t height, std::int64_t count = 10000, bool b64 = false);
  Awaitable<nlohmann::json> broadcast(std::string raw_transaction_hex);
  Awaitable<nlohmann::json> get_claim_by_id(std::string claim_id);
  Awaitable<nlohmann::json> resolve(std::vector<std::string> urls);
  Awaitable<nlohmann::json> claim_search(nlohmann::json params);
  // POSTs {"method": "support_sum", "params": params} to the URL (not the connection) and
  // returns the answer's "result".
  Awaitable<nlohmann::json> sum_supports(std::string server_url, nlohmann::json params);

  // Discovery, step by step (the loop runs them; public for diagnostics and tests).
  // The servers to probe: explicit ones, else known hubs, else defaults; resolved to IPv4,
  // one per (address, port).
  Awaitable<std::vector<SpvServer>> resolve_spv_dns();
  // Probes them; the available ones in arrival order, or a random fallback when none
  // answered (never with a jurisdiction set).
  Awaitable<std::vector<SpvServer>> get_n_fastest_spvs();
  // The first probed server that connects and passes the version check; null for none.
  Awaitable<std::shared_ptr<ClientSession>> connect_to_fastest();

  // Adds the hubs a server announced (texts "host:port"), within the limits of the
  // options, and has the known hubs file saved (on the pool) when anything was added.
  // True when something was.
  bool add_hubs(const nlohmann::json& hubs);

  struct State;

 private:
  Awaitable<void> run_loop();
  Awaitable<void> network_loop();
  Awaitable<void> keepalive_loop(std::shared_ptr<ClientSession> session);
  Awaitable<void> set_up_connection(std::shared_ptr<ClientSession> session);
  void on_notification(const std::string& method, const nlohmann::json& args);
  void on_session_lost(ClientSession& session);
  void forget_session();
  boost::asio::thread_pool& pool();
  void save_known_hubs();

  std::unique_ptr<State> state_;
  NetworkOptions options_;
  utils::Clock& clock_;
  conf::KnownHubsList* known_hubs_;
  bool running_ = false;
  std::shared_ptr<ClientSession> session_;
  bool ready_ = false;
  nlohmann::json server_features_;
  std::optional<std::int64_t> remote_height_;
  std::uint64_t rounds_ = 0;
  utils::StreamController<std::string> on_connected_;
  utils::StreamController<nlohmann::json> on_header_;
  utils::StreamController<nlohmann::json> on_status_;
  utils::StreamController<nlohmann::json> on_hub_;
};

}  // namespace vorn::wallet::rpc
