#pragma once
// Blob exchange traffic per peer and in total: bytes reported by the blob server
// and client are turned every 100 ms into per-peer rates, running totals and peaks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/task_group.h"

namespace vorn::connection_manager {

// Declared for listeners of connection events; nothing emits them yet.
inline constexpr std::string_view CONNECTED_EVENT = "connected";
inline constexpr std::string_view DISCONNECTED_EVENT = "disconnected";
inline constexpr std::string_view TRANSFERRED_EVENT = "transferred";

// Seconds between two rate computations.
inline constexpr double TICK_SECONDS = 0.1;

// "address:port", the key of every per-peer figure.
std::string peer_text(std::string_view address, std::uint16_t port);

// What status() shows; a namespace-level type, so that std::optional sees it complete.
struct ConnectionStatus {
  std::map<std::string, double, std::less<>> incoming_bps;
  std::map<std::string, double, std::less<>> outgoing_bps;
  double total_incoming_mbs = 0.0;
  double total_outgoing_mbs = 0.0;
  std::uint64_t total_sent = 0;
  std::uint64_t total_received = 0;
  double max_incoming_mbs = 0.0;
  double max_outgoing_mbs = 0.0;
};

// Loop-only, like the blob server and client that report to it.
class ConnectionManager {
 public:
  explicit ConnectionManager(const boost::asio::any_io_executor& executor,
                             utils::Clock& clock = utils::system_clock());
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  ~ConnectionManager();

  // Bytes moved to or from `peer` (a peer_text) since the last tick; ignored when
  // not running.
  void sent_data(std::string_view peer, std::uint64_t size);
  void received_data(std::string_view peer, std::uint64_t size);

  // An outgoing connection opened / closed; recorded only while running.
  void connection_made(std::string_view peer);
  void outgoing_connection_lost(std::string_view peer);
  // An incoming connection opened; kept for symmetry with the server's reports,
  // records nothing.
  void connection_received(std::string_view peer);
  void incoming_connection_lost(std::string_view peer);

  // Restarts from zero totals (peaks are kept) and starts ticking.
  void start();
  // Stops ticking and forgets counters, connections and status.
  void stop();
  bool running() const noexcept { return running_; }

  // {"incoming_bps", "outgoing_bps", "total_incoming_mbs", "total_outgoing_mbs",
  //  "total_sent", "total_received", "max_incoming_mbs", "max_outgoing_mbs"} once
  // started; an empty object before start and after stop.
  nlohmann::json status() const;

  // One rate computation over `elapsed_seconds`: the ticking task calls it after
  // each timer; exposed so the arithmetic is testable without waiting. Does
  // nothing unless running, or when no time has passed (the bytes wait for the
  // next tick).
  void tick(double elapsed_seconds);

  const std::set<std::string, std::less<>>& outgoing_connections() const noexcept { return outgoing_connections_; }
  const std::set<std::string, std::less<>>& incoming_connections() const noexcept { return incoming_connections_; }

 private:
  using Counters = std::map<std::string, std::uint64_t, std::less<>>;
  using Rates = std::map<std::string, double, std::less<>>;


  utils::Awaitable<void> run_ticks(std::shared_ptr<const bool> live);

  utils::Clock& clock_;
  utils::TaskGroup tasks_;
  // Cleared by stop(): a tick whose timer fired just before stop() must not
  // touch a later run's counters (or a destroyed manager).
  std::shared_ptr<bool> live_;
  bool running_ = false;

  std::set<std::string, std::less<>> outgoing_connections_;
  std::set<std::string, std::less<>> incoming_connections_;
  Counters incoming_;  // bytes received since the last tick, per peer
  Counters outgoing_;  // bytes sent since the last tick, per peer
  double max_incoming_mbs_ = 0.0;
  double max_outgoing_mbs_ = 0.0;
  std::optional<ConnectionStatus> status_;
};

}  // namespace vorn::connection_manager
