/*
 * Collects blob traffic reported per peer and turns it into rates on a timer. The blob code calls
 * sent_data and received_data, which add bytes to per-peer counters. A coroutine started by
 * start() sleeps TICK_SECONDS, measures the time that really passed and calls tick(), which drains
 * the counters into a fresh ConnectionStatus. stop() cancels that coroutine, clears a shared
 * liveness flag and forgets all state except the peak rates. The peaks live in the manager, not in
 * the status, so they survive a stop and a later start.
 */
#include "connection_manager/connection_manager.h"

#include <cmath>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn::connection_manager {

namespace {

// Moves every counter out into `rates` (bytes per second over `elapsed`) and
// `total`; returns the summed rate truncated to whole bytes per second, in MB/s.
template <typename Counters, typename Rates>
double drain(Counters& counters, Rates& rates, std::uint64_t& total, double elapsed) {
  double sum = 0.0;
  for (auto& [peer, bytes] : counters) {
    total += bytes;
    double rate = static_cast<double>(bytes) / elapsed;
    // emplace does not overwrite an existing key, which is why tick() clears the rate maps before
    // draining into them.
    rates.emplace(peer, rate);
    sum += rate;
  }
  // Emptying the counters makes each tick count only the bytes reported since the previous one.
  counters.clear();
  // Truncation comes before the division: 150 bytes over 0.1 s gives 1500 B/s and 0.0015 MB/s,
  // while 2,500,000 bytes over 0.1 s gives 25 MB/s.
  return std::trunc(sum) / 1000000;
}

nlohmann::json rates_json(const std::map<std::string, double, std::less<>>& rates) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [peer, rate] : rates) out[peer] = rate;
  return out;
}

}  // namespace

std::string peer_text(std::string_view address, std::uint16_t port) {
  std::string text(address);
  text += ':';
  text += std::to_string(port);
  return text;
}

ConnectionManager::ConnectionManager(const boost::asio::any_io_executor& executor, utils::Clock& clock)
    : clock_(clock), tasks_(executor) {}

ConnectionManager::~ConnectionManager() { stop(); }

void ConnectionManager::sent_data(std::string_view peer, std::uint64_t size) {
  // A zero report would make an idle peer show up with a rate of 0.
  if (!running_ || size == 0) return;
  // The transparent comparator lets an existing peer be found without building a std::string; a
  // copy is made only the first time a peer reports.
  auto it = outgoing_.find(peer);
  if (it == outgoing_.end()) it = outgoing_.emplace(std::string(peer), 0).first;
  it->second += size;
}

void ConnectionManager::received_data(std::string_view peer, std::uint64_t size) {
  if (!running_ || size == 0) return;
  auto it = incoming_.find(peer);
  if (it == incoming_.end()) it = incoming_.emplace(std::string(peer), 0).first;
  it->second += size;
}

void ConnectionManager::connection_made(std::string_view peer) {
  // A set, so a peer connected twice is held once, and one loss removes it.
  if (running_) outgoing_connections_.emplace(peer);
}

void ConnectionManager::outgoing_connection_lost(std::string_view peer) {
  if (!running_) return;
  if (auto it = outgoing_connections_.find(peer); it != outgoing_connections_.end()) outgoing_connections_.erase(it);
}

void ConnectionManager::connection_received(std::string_view) {}

void ConnectionManager::incoming_connection_lost(std::string_view peer) {
  if (!running_) return;
  if (auto it = incoming_connections_.find(peer); it != incoming_connections_.end()) incoming_connections_.erase(it);
}

void ConnectionManager::start() {
  // Calling stop() first cancels an earlier ticking task and clears its flag, so two starts never
  // leave two tasks draining the same counters.
  stop();
  running_ = true;
  status_.emplace();
  // Each run gets its own flag; the task keeps its own shared_ptr to it, so stop() can turn it
  // false even after live_ is reset.
  live_ = std::make_shared<bool>(true);
  tasks_.spawn(run_ticks(live_));
}

void ConnectionManager::stop() {
  tasks_.cancel();
  if (live_) *std::exchange(live_, nullptr) = false;
  incoming_.clear();
  outgoing_.clear();
  outgoing_connections_.clear();
  incoming_connections_.clear();
  status_.reset();
  running_ = false;
}

void ConnectionManager::tick(double elapsed_seconds) {
  // The negated comparison also rejects a NaN elapsed time; any bytes already counted stay in the
  // counters for the next tick.
  if (!running_ || !status_ || !(elapsed_seconds > 0)) return;
  ConnectionStatus& status = *status_;
  // Peers that moved nothing since the last tick drop out of the rate maps instead of keeping an
  // old rate.
  status.incoming_bps.clear();
  status.outgoing_bps.clear();
  status.total_outgoing_mbs = drain(outgoing_, status.outgoing_bps, status.total_sent, elapsed_seconds);
  status.total_incoming_mbs = drain(incoming_, status.incoming_bps, status.total_received, elapsed_seconds);
  if (status.total_incoming_mbs > max_incoming_mbs_) max_incoming_mbs_ = status.total_incoming_mbs;
  if (status.total_outgoing_mbs > max_outgoing_mbs_) max_outgoing_mbs_ = status.total_outgoing_mbs;
  status.max_incoming_mbs = max_incoming_mbs_;
  status.max_outgoing_mbs = max_outgoing_mbs_;
}

utils::Awaitable<void> ConnectionManager::run_ticks(std::shared_ptr<const bool> live) {
  utils::Clock& clock = clock_;
  for (;;) {
    // The rate divides by the time actually slept, so a wake-up after 0.15 s instead of 0.1 s does
    // not inflate the figures.
    double before = clock.monotonic();
    co_await clock.sleep(TICK_SECONDS);
    // stop() or the manager's destruction may have come between the timer firing
    // and this resumption: skip the tick without touching the manager and wait
    // for the cancellation stop() sent. Ending here instead would let Asio's
    // posted cancellation reach a task that is already gone.
    if (!*live) continue;
    tick(clock.monotonic() - before);
  }
}

nlohmann::json ConnectionManager::status() const {
  if (!status_) return nlohmann::json::object();
  return {
      {"incoming_bps", rates_json(status_->incoming_bps)},
      {"outgoing_bps", rates_json(status_->outgoing_bps)},
      {"total_incoming_mbs", status_->total_incoming_mbs},
      {"total_outgoing_mbs", status_->total_outgoing_mbs},
      {"total_sent", status_->total_sent},
      {"total_received", status_->total_received},
      {"max_incoming_mbs", status_->max_incoming_mbs},
      {"max_outgoing_mbs", status_->max_outgoing_mbs},
  };
}

}  // namespace vorn::connection_manager
