#pragma once
// The queues between peer searches and their consumers: hashes to search for, and batches of
// peers found (blob holders for a downloader). Both are loop-only and never block a producer.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "dht/peer.h"
#include "utils/async_fwd.h"
#include "utils/event.h"

namespace vorn::dht {

// Batches waiting in one PeerQueue; older batches are dropped first beyond it.
inline constexpr std::size_t MAX_PEER_QUEUE_BATCHES = 1024;

// Batches of peers put in by whoever finds them (DHT search, trackers, fixed peers).
class PeerQueue {
 public:
  void put(std::vector<KademliaPeer> batch);
  // Waits for the next batch. Cancellable.
  utils::Awaitable<std::vector<KademliaPeer>> get();

  // For a consumer that drains the queue and puts back what it keeps: every waiting batch at
  // once; put_back() returns peers without counting as an arrival.
  std::vector<std::vector<KademliaPeer>> take_all();
  void put_back(std::vector<KademliaPeer> batch);
  // Set by put() until the next take_all(): peers arrived that the consumer has not seen.
  utils::Event& arrived() noexcept { return arrived_; }

  std::size_t size() const noexcept { return batches_.size(); }

 private:
  void push(std::vector<KademliaPeer> batch);

  std::deque<std::vector<KademliaPeer>> batches_;
  utils::Event ready_;
  utils::Event arrived_;
};

// Hex blob hashes to search for, fed by the caller of Node::accumulate_peers().
class SearchQueue {
 public:
  void put(std::string blob_hash_hex);
  utils::Awaitable<std::string> get();

 private:
  std::deque<std::string> hashes_;
  utils::Event ready_;
};

}  // namespace vorn::dht
